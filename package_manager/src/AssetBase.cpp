/*
 * Builds asset objects from their XML and runs the actions listed in them. AssetFactory picks the
 * class from the asset type and lets the asset read its own fields; the asset in turn has
 * ActionFactory build its actions. executeActions is made for repeated calls: a cursor stays on
 * the action in progress, and the call returns while that action is still working. An extract
 * action does its work by calling back into the asset that runs it. A missing required field or
 * one unusable action yields no asset at all.
 */
#include "package_manager/AssetBase.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>

#include "KivoUtils/XMLParser1.h"
#include "bootstrap/DeploymentConfig.h"
#include "package_manager/AssetKinds.h"

namespace zubro::PackageDownloadManager {
namespace {

std::string Lower(std::string text) {
  // The cast to unsigned char matters: tolower is undefined for a negative char, which a non-ASCII
  // byte can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The host of an address "scheme://[user@]host[:port]/...", in lower case, and where it stands.
bool HostOf(const std::string& url, size_t& start, size_t& end) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  start = scheme + 3;
  size_t authorityEnd = url.find_first_of("/?#", start);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  // The search runs backwards from the authority's end, so an '@' in the path or query is not
  // taken for user information.
  const size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
  if (at != std::string::npos && at >= start) start = at + 1;
  end = url.find(':', start);
  if (end == std::string::npos || end > authorityEnd) end = authorityEnd;
  return end > start;
}

// Without a dot, find returns npos and the whole host counts as the label.
std::string FirstLabel(const std::string& host) { return host.substr(0, host.find('.')); }

}  // namespace

// ---- Numbers ----

namespace manifest_numbers {

// Text without a leading number gives 0, which initialize refuses as a size.
int64_t LeadingInt64(const std::string& text) {
  // strtoll reads exactly what atoll reads and saturates on overflow.
  return std::strtoll(text.c_str(), nullptr, 10);
}

// Clamps instead of truncating: "3000000000" becomes 2147483647, where a bare cast could give a
// negative number. "12abc" gives 12 and "abc" gives 0.
int32_t LeadingInt(const std::string& text) {
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace manifest_numbers

// ---- Assets ----

AssetBase::~AssetBase() { clearActionData(); }

// The map owns its actions through raw pointers, so they are deleted before the map is emptied.
// The cursor is invalidated too, as it would point into erased entries.
void AssetBase::clearActionData() {
  for (auto& entry : actions_) delete entry.second;
  actions_.clear();
  cursorValid_ = false;
}

std::string AssetBase::RewriteAssetHost(const std::string& url) {
  size_t start = 0, end = 0;
  // Only an address that still uses plain "http" is moved.
  if (Lower(url.substr(0, 7)) != "http://" || !HostOf(url, start, end)) return url;
  const std::string host = Lower(url.substr(start, end - start));
  const std::string plain = Lower(DeploymentConfig::Get(DeploymentConfig::kAssetCDNHostPlain));
  const std::string secure = Lower(DeploymentConfig::Get(DeploymentConfig::kAssetCDNHostSecure));
  const std::string staging = Lower(DeploymentConfig::Get(DeploymentConfig::kAssetStagingHost));
  if (!plain.empty() && host == plain) {
    // The two names differ only in their first label.
    const std::string newHost = FirstLabel(secure) + host.substr(FirstLabel(host).size());
    // The piece from 7 to start keeps any user information, and the piece from end keeps whatever
    // follows the host. With "dl.x.net" as plain and "dls.x.net" as secure name, "dls" is joined
    // to ".x.net".
    return "https://" + url.substr(7, start - 7) + newHost + url.substr(end);
  }
  if (!staging.empty() && host == staging) return "https://" + url.substr(7);
  return url;
}

// Needs cdnPath_ to be set already, because relative paths are prefixed with it here. On false,
// fields read before the failure keep their new values, so the object should be dropped, as
// AssetFactory does.
bool AssetBase::initialize(const std::string& assetXML) {
  clearActionData();
  KivoUtils::XMLParser1 parser;
  if (!parser.initWithXMLString(assetXML)) return false;
  std::string value;
  if (parser.stringValueForXQuery("//asset/validation_data_rel_url", value))
    validationDataPath_ = cdnPath_ + value;
  else if (parser.stringValueForXQuery("/asset/validation_urls/type2", value) ||
           parser.stringValueForXQuery("/asset/validation_urls/type1", value) ||
           parser.stringValueForXQuery("//asset/validation_data", value))
    validationDataPath_ = value;
  else
    return false;

  if (parser.stringValueForXQuery("//asset/asset_rel_path", value))
    assetPath_ = cdnPath_ + value;
  else if (parser.stringValueForXQuery("//asset/asset_path", value))
    assetPath_ = RewriteAssetHost(value);
  else
    return false;

  if (!parser.stringValueForXQuery("//asset/sequence_no", value)) return false;
  sequenceNumber_ = manifest_numbers::LeadingInt(value);
  // Zero also stands for text that is not a number, so both are refused.
  if (sequenceNumber_ == 0) return false;

  if (!parser.stringValueForXQuery("//asset/asset_size", value)) return false;
  assetSize_ = manifest_numbers::LeadingInt64(value);
  // A byte count below zero is no size either.
  if (assetSize_ <= 0) return false;

  int32_t count = 0;
  // An asset without actions is accepted; executeActions then reports it done at once.
  KivoUtils::XMLParser1::ZBNodeList nodes = parser.getNodeListForXQuery("//asset/actions/action", &count);
  for (int32_t i = 0; nodes != nullptr && i < count; ++i) {
    std::string xml;
    KivoUtils::XMLParser1::ZBNode node = parser.getNodeAtIndexFromNodeList(nodes, i);
    ActionBase* action = nullptr;
    if (node != nullptr && parser.getXMLStringOfNode(node, xml)) action = actionFactory_.create(xml);
    if (action == nullptr) {
      // Frees the actions already built, so a refused asset never holds part of its list.
      clearActionData();
      return false;
    }
    // The key is unsigned, so a sequence number of -1 is stored under 4294967295.
    const uint32_t key = static_cast<uint32_t>(action->getSequenceNumber());
    auto it = actions_.find(key);
    if (it != actions_.end()) {
      // When two actions share a sequence number the later one wins, and the earlier one must be
      // deleted here because its pointer is overwritten.
      delete it->second;
      it->second = action;
    } else {
      actions_.emplace(key, action);
    }
  }
  cursorValid_ = false;
  return true;
}

bool AssetBase::getExtractionRoom(uint64_t& room) {
  // Zero with a true result is an answer, not a failure: no room is needed.
  room = 0;
  return true;
}

void AssetBase::setAssetRequiredPaths(const std::string& localPath, const std::string& operationLocation) {
  assetLocalPath_ = localPath;
  operationLocation_ = operationLocation;
}

// Finished actions are passed within one call, so several can complete before it returns. After
// the last one the cursor stays at the end and further calls return kActionsDone without running
// anything again.
int32_t AssetBase::executeActions(int32_t& actionType, int64_t& exitCode) {
  if (!cursorValid_) {
    cursor_ = actions_.begin();
    cursorValid_ = true;
  }
  while (cursor_ != actions_.end()) {
    ActionBase* action = cursor_->second;
    const int32_t result = action->execute(this);
    actionType = action->getActionType();
    switch (result) {
      case ActionBase::kDone:
        exitCode = action->getExitCode();
        ++cursor_;
        break;
      case ActionBase::kWorking:
        // The cursor is left in place, so the next call executes this same action again to
        // continue it.
        return kActionWorking;
      case ActionBase::kFailed:
        exitCode = action->getExitCode();
        // The next call after a failure starts over from the first action, not from the one that
        // failed.
        cursorValid_ = false;
        return kActionFailed;
      default:
        // Any other result passes over the action and leaves exitCode untouched.
        ++cursor_;
        break;
    }
  }
  return kActionsDone;
}

// The caller owns the returned asset. Null means unreadable XML, an unknown type or a failed
// initialize; in the last case the unique_ptr frees the half-read asset.
AssetBase* AssetFactory::create(const std::string& assetXML, const std::string& cdnPath) {
  std::string type;
  {
    KivoUtils::XMLParser1 parser;
    if (!parser.initWithXMLString(assetXML) || !parser.stringValueForXQuery("//asset/asset_type", type))
      return nullptr;
  }
  std::unique_ptr<AssetBase> asset;
  if (type == "BINARY")
    asset = std::make_unique<BinaryAsset>();
  else if (type == "ZIP")
    asset = std::make_unique<ZIPAsset>();
  else if (type == "DMG")
    asset = std::make_unique<DMGAsset>();
  else
    return nullptr;
  // Must come before initialize, which builds the full paths from this prefix.
  asset->setCdnPath(cdnPath);
  if (!asset->initialize(assetXML)) return nullptr;
  return asset.release();
}

// ---- Actions ----

bool ActionBase::initialize(const std::string& actionXML) {
  KivoUtils::XMLParser1 parser;
  if (!parser.initWithXMLString(actionXML)) return false;
  std::string value;
  if (!parser.stringValueForXQuery("//action/sequence_no", value)) return false;
  sequenceNumber_ = manifest_numbers::LeadingInt(value);
  if (sequenceNumber_ == 0) return false;
  data_.clear();
  int32_t count = 0;
  KivoUtils::XMLParser1::ZBNodeList nodes = parser.getNodeListForXQuery("//action/action_data/data", &count);
  for (int32_t i = 0; nodes != nullptr && i < count; ++i) {
    const std::map<std::string, std::string> entry = parser.getMapFromNode(parser.getNodeAtIndexFromNodeList(nodes, i));
    auto key = entry.find("key");
    // An entry without a key is skipped, one without a value is stored as empty text, and a
    // repeated key keeps its last value.
    if (key == entry.end()) continue;
    auto text = entry.find("value");
    data_[key->second] = text == entry.end() ? std::string() : text->second;
  }
  return true;
}

int32_t ExtractAction::execute(AssetBase* asset) {
  // The cast gives null for an asset that is not compressed, so an extract action on such an asset
  // fails rather than being skipped.
  auto* compressed = dynamic_cast<CompressedAssetBase*>(asset);
  if (compressed == nullptr) return kFailed;
  switch (compressed->extract()) {
    case CompressedAssetBase::kExtractDiskFull:
      // Only a full disk sets the exit code here, which lets a caller tell it from other
      // extraction failures.
      exitCode_ = kExitCodeDiskFull;
      return kFailed;
    case 2: return kFailed;
    case 1: return kWorking;
    default: return kDone;
  }
}

ActionBase* ActionFactory::create(const std::string& actionXML) {
  std::string name;
  {
    KivoUtils::XMLParser1 parser;
    if (!parser.initWithXMLString(actionXML) || !parser.stringValueForXQuery("//action/name", name)) return nullptr;
    std::string type;
    parser.stringValueForXQuery("//action/type", type);  // read; it changes nothing
  }
  // Null for any other name makes AssetBase::initialize refuse the whole asset.
  if (name != "extract") return nullptr;
  auto action = std::make_unique<ExtractAction>();
  if (!action->initialize(actionXML)) return nullptr;
  return action.release();
}

}  // namespace zubro::PackageDownloadManager
