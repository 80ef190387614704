/*
 * Reads feature flags from an XML response and turns package download errors into numeric codes.
 * The per-product check builds on the flag lookup: the lookup yields the flag's data string, which
 * is then parsed as a second XML document holding the platform list. Each call parses its input
 * afresh, and nothing is kept between calls.
 */
#include "bootstrap/FWPIMHelperUtils.h"

#include <vector>

#include "BootstrapLog.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"

using KivoUtils::StringUtils;
using KivoUtils::XMLParser1;
using zubro::PackageDownloadManager::VEZErrorStruct;

namespace {
constexpr const char* kComponent = "FWPIMHelperUtils";
}  // namespace

// Returns true only when the first entry with this id is switched on. On a false return, or when
// no data child is found, the caller's data string is left untouched.
bool FWPIMHelperUtils::getFeatureFlagState(const std::string& featuresXml,
                                           const std::string& featureId, std::string& data) {
  XMLParser1 parser;
  if (!parser.initWithXMLString(featuresXml)) return false;

  // One fixed query; the id is compared here, so no id can change what the query selects.
  int32_t count = 0;
  XMLParser1::ZBNodeList entries = parser.getNodeListForXQuery("/feature-response/feature-entry", &count);
  std::vector<XMLParser1::ZBNode> matching;
  for (int32_t i = 0; i < count; ++i) {
    XMLParser1::ZBNode entry = parser.getNodeAtIndexFromNodeList(entries, i);
    const auto attributes = parser.getAttrsMapOfNode(entry);
    auto id = attributes.find("id");
    if (id != attributes.end() && id->second == featureId) matching.push_back(entry);
  }
  if (matching.empty()) return false;

  // With duplicate ids the first entry alone decides the state, so a later enabled one cannot
  // switch the flag on. A missing state attribute reads as empty and therefore as off.
  const auto attributes = parser.getAttrsMapOfNode(matching.front());
  auto stateIt = attributes.find("state");
  const std::string state = stateIt == attributes.end() ? std::string() : stateIt->second;
  BSLog(kivo::LOG_DEBUG, kComponent, "State of feature flag %s is %s", featureId.c_str(), state.c_str());
  if (state != "ENABLED" && state != "true") return false;

  // The first <data> child among the matching entries, in document order.
  for (XMLParser1::ZBNode entry : matching) {
    int32_t childCount = 0;
    XMLParser1::ZBNodeList children = parser.getChildrenNodeList(entry, &childCount);
    bool found = false;
    for (int32_t c = 0; c < childCount && !found; ++c) {
      std::string tag;
      if (parser.getNodeTag(parser.getNodeAtIndexFromNodeList(children, c), tag) && tag == "data") {
        std::string value;
        if (parser.getNodeValueAtIndexFromNodeList(children, c, value)) data = value;
        // Set even when the value could not be read: the first data element ends the search, and a
        // later entry does not replace it.
        found = true;
      }
    }
    if (found) break;
  }
  BSLog(kivo::LOG_DEBUG, kComponent, "Feature flag data for %s is %s", featureId.c_str(), data.c_str());
  return true;
}

bool FWPIMHelperUtils::isFeatureEnabledForSAPCode(const std::string& featuresXml,
                                                  const std::string& sapCode,
                                                  const std::string& featureId) {
  std::string data;
  if (!getFeatureFlagState(featuresXml, featureId, data)) {
    BSLog(kivo::LOG_DEBUG, kComponent, "Feature %s is disabled", featureId.c_str());
    return false;
  }
  XMLParser1 parser;
  if (!parser.initWithXMLString(data)) return false;
  std::string platforms;
  parser.stringValueForXQuery("//platforms/mac", platforms);
  // ALL counts only as the entire value. "ALL,AAA" falls through to the list below, where codes
  // must match exactly, including case.
  if (platforms == "ALL") {
    BSLog(kivo::LOG_DEBUG, kComponent, "Feature %s is enabled for ALL", featureId.c_str());
    return true;
  }
  std::vector<std::string> codes;
  StringUtils::SplitStrings(codes, platforms, ",");
  for (const std::string& code : codes) {
    if (code == sapCode) {
      BSLog(kivo::LOG_DEBUG, kComponent, "Feature %s is enabled for SAPCode: %s", featureId.c_str(),
            sapCode.c_str());
      return true;
    }
  }
  BSLog(kivo::LOG_DEBUG, kComponent, "Feature %s is disabled", featureId.c_str());
  return false;
}

// Besides returning the code, this may clear error.isResumable, but it never sets it. For example,
// type -8 gives 124 and leaves the flag as it was, -3 gives 126 and clears it, and an unlisted
// type gives 113 and clears it.
int32_t FWPIMHelperUtils::getErrorCodeForVEZError(VEZErrorStruct& error) {
  struct Mapping {
    int32_t type;
    int32_t code;
    bool keepsResumable;
  };
  static const Mapping kMappings[] = {
      {0, 0, true},        {-3, 126, false},   {-4, 125, false},  {-8, 124, true},
      {-10, 123, false},   {-15, 122, false},  {-20, 121, false}, {-30, 120, false},
      {-45, 119, true},    {-50, 118, true},   {-60, 117, false}, {-190, 116, false},
      {-220, 115, false},  {-230, 114, false},
  };
  for (const Mapping& m : kMappings) {
    if (m.type != error.errorType) continue;
    if (!m.keepsResumable) error.isResumable = false;
    return m.code;
  }
  error.isResumable = false;
  return 113;
}
