#include "KivoUtils/XMLParser1.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_set>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/LogEntry.h"

// Ownership of nodes
// ------------------
// libxml2 frees a node together with the tree that holds it. A node that belongs to no tree (an
// element created here, a node taken out with deleteNode, the children replaced by
// setValueForXQuery) is "floating": the instance that made it floating keeps it in `floating` and
// frees it when it is destroyed. The node's `_private` field names that instance, so that a floating
// node moved into a tree (possibly another instance's) is taken off its owner's list at once.
// Every parsed document is read without a dictionary, so nodes can move between documents freely.

namespace KivoUtils {

namespace {

constexpr const char* kClass = "XMLParser";

void EnsureLibraryReady() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

xmlNodePtr AsNode(void* handle) { return static_cast<xmlNodePtr>(handle); }
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }
std::string Text(const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

std::string DescribeError(const xmlError* error) {
  if (error == nullptr || error->message == nullptr) return "unknown error";
  std::string message = error->message;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  if (error->line > 0) return "line " + std::to_string(error->line) + ": " + message;
  return message;
}

// Entity declarations are dropped, so no entity is ever loaded or expanded.
void IgnoreEntityDecl(void*, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {}
void IgnoreUnparsedEntityDecl(void*, const xmlChar*, const xmlChar*, const xmlChar*,
                              const xmlChar*) {}

bool IsBlank(const xmlChar* s) {
  if (s == nullptr) return true;
  for (; *s != 0; ++s) {
    if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
  }
  return true;
}

bool IsTextLike(const xmlNode* node) {
  return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE ||
         node->type == XML_ENTITY_REF_NODE;
}

// Whitespace-only text that stands beside elements, comments or processing instructions is
// indentation, not content: it is removed. Whitespace that is an element's whole content stays.
void DropIndentation(xmlNodePtr parent) {
  bool structured = false;
  for (xmlNodePtr child = parent->children; child != nullptr; child = child->next) {
    if (!IsTextLike(child)) {
      structured = true;
      break;
    }
  }
  for (xmlNodePtr child = parent->children; child != nullptr;) {
    xmlNodePtr next = child->next;
    if (structured && child->type == XML_TEXT_NODE && IsBlank(child->content)) {
      xmlUnlinkNode(child);
      xmlFreeNode(child);
    } else if (child->type == XML_ELEMENT_NODE) {
      DropIndentation(child);
    }
    child = next;
  }
}

// Parses a document: no network, no DTD loading, no entities, no dictionary, errors not printed.
// With `utf8Text` the bytes are UTF-8 whatever the declaration names.
xmlDocPtr ParseDocument(const char* data, size_t size, bool utf8Text, std::string& error) {
  EnsureLibraryReady();
  if (size > static_cast<size_t>(INT_MAX)) {
    error = "document too large";
    return nullptr;
  }
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) {
    error = "out of memory";
    return nullptr;
  }
  ctxt->sax->entityDecl = IgnoreEntityDecl;
  ctxt->sax->unparsedEntityDecl = IgnoreUnparsedEntityDecl;
  int options = XML_PARSE_NONET | XML_PARSE_NODICT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  if (utf8Text) options |= XML_PARSE_IGNORE_ENC;
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, size == 0 ? "" : data, static_cast<int>(size), nullptr,
                                    utf8Text ? "UTF-8" : nullptr, options);
  if (doc == nullptr) {
    error = DescribeError(xmlCtxtGetLastError(ctxt));
  } else if (xmlDocGetRootElement(doc) == nullptr) {
    error = "document has no root element";
    xmlFreeDoc(doc);
    doc = nullptr;
  } else {
    DropIndentation(reinterpret_cast<xmlNodePtr>(doc));
  }
  xmlFreeParserCtxt(ctxt);
  return doc;
}

// Only a regular file is read, so that a FIFO or a device can neither block the reader nor feed it
// without end; the size limit holds on the open file and while it is read.
bool ReadWholeFile(const std::string& path, std::string& out, std::string& error) {
  if (FileUtils::ReadRegularFileAtPath(path, out, XMLParser1::kMaxDocumentFileBytes)) return true;
  if (errno == EINVAL) {
    error = "not a regular file";
  } else if (errno == EFBIG) {
    error = "file is larger than the document size limit";
  } else {
    error = std::string("cannot read file: ") + std::strerror(errno);
  }
  return false;
}

// Serializes a document (pretty-printed) or one node (compact) as UTF-8.
bool Serialize(xmlNodePtr node, bool wholeDocument, std::string& out) {
  xmlBufferPtr buffer = xmlBufferCreate();
  if (buffer == nullptr) return false;
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", wholeDocument ? XML_SAVE_FORMAT : 0);
  if (save == nullptr) {
    xmlBufferFree(buffer);
    return false;
  }
  long written = wholeDocument ? xmlSaveDoc(save, reinterpret_cast<xmlDocPtr>(node))
                               : xmlSaveTree(save, node);
  int closed = xmlSaveClose(save);
  bool ok = written >= 0 && closed >= 0;
  if (ok) {
    const xmlChar* content = xmlBufferContent(buffer);
    out.assign(reinterpret_cast<const char*>(content), static_cast<size_t>(xmlBufferLength(buffer)));
  }
  xmlBufferFree(buffer);
  return ok;
}

bool IsDocumentNode(const xmlNode* node) {
  return node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE;
}

// Kinds of node that may be appended to an element's children.
bool IsMovableChild(const xmlNode* node) {
  switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
    case XML_ENTITY_REF_NODE:
      return true;
    default:
      return false;
  }
}

