// Driver XML reading shared by the stand-in suite libraries (internal linkage, as in
// StandInSupport.h).
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>

namespace {
namespace standin {

// The first child element of `parent` named `name`; null when there is none.
inline const xmlNode* Child(const xmlNode* parent, const char* name) {
  for (const xmlNode* n = parent ? parent->children : nullptr; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0) {
      return n;
    }
  }
  return nullptr;
}

// Parses `text` without network access or diagnostics; null for a null or malformed text.
inline xmlDoc* ReadXml(const char* text) {
  if (text == nullptr) return nullptr;
  return xmlReadMemory(text, static_cast<int>(std::strlen(text)), nullptr, nullptr,
                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

}  // namespace standin
}  // namespace
