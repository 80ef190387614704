#include "diskimage/PropertyList.h"

#include <dlfcn.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>

#include "platform/XmlText.h"

namespace KivoUtils::plist_internal {
namespace {

// libxml2 is loaded by the first property list read, not with the program: a process that never
// reads one starts without it and the ICU libraries it brings (the download tool reads one only
// for its log header, and only when the desktop manager is installed). A process that uses
// libxml2 elsewhere gets the copy it already has. The functions come from the library of the
// headers above (soname libxml2.so.2).
struct XmlFunctions {
  decltype(&xmlReadMemory) readMemory;
  decltype(&xmlDocGetRootElement) rootElement;
  decltype(&xmlNodeGetContent) nodeGetContent;
  decltype(&xmlFreeDoc) freeDoc;
  const xmlFreeFunc* free;  // the library's variable xmlFree
};

const XmlFunctions* Xml() {
  static const XmlFunctions* const loaded = []() -> const XmlFunctions* {
    void* library = ::dlopen("libxml2.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    auto symbol = [library](const char* name) { return ::dlsym(library, name); };
    static XmlFunctions f{
        reinterpret_cast<decltype(&xmlReadMemory)>(symbol("xmlReadMemory")),
        reinterpret_cast<decltype(&xmlDocGetRootElement)>(symbol("xmlDocGetRootElement")),
        reinterpret_cast<decltype(&xmlNodeGetContent)>(symbol("xmlNodeGetContent")),
        reinterpret_cast<decltype(&xmlFreeDoc)>(symbol("xmlFreeDoc")),
        static_cast<const xmlFreeFunc*>(symbol("xmlFree")),
    };
    if (!f.readMemory || !f.rootElement || !f.nodeGetContent || !f.freeDoc || !f.free || !*f.free) return nullptr;
    return &f;
  }();
  return loaded;
}

bool Named(const xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE && strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

std::string Content(const xmlNode* n) {
  const XmlFunctions& xml = *Xml();  // a node exists only once the library is loaded
  xmlChar* c = xml.nodeGetContent(n);
  std::string s = c ? reinterpret_cast<const char*>(c) : "";
  if (c) (*xml.free)(c);
  return s;
}

const xmlNode* NextElement(const xmlNode* n) {
  while (n && n->type != XML_ELEMENT_NODE) n = n->next;
  return n;
}

bool Convert(const xmlNode* n, PlistValue& out, int depth) {
  if (depth > kMaxPlistDepth) return false;
  using T = PlistValue::Type;
  if (Named(n, "string")) {
    out.type = T::String;
    out.text = Content(n);
  } else if (Named(n, "integer")) {
    out.type = T::Integer;
    out.text = Content(n);
  } else if (Named(n, "real")) {
    out.type = T::Real;
    out.text = Content(n);
  } else if (Named(n, "date")) {
    out.type = T::Date;
    out.text = Content(n);
  } else if (Named(n, "data")) {
    out.type = T::Data;
    out.text = Content(n);
  } else if (Named(n, "true") || Named(n, "false")) {
    out.type = T::Bool;
    out.text = reinterpret_cast<const char*>(n->name);
  } else if (Named(n, "array")) {
    out.type = T::Array;
    for (const xmlNode* c = NextElement(n->children); c; c = NextElement(c->next)) {
      PlistValue item;
      if (!Convert(c, item, depth + 1)) return false;
      out.array.push_back(std::move(item));
    }
  } else if (Named(n, "dict")) {
    out.type = T::Dict;
    for (const xmlNode* k = NextElement(n->children); k; k = NextElement(k->next)) {
      const xmlNode* v = NextElement(k->next);
      if (!Named(k, "key") || v == nullptr) return false;
      PlistValue value;
      if (!Convert(v, value, depth + 1)) return false;
      out.dict.emplace_back(Content(k), std::move(value));
      k = v;
    }
  } else {
    return false;
  }
  return true;
}

void Write(const PlistValue& v, int indent, std::string& out) {
  const std::string pad(static_cast<size_t>(indent), '\t');
  using T = PlistValue::Type;
  auto simple = [&](const char* tag) {
    out += pad + "<" + tag + ">";
    out += kivo::platform::XmlEscaped(v.text);
    out += std::string("</") + tag + ">\n";
  };
  switch (v.type) {
    case T::String: simple("string"); break;
    case T::Integer: simple("integer"); break;
    case T::Real: simple("real"); break;
    case T::Date: simple("date"); break;
    case T::Data: simple("data"); break;
    case T::Bool: out += pad + (v.text == "true" ? "<true/>\n" : "<false/>\n"); break;
    case T::Array:
      out += pad + "<array>\n";
      for (const auto& item : v.array) Write(item, indent + 1, out);
      out += pad + "</array>\n";
      break;
    case T::Dict:
      out += pad + "<dict>\n";
      for (const auto& [key, item] : v.dict) {
        out += pad + "\t<key>";
        out += kivo::platform::XmlEscaped(key);
        out += "</key>\n";
        Write(item, indent + 1, out);
      }
      out += pad + "</dict>\n";
      break;
  }
}

}  // namespace

const PlistValue* PlistValue::find(const std::string& key) const {
  if (type != Type::Dict) return nullptr;
  for (const auto& [k, v] : dict) {
    if (k == key) return &v;
  }
  return nullptr;
}

const std::string* PlistValue::findString(const std::string& key) const {
  const PlistValue* v = find(key);
  return v && v->isString() ? &v->text : nullptr;
}

void PlistValue::set(const std::string& key, PlistValue value) {
  for (auto& [k, v] : dict) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  dict.emplace_back(key, std::move(value));
}

bool ParsePropertyList(const std::string& xml, PlistValue& root) {
  if (xml.empty() || xml.size() > static_cast<size_t>(INT32_MAX)) return false;
  const XmlFunctions* library = Xml();
  if (library == nullptr) return false;
  xmlDocPtr doc = library->readMemory(xml.data(), static_cast<int>(xml.size()), "plist.xml", nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return false;
  bool ok = false;
  const xmlNode* top = library->rootElement(doc);
  if (top && Named(top, "plist")) {
    const xmlNode* first = NextElement(top->children);
    if (first && NextElement(first->next) == nullptr) {
      PlistValue value;
      if (Convert(first, value, 0)) {
        root = std::move(value);
        ok = true;
      }
    }
  }
  library->freeDoc(doc);
  return ok;
}

std::string WritePropertyList(const PlistValue& root) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n";
  Write(root, 0, out);
  out += "</plist>\n";
  return out;
}

}  // namespace KivoUtils::plist_internal