std::string QualifiedName(const xmlNode* node) {
  std::string name = Text(node->name);
  if ((node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE) && node->ns != nullptr &&
      node->ns->prefix != nullptr) {
    return Text(node->ns->prefix) + ":" + name;
  }
  return name;
}

// Nodes that carry a name of their own (text and comments have none).
bool HasName(const xmlNode* node) {
  return (node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE ||
          node->type == XML_PI_NODE || node->type == XML_ENTITY_REF_NODE) &&
         node->name != nullptr;
}

// XML can carry neither malformed UTF-8 nor most control characters: a document holding them
// would not read back. Each such byte or sequence becomes U+FFFD.
std::string XMLSafeText(const std::string& in) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    uint32_t cp = 0;
    size_t len = 0;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    }
    bool valid = len != 0 && i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        valid = false;
      } else {
        cp = (cp << 6) | (s[i + k] & 0x3F);
      }
    }
    if (valid) {
      static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kMinimum[len] &&  // no overlong forms
              (cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
               (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF));
    }
    if (valid) {
      out.append(in, i, len);
      i += len;
    } else {
      out += kReplacement;
      i += 1;
    }
  }
  return out;
}

bool StringValue(const xmlNode* node, std::string& value) {
  xmlChar* content = xmlNodeGetContent(node);
  if (content == nullptr) return false;
  value = Text(content);
  xmlFree(content);
  return true;
}

struct NodeList {
  std::vector<xmlNodePtr> nodes;
};

}  // namespace

struct XMLParser1::Impl {
  xmlDocPtr document = nullptr;                    // the loaded document, set once
  std::vector<xmlDocPtr> documents;                // every parsed document (the loaded one too)
  xmlDocPtr scratch = nullptr;                     // the document that created elements refer to
  std::vector<std::unique_ptr<NodeList>> lists;    // every node list handed out
  std::unordered_set<xmlNodePtr> floating;         // nodes in no tree that this instance frees

  ~Impl() {
    for (xmlNodePtr node : floating) {
      node->_private = nullptr;
      xmlFreeNode(node);
    }
    for (xmlDocPtr doc : documents) xmlFreeDoc(doc);
    if (scratch != nullptr) xmlFreeDoc(scratch);
  }

  void adoptFloating(xmlNodePtr node) {
    floating.insert(node);
    node->_private = this;
  }

