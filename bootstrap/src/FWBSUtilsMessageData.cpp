/*
 * Builds the messageData XML documents and converts between that form and JSON. Each builder
 * clears its output, parses a fixed skeleton, finds the node to fill by query and adds children
 * before serializing, so an empty document means the skeleton could not be set up. The two
 * converters rewrite their argument in place and leave it unchanged when the input does not parse.
 * JSON goes to XML by way of a flat map and createMessageDataFromMap.
 */
#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/FWBSUtils.h"
#include "signin_integration/JSONUtils.h"

using KivoUtils::StringUtils;
using KivoUtils::XMLParser1;

void FWBSUtils::createMessageData(std::string& document, const std::string& key,
                                  const std::string& value) {
  document.clear();
  XMLParser1 parser;
  if (!parser.initWithXMLString("<messageData></messageData>")) return;
  XMLParser1::ZBNode parent = parser.getNodeForXQuery("/messageData");
  parser.addChildToNode(key, value, parent);
  parser.getXMLString(document);
}

void FWBSUtils::createErrorMessageData(std::string& document, int32_t errorCode, bool isResumable,
                                       const std::string& moreInfoLink,
                                       const std::string& errorDetail) {
  document.clear();
  XMLParser1 parser;
  if (!parser.initWithXMLString("<messageData><errorData></errorData></messageData>")) return;
  XMLParser1::ZBNode parent = parser.getNodeForXQuery("/messageData/errorData");
  parser.addChildToNode("errorCode", StringUtils::IntToNativeString(errorCode), parent);
  parser.addChildToNode("isResumable", isResumable ? "true" : "false", parent);
  // Empty optional texts leave out the whole element, whereas errorCode and isResumable are
  // present in every error document.
  if (!moreInfoLink.empty()) parser.addChildToNode("moreInfoLink", moreInfoLink, parent);
  if (!errorDetail.empty()) parser.addChildToNode("errorDetail", errorDetail, parent);
  parser.getXMLString(document);
}

void FWBSUtils::createMessageDataFromMap(std::string& document,
                                         const std::map<std::string, std::string>& entries) {
  document.clear();
  XMLParser1 parser;
  if (!parser.initWithXMLString("<messageData></messageData>")) return;
  XMLParser1::ZBNode parent = parser.getNodeForXQuery("/messageData");
  // The map is iterated in key order, so the elements come out sorted by name and not in the order
  // of insertion.
  for (const auto& [key, value] : entries) parser.addChildToNode(key, value, parent);
  parser.getXMLString(document);
}

void FWBSUtils::createProgressMessageData(std::string& document, const std::string& extraXML,
                                          float percentage) {
  document.clear();
  XMLParser1 parser;
  if (!parser.initWithXMLString("<messageData></messageData>")) return;
  XMLParser1::ZBNode parent = parser.getNodeForXQuery("/messageData");
  std::string percentText;
  StringUtils::DoubleToNativeString(percentage, percentText);
  parser.addChildToNode("progressPercentage", percentText, parent);
  if (!extraXML.empty()) {
    XMLParser1 extra;
    XMLParser1::ZBNode extraRoot = nullptr;
    // Extra XML that does not parse is dropped, and the progress is still reported. extraRoot
    // belongs to the second parser, so it has to be added while extra is in scope.
    if (extra.initWithXMLString(extraXML) && extra.getRootNode(extraRoot)) {
      parser.addChildToNode(extraRoot, parent);
    }
  }
  parser.getXMLString(document);
}

void FWBSUtils::jsonToMessageData(std::string& text) {
  Json::CharReaderBuilder builder;  // comments accepted, any value at the top level
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return;
  } catch (const std::exception&) {
    return;  // nesting beyond the reader's limit
  }
  std::map<std::string, std::string> members;
  // The members are flattened into a sorted map of strings, so the order of the JSON text is lost.
  // Input that parses but yields no members gives a messageData element without children.
  JSONUtils::GetMembersAsMap(root, members, "", 0);
  std::string document;
  createMessageDataFromMap(document, members);
  text = document;
}

void FWBSUtils::messageDataToJson(std::string& text) {
  XMLParser1 parser;
  if (!parser.initWithXMLString(text)) return;
  XMLParser1::ZBNode root = nullptr;
  if (!parser.getRootNode(root)) return;
  int32_t count = 0;
  XMLParser1::ZBNodeList children = parser.getChildrenNodeList(root, &count);
  // If no child has a name, this stays null and the result is the text null with a line break, not
  // an empty object.
  Json::Value json;  // null until the first member
  for (int32_t i = 0; i < count; ++i) {
    XMLParser1::ZBNode child = parser.getNodeAtIndexFromNodeList(children, i);
    std::string name, value;
    if (!parser.getNodeTag(child, name)) continue;  // text between the children has no name
    int32_t grandChildren = 0;
    parser.getChildrenNodeList(child, &grandChildren);
    // A child without content keeps the empty value but still becomes a member. Every value is
    // written as a JSON string, even a number, and a repeated name keeps the last value.
    if (grandChildren > 0) parser.getNodeXMLString(child, value);
    json[name] = value;
  }
  Json::StreamWriterBuilder writer;  // one line, no blanks, non-ASCII escaped
  writer["indentation"] = "";
  writer["emitUTF8"] = false;
  text = Json::writeString(writer, json) + "\n";
}
