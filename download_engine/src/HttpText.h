#pragma once
// Text of HTTP messages and addresses, as the engine's HTTP client reads and writes them.
#include <cstdint>
#include <string>

namespace http_text {

std::string Lower(std::string text);
std::string Trim(const std::string& text);
// The first and last byte of a part answer, from "bytes first-last/size" (the size may be "*").
bool ParseContentRange(const std::string& value, uint64_t& first, uint64_t& last);
// The statuses an answer may have to be taken at all.
bool AcceptableStatus(int32_t status);
// Decodes every valid %XX escape.
std::string PercentDecode(const std::string& text);
// Escapes every byte that is not a legal URL character (unreserved and reserved characters stay).
std::string PercentEncode(const std::string& text);
// The scheme, host and port (the scheme's default when none is given) of an address.
bool ParseOrigin(const char* url, std::string& scheme, std::string& host, std::string& port);
bool SameHostAndPort(const char* a, const char* b);

}  // namespace http_text
