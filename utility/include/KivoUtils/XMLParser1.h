#pragma once
// KivoUtils::XMLParser1: the installer's one way of reading, querying, building and writing XML.
//
// An instance holds at most one document, loaded once from a file or a string and never replaced.
// Queries are XPath 1.0 expressions evaluated with the document node as context. Nodes and node
// lists are handed out as opaque handles (untyped pointers) that stay valid until the instance is
// destroyed. A node of one instance may be moved into another instance's tree with the two-handle
// addChildToNode; the tree that receives it owns it from then on.
//
// Documents are parsed without network access, without loading external DTDs and without entity
// expansion: entity declarations are ignored, so a document that references one of its own
// entities does not load. Whitespace-only text between elements is not kept.
//
// Failures return false or null and are logged with the class name "XMLParser"; nothing is thrown.
// An instance belongs to one thread; distinct instances are independent.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace KivoUtils {

class XMLParser1 {
 public:
  using ZBNode = void*;      // one node (element, attribute, text, comment) or null
  using ZBNodeList = void*;  // an immutable, ordered list of nodes or null

  XMLParser1();
  ~XMLParser1();
  XMLParser1(const XMLParser1&) = delete;
  XMLParser1& operator=(const XMLParser1&) = delete;

  // ---- Loading ----
  // Reads and parses the file (encoding from its declaration or byte-order mark).
  bool initWithXMLPath(const std::string& path);
  // Parses UTF-8 text (an encoding named in its declaration is not applied: the text is UTF-8).
  bool initWithXMLString(const std::string& xml);
  // True (after logging "XML Not initialized") when no document is set.
  bool isInvalidAccess();
  bool getRootNode(ZBNode& node);

  // ---- Queries ----
  bool stringValueForXQuery(const std::string& query, std::string& value);
  // Appends to `values` (never cleared); `count` = number appended.
  bool stringValueListForXQuery(const std::string& query, std::vector<std::string>& values,
                                int32_t* count = nullptr);
  ZBNode getNodeForXQuery(const std::string& query);
  ZBNodeList getNodeListForXQuery(const std::string& query, int32_t* count = nullptr);
  bool setValueForXQuery(const std::string& query, const std::string& value);

  // ---- Lists and nodes ----
  ZBNode getNodeAtIndexFromNodeList(ZBNodeList list, int32_t index);
  bool getNodeValueAtIndexFromNodeList(ZBNodeList list, int32_t index, std::string& value);
  // Children in order, comments left out. Null without touching anything when `count` is null.
  ZBNodeList getChildrenNodeList(ZBNode node, int32_t* count);
  bool getNodeTag(ZBNode node, std::string& name);
  std::map<std::string, std::string> getMapFromNode(ZBNode node);
  std::map<std::string, std::string> getAttrsMapOfNode(ZBNode node);
  bool getXMLStringOfNode(ZBNode node, std::string& xml);
  bool getNodeXMLString(ZBNode node, std::string& xml);

  // ---- Building ----
  // Element names must be valid XML names without a colon; other names create nothing.
  bool createNodeWithNameAndValue(const std::string& name, const std::string& value, ZBNode& node);
  bool addChildToNode(const std::string& name, const std::string& value, ZBNode parent);
  bool addChildToNode(const std::string& name, const std::string& value, ZBNode parent,
                      ZBNode& newNode);
  // Moves `newNode` (from wherever it is, possibly another instance's document) to the end of
  // `parent`'s children.
  bool addChildToNode(ZBNode newNode, ZBNode parent);
  // Adds or replaces the attribute.
  bool addAttributeToNode(ZBNode node, const std::string& name, const std::string& value);
  bool deleteNode(ZBNode node);

  // ---- Serialization (always UTF-8) ----
  bool getXMLString(std::string& xml);
  bool writeXMLToFilePathInUTF8(const std::string& path, bool skipLinkTest);

  // Upper limit of a document file read by initWithXMLPath.
  static constexpr size_t kMaxDocumentFileBytes = size_t{256} * 1024 * 1024;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace KivoUtils