  static void releaseFloating(xmlNodePtr node) {
    if (node->_private != nullptr) {
      static_cast<Impl*>(node->_private)->floating.erase(node);
      node->_private = nullptr;
    }
  }

  // Takes a node out of its tree; it then floats, owned by this instance, and refers to this
  // instance's scratch document, which outlives it (its own document may be another instance's).
  void detach(xmlNodePtr node) {
    if (node->parent == nullptr) return;
    xmlUnlinkNode(node);
    xmlDocPtr home = scratchDocument();
    if (home != nullptr && node->doc != home) xmlDOMWrapAdoptNode(nullptr, node->doc, node, home, nullptr, 0);
    adoptFloating(node);
  }

  xmlDocPtr scratchDocument() {
    if (scratch == nullptr) scratch = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    return scratch;
  }

  ZBNodeList newList(std::vector<xmlNodePtr> nodes) {
    lists.push_back(std::make_unique<NodeList>());
    lists.back()->nodes = std::move(nodes);
    return lists.back().get();
  }

  // Evaluates a query against the document node. False on a query error (described in `error`);
  // otherwise the result nodes in document order (namespace nodes left out).
  bool evaluate(const std::string& query, std::vector<xmlNodePtr>& nodes, std::string& error) {
    xmlXPathContextPtr context = xmlXPathNewContext(document);
    if (context == nullptr) {
      error = "out of memory";
      return false;
    }
    context->node = reinterpret_cast<xmlNodePtr>(document);
    std::string captured;
    context->userData = &captured;
    context->error = [](void* data, xmlErrorPtr e) {
      auto* text = static_cast<std::string*>(data);
      if (text->empty()) *text = DescribeError(e);
    };
    xmlXPathObjectPtr result = xmlXPathEvalExpression(X(query), context);
    bool ok = result != nullptr;
    if (!ok) {
      error = captured.empty() ? "invalid expression" : captured;
    } else if (result->type == XPATH_NODESET && result->nodesetval != nullptr) {
      xmlXPathNodeSetSort(result->nodesetval);
      for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
        xmlNodePtr node = result->nodesetval->nodeTab[i];
        if (node != nullptr && node->type != XML_NAMESPACE_DECL) nodes.push_back(node);
      }
    }
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(context);
    return ok;
  }

  // A new element with one text child (none for an empty value), floating. Null for a name that is
  // not a valid element name.
  xmlNodePtr createElement(const std::string& name, const std::string& value) {
    if (name.empty() || name.find('\0') != std::string::npos || xmlValidateNCName(X(name), 0) != 0) {
      return nullptr;
    }
    xmlDocPtr doc = scratchDocument();
    if (doc == nullptr) return nullptr;
    xmlNodePtr element = xmlNewDocNode(doc, nullptr, X(name), nullptr);
    if (element == nullptr) return nullptr;
    if (!value.empty()) {
      const std::string safe = XMLSafeText(value);
      xmlNodePtr text = xmlNewDocTextLen(doc, X(safe), static_cast<int>(safe.size()));
      if (text == nullptr || xmlAddChild(element, text) == nullptr) {
        if (text != nullptr) xmlFreeNode(text);
        xmlFreeNode(element);
        return nullptr;
      }
    }
    adoptFloating(element);
    return element;
  }
};

namespace {

bool IsSameOrAncestor(const xmlNode* candidate, const xmlNode* node) {
  for (const xmlNode* n = node; n != nullptr; n = n->parent) {
    if (n == candidate) return true;
  }
  return false;
}

// Appends `child` (already out of any tree) as the last child of the element `parent`. Text is
// never merged into a neighbour, so every handle stays what it was.
bool AppendChild(xmlNodePtr parent, xmlNodePtr child) {
  if (child->doc != parent->doc && parent->doc != nullptr) {
    if (xmlDOMWrapAdoptNode(nullptr, child->doc, child, parent->doc, parent, 0) != 0) return false;
  }
  child->parent = parent;
  child->next = nullptr;
  child->prev = parent->last;
  if (parent->last != nullptr) {
    parent->last->next = child;
  } else {
    parent->children = child;
  }
  parent->last = child;
  return true;
}

// The entry test of the node readers: a document is loaded and a node is given. Each failure is
// logged at debug level with the caller's own text.
bool ReadableNode(XMLParser1& parser, XMLParser1::ZBNode node, const char* notLoaded,
                  const char* noNode) {
  if (parser.isInvalidAccess()) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG, "%s", notLoaded);
    return false;
  }
  if (node == nullptr) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG, "%s", noNode);
    return false;
  }
  return true;
}

}  // namespace

