#pragma once
// JSON text from outside (server answers, page messages, files) read without exceptions.
#include <json/value.h>

#include <string>
#include <string_view>

namespace kivo::platform {

// Parses `text` into `root` with the reader's default features (comments allowed). False, with
// `root` null and the reader's message in `errors` when given, for a text that is not JSON. Never
// throws: a text nested deeper than the reader's stack limit, for which the reader throws, is a
// text that does not parse.
bool ParseJsonText(std::string_view text, Json::Value& root, std::string* errors = nullptr) noexcept;

}  // namespace kivo::platform
