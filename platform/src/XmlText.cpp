/*
 * Escapes XML markup characters byte by byte; bytes of multi-byte UTF-8 characters pass unchanged.
 */
#include "platform/XmlText.h"

namespace kivo::platform {

std::string XmlEscaped(std::string_view text, XmlEscaping escaping) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"' && escaping.quotes) {
      out += "&quot;";
    } else if (escaping.controlsAsBlanks && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)) {
      // Tabs and line feeds count as controls here and become blanks too.
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kivo::platform