XMLParser1::XMLParser1() : impl_(std::make_unique<Impl>()) {}

XMLParser1::~XMLParser1() = default;

// ---- Loading ----

bool XMLParser1::initWithXMLPath(const std::string& path) {
  if (impl_->document != nullptr) {
    LogMessage(nullptr, kClass, kivo::LOG_WARN,
               "Error Description : XML is already initialized, trying to initilize again.");
    return false;
  }
  std::string data, error;
  if (!ReadWholeFile(path, data, error)) {
    LogMessage(nullptr, kClass, kivo::LOG_WARN,
               "ERROR invalid xml file path. Could not read data from path %s", path.c_str());
    LogMessage(nullptr, kClass, kivo::LOG_WARN, "Error Description %s", error.c_str());
    return false;
  }
  xmlDocPtr doc = ParseDocument(data.data(), data.size(), false, error);
  if (doc == nullptr) {
    LogMessage(nullptr, kClass, kivo::LOG_WARN, "Error in initWithXMLPath %s", path.c_str());
    LogMessage(nullptr, kClass, kivo::LOG_WARN, "Error Description %s", error.c_str());
    return false;
  }
  impl_->documents.push_back(doc);
  impl_->document = doc;
  return true;
}

bool XMLParser1::initWithXMLString(const std::string& xml) {
  if (impl_->document != nullptr) {
    LogMessage(nullptr, kClass, kivo::LOG_WARN,
               "Error Description : XML is already initialized, tring to initilize again.");
    return false;
  }
  std::string error;
  xmlDocPtr doc = ParseDocument(xml.data(), xml.size(), true, error);
  if (doc == nullptr) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG,
               "Error in initWithXMLString, error description - %s", error.c_str());
    return false;
  }
  impl_->documents.push_back(doc);
  impl_->document = doc;
  return true;
}

bool XMLParser1::isInvalidAccess() {
  if (impl_->document != nullptr) return false;
  LogMessage(nullptr, kClass, kivo::LOG_DEBUG, "XML Not initialized");
  return true;
}

bool XMLParser1::getRootNode(ZBNode& node) {
  xmlNodePtr root = impl_->document ? xmlDocGetRootElement(impl_->document) : nullptr;
  if (root == nullptr) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG, "Error in getRootNode");
    return false;
  }
  node = root;
  return true;
}

// ---- Queries ----

bool XMLParser1::stringValueForXQuery(const std::string& query, std::string& value) {
  if (isInvalidAccess()) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG, "Error in stringValueForXQuery for query - %s",
               query.c_str());
    return false;
  }
  std::vector<xmlNodePtr> nodes;
  std::string error;
  if (!impl_->evaluate(query, nodes, error) || nodes.empty()) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG,
               "Node count < 0 in stringValueForXQuery for query - %s", query.c_str());
    return false;
  }
  if (!StringValue(nodes.front(), value)) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG,
               "Error is accessing property value in stringValueForXQuery for query - %s",
               query.c_str());
    return false;
  }
  return true;
}

bool XMLParser1::stringValueListForXQuery(const std::string& query, std::vector<std::string>& values,
                                          int32_t* count) {
  if (isInvalidAccess()) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG, "Error in stringValueListForXQuery - %s",
               query.c_str());
    return false;
  }
  std::vector<xmlNodePtr> nodes;
  std::string error;
  if (!impl_->evaluate(query, nodes, error)) {
    LogMessage(nullptr, kClass, kivo::LOG_WARN,
               "Node count < 0 in getNodeForXQuery for query - %s. or got error %s", query.c_str(),
               error.c_str());
    return false;
  }
  int32_t appended = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    std::string value;
    if (!StringValue(nodes[i], value)) {
      LogMessage(nullptr, kClass, kivo::LOG_WARN, "stringValueListForXQuery - %s - NULL at %d",
                 query.c_str(), static_cast<int>(i));
      continue;
    }
    values.push_back(std::move(value));
    ++appended;
  }
  if (count != nullptr) *count = appended;
  return true;
}

