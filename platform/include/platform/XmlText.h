#pragma once
// Text written into an XML document as the content of an element.
#include <string>
#include <string_view>

namespace kivo::platform {

// What XmlEscaped writes differently beyond "&", "<" and ">", which it always writes as entities.
struct XmlEscaping {
  bool quotes = false;            // '"' as "&quot;"
  bool controlsAsBlanks = false;  // a control character (below 0x20, or 0x7f) as " "
};

// `text` as the content of an element: "&", "<" and ">" as "&amp;", "&lt;" and "&gt;", the rest
// as `escaping` says, and every other byte as itself.
std::string XmlEscaped(std::string_view text, XmlEscaping escaping = {});

}  // namespace kivo::platform
