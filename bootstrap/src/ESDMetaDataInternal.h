#pragma once
// Helpers shared by the metadata sources.
#include <string>

namespace KivoUtils {
class XMLParser1;
}

namespace esd_internal {
// The string value of the first node of a fixed query; "" when there is none.
std::string StringValue(KivoUtils::XMLParser1& parser, const std::string& query);
// The XML text of the first non-comment child of the node of a fixed query; "" when there is none.
std::string NodeXMLString(KivoUtils::XMLParser1& parser, const std::string& query);
// True when a relative path has no ".." that climbs above the folder it is joined to.
bool IsRelativeInside(const std::string& relative);
// True when `path`, with its links resolved as far as it exists, lies in `folder`.
bool ResolvesInside(const std::string& folder, const std::string& path);
// A single file or folder name: not empty, not "." or "..", no "/".
bool IsPlainName(const std::string& name);
}  // namespace esd_internal