XMLParser1::ZBNode XMLParser1::getNodeForXQuery(const std::string& query) {
  if (isInvalidAccess()) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG, "Error in getNodeForXQuery for query - %s",
               query.c_str());
    return nullptr;
  }
  std::vector<xmlNodePtr> nodes;
  std::string error;
  if (!impl_->evaluate(query, nodes, error) || nodes.empty()) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG, "Node count < 0 in getNodeForXQuery for query - %s",
               query.c_str());
    return nullptr;
  }
  return nodes.front();
}

XMLParser1::ZBNodeList XMLParser1::getNodeListForXQuery(const std::string& query, int32_t* count) {
  if (count != nullptr) *count = 0;
  if (isInvalidAccess()) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG, "Error in getNodeListForXQuery for query - %s",
               query.c_str());
    return nullptr;
  }
  std::vector<xmlNodePtr> nodes;
  std::string error;
  if (!impl_->evaluate(query, nodes, error)) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG,
               "Node Not found in getNodeListForXQuery for query - %s - err( %s )", query.c_str(),
               error.c_str());
    return nullptr;
  }
  if (nodes.empty()) return nullptr;
  if (count != nullptr) *count = static_cast<int32_t>(nodes.size());
  return impl_->newList(std::move(nodes));
}

bool XMLParser1::setValueForXQuery(const std::string& query, const std::string& value) {
  if (impl_->document == nullptr) {
    LogMessage(nullptr, kClass, kivo::LOG_WARN, "setValueForXQuery...XMLParser not initialized");
    return false;
  }
  if (query.empty()) {
    LogMessage(nullptr, kClass, kivo::LOG_WARN, "setValueForXQuery...invalid arguments");
    return false;
  }
  std::vector<xmlNodePtr> nodes;
  std::string error;
  if (!impl_->evaluate(query, nodes, error) || nodes.empty()) {
    LogMessage(nullptr, kClass, kivo::LOG_WARN, "setValueForXQuery...no node for XQuery");
    return false;
  }
  xmlNodePtr node = nodes.front();
  const std::string safe = XMLSafeText(value);
  switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE: {
      // The old children float on (handles to them stay valid); one text node takes their place.
      while (node->children != nullptr) {
        xmlNodePtr child = node->children;
        if (node->type == XML_ELEMENT_NODE) {
          impl_->detach(child);
        } else {
          xmlUnlinkNode(child);
          xmlFreeNode(child);
        }
      }
      if (!safe.empty()) {
        xmlNodePtr text = xmlNewDocTextLen(node->doc, X(safe), static_cast<int>(safe.size()));
        if (text == nullptr) return false;
        AppendChild(node, text);
      }
      return true;
    }
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      xmlNodeSetContentLen(node, X(safe), static_cast<int>(safe.size()));
      return true;
    default:
      LogMessage(nullptr, kClass, kivo::LOG_WARN, "setValueForXQuery...no node for XQuery");
      return false;
  }
}

// ---- Lists and nodes ----

XMLParser1::ZBNode XMLParser1::getNodeAtIndexFromNodeList(ZBNodeList list, int32_t index) {
  if (isInvalidAccess()) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG, "Error in getNodeAtIndexFromNodeList");
    return nullptr;
  }
  if (list == nullptr) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG,
               "Error in getNodeAtIndexFromNodeList, ZBNodeList is NULL");
    return nullptr;
  }
  const auto& nodes = static_cast<NodeList*>(list)->nodes;
  if (index < 0 || static_cast<size_t>(index) >= nodes.size()) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG,
               "Error in getNodeAtIndexFromNodeList, invalid index - %d ", index);
    return nullptr;
  }
  return nodes[static_cast<size_t>(index)];
}

bool XMLParser1::getNodeValueAtIndexFromNodeList(ZBNodeList list, int32_t index, std::string& value) {
  xmlNodePtr node = AsNode(getNodeAtIndexFromNodeList(list, index));
  if (node == nullptr) return false;
  StringValue(node, value);
  return true;
}

XMLParser1::ZBNodeList XMLParser1::getChildrenNodeList(ZBNode node, int32_t* count) {
  if (count == nullptr) return nullptr;
  *count = 0;
  if (node == nullptr) return nullptr;
  std::vector<xmlNodePtr> children;
  xmlNodePtr parent = AsNode(node);
  if (parent->type != XML_ATTRIBUTE_NODE) {
    for (xmlNodePtr child = parent->children; child != nullptr; child = child->next) {
      if (child->type != XML_COMMENT_NODE) children.push_back(child);
    }
  }
  *count = static_cast<int32_t>(children.size());
  return impl_->newList(std::move(children));
}

bool XMLParser1::getNodeTag(ZBNode node, std::string& name) {
  if (!ReadableNode(*this, node, "Error in getMapOfNode", "getMapFromNode ... node is null")) return false;
  if (!HasName(AsNode(node))) return false;  // text and comments have no name
  name = QualifiedName(AsNode(node));
  return true;
}

std::map<std::string, std::string> XMLParser1::getMapFromNode(ZBNode node) {
  std::map<std::string, std::string> map;
  if (!ReadableNode(*this, node, "Error in getMapFromNode", "getMapFromNode ... node is null")) return map;
  xmlNodePtr parent = AsNode(node);
  if (parent->type == XML_ATTRIBUTE_NODE) return map;
  for (xmlNodePtr child = parent->children; child != nullptr; child = child->next) {
    if (!HasName(child)) continue;
    std::string value;
    StringValue(child, value);
    map.emplace(QualifiedName(child), std::move(value));  // the first of a name wins
  }
  return map;
}

std::map<std::string, std::string> XMLParser1::getAttrsMapOfNode(ZBNode node) {
  std::map<std::string, std::string> map;
  if (!ReadableNode(*this, node, "Error in getMapFromNode", "getMapFromNode ... node is null")) return map;
  xmlNodePtr element = AsNode(node);
  if (element->type != XML_ELEMENT_NODE) return map;
  for (xmlAttrPtr attr = element->properties; attr != nullptr; attr = attr->next) {
    std::string value;
    StringValue(reinterpret_cast<xmlNodePtr>(attr), value);
    map.emplace(QualifiedName(reinterpret_cast<xmlNodePtr>(attr)), std::move(value));
  }
  return map;
}

bool XMLParser1::getXMLStringOfNode(ZBNode node, std::string& xml) {
  if (!ReadableNode(*this, node, "Error invalid access in getNodeXMLStringOfNode",
                    "Error in getNodeXMLString, node is null")) {
    return false;
  }
  xmlNodePtr n = AsNode(node);
  return Serialize(n, IsDocumentNode(n), xml);
}

bool XMLParser1::getNodeXMLString(ZBNode node, std::string& xml) {
  if (!ReadableNode(*this, node, "Error in getNodeXMLString", "Error in getNodeXMLString, node is null")) {
    return false;
  }
  xmlNodePtr parent = AsNode(node);
  if (parent->children == nullptr || parent->type == XML_ATTRIBUTE_NODE) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG, "Error in getNodeXMLString, current node is null");
    return false;
  }
  for (xmlNodePtr child = parent->children; child != nullptr; child = child->next) {
    if (child->type != XML_COMMENT_NODE) return Serialize(child, false, xml);
  }
  return false;
}

// ---- Building ----

bool XMLParser1::createNodeWithNameAndValue(const std::string& name, const std::string& value,
                                            ZBNode& node) {
  xmlNodePtr element = impl_->createElement(name, value);
  if (element == nullptr) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG,
               "Error in createNodeWithNameAndValue, XML Not initialized.");
    return false;
  }
  node = element;
  return true;
}

bool XMLParser1::addChildToNode(const std::string& name, const std::string& value, ZBNode parent) {
  ZBNode ignored = nullptr;
  return addChildToNode(name, value, parent, ignored);
}

bool XMLParser1::addChildToNode(const std::string& name, const std::string& value, ZBNode parent,
                                ZBNode& newNode) {
  if (parent == nullptr || AsNode(parent)->type != XML_ELEMENT_NODE) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG, "Error in createNodeWithNameAndValue, node is null!");
    return false;
  }
  ZBNode created = nullptr;
  if (!createNodeWithNameAndValue(name, value, created)) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG, "createNodeWithNameAndValue fails inside addChildToNode!");
    return false;
  }
  newNode = created;
  Impl::releaseFloating(AsNode(created));
  if (!AppendChild(AsNode(parent), AsNode(created))) {
    impl_->adoptFloating(AsNode(created));
    return false;
  }
  return true;
}

bool XMLParser1::addChildToNode(ZBNode newNode, ZBNode parent) {
  if (newNode == nullptr || parent == nullptr) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG, "Error in addChildToNode, newNode or node is null!");
    return false;
  }
  xmlNodePtr child = AsNode(newNode);
  xmlNodePtr target = AsNode(parent);
  // Only element parents take children; a node never goes below itself.
  if (target->type != XML_ELEMENT_NODE || !IsMovableChild(child) || IsSameOrAncestor(child, target)) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG, "Error in addChildToNode, newNode cannot be added to node!");
    return false;
  }
  if (child->parent != nullptr) xmlUnlinkNode(child);
  Impl::releaseFloating(child);
  if (!AppendChild(target, child)) {
    impl_->adoptFloating(child);
    return false;
  }
  return true;
}

bool XMLParser1::addAttributeToNode(ZBNode node, const std::string& name, const std::string& value) {
  if (node == nullptr) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG, "Error in addAttributeToNode, node is null!");
    return false;
  }
  xmlNodePtr element = AsNode(node);
  // A name without a prefix, or one in the predefined "xml" namespace (xml:lang, xml:space).
  const std::string local = name.rfind("xml:", 0) == 0 ? name.substr(4) : name;
  if (element->type != XML_ELEMENT_NODE || local.empty() || name.find('\0') != std::string::npos ||
      xmlValidateNCName(X(local), 0) != 0) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG, "Error in addAttributeToNode, invalid node or name!");
    return false;
  }
  return xmlSetProp(element, X(name), X(XMLSafeText(value))) != nullptr;
}

bool XMLParser1::deleteNode(ZBNode node) {
  if (node == nullptr) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG, "Error in deleteNode, node is null!");
    return true;
  }
  xmlNodePtr n = AsNode(node);
  // Element content and attributes leave their parent; the document itself and its DTD stay.
  if (IsMovableChild(n) || n->type == XML_ATTRIBUTE_NODE) impl_->detach(n);
  return true;
}

// ---- Serialization ----

bool XMLParser1::getXMLString(std::string& xml) {
  if (impl_->document == nullptr) {
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG, "Error in getXMLString");
    return false;
  }
  return Serialize(reinterpret_cast<xmlNodePtr>(impl_->document), true, xml);
}

bool XMLParser1::writeXMLToFilePathInUTF8(const std::string& path, bool skipLinkTest) {
  if (path.empty() || impl_->document == nullptr) return false;
  // The declaration names UTF-8 for this output only; the document keeps its own encoding.
  std::string bytes;
  if (!Serialize(reinterpret_cast<xmlNodePtr>(impl_->document), true, bytes)) return false;
  // Atomic write; unless skipped, a linked parent folder refuses it and a link at the path is
  // replaced rather than written through.
  return FileUtils::CreateFileWithContentAtPath(path, bytes, nullptr, skipLinkTest);
}

}  // namespace KivoUtils
