/*
 * Turns the caller's input structure into the settings of one download: limits, thread count,
 * credentials, headers, host, port, path and file names. init drives it: the preferences are
 * applied first, then the address is split and a file name taken from it, and last the caller's
 * own names and defaults are laid over the result. Two helpers give the forms of an address used
 * for the log and for the state file.
 */
#include "download_engine/RIRPreference.h"

#include <algorithm>
#include <cctype>

#include "RIRLog.h"
#include "download_engine/RIRFileUtil.h"
#include "platform/LogRedaction.h"
#include "platform/UrlFileName.h"

RIRPreference::RIRPreference() {
  segmentSize = 2097152;
  threadCount = kDefaultThreadCount;
  startAddress = 0;
  bytesToDownload = 0;
}

// Can be called again on the same object. Some fields are overwritten, while empty credentials, an
// unusable thread count and, by default, missing headers leave the earlier values in place.
bool RIRPreference::setPreference(const RIRPrefStruct& record) {
  if (record.segmentSize < kMinSegmentSize) {
    RIR_TRACE("preference segment size (%llu) is less than the minimum value and hence setting the minimum value (%llu) now",
              static_cast<unsigned long long>(record.segmentSize), static_cast<unsigned long long>(kMinSegmentSize));
    segmentSize = kMinSegmentSize;
  } else if (record.segmentSize > kMaxSegmentSize) {
    RIR_TRACE("preference segment size (%llu) is more than the maximum value and hence setting the maximum value (%llu) now",
              static_cast<unsigned long long>(record.segmentSize), static_cast<unsigned long long>(kMaxSegmentSize));
    segmentSize = kMaxSegmentSize;
  } else {
    segmentSize = record.segmentSize;
  }

  useAdaptiveAlgorithm = record.useAdaptiveAlgorithm;
  useGreyspurDownload = record.useGreyspurDownload;
  // A switch-off recorded under the earlier settings does not carry over to the new ones.
  greyspurSwitchedOff_.store(false);
  overlappedExtraction = record.overlappedExtraction;
  urlAlreadyEncoded = record.urlAlreadyEncoded;
  filesToConsoleUser = record.filesToConsoleUser;
  chunkSize = record.chunkSize;

  if (useAdaptiveAlgorithm) {
    RIR_INFO("Using New Adaptive Algorithm");
    // Here an unusable count, such as 0 or one above kAdaptiveMaxThreadCount, falls back to the
    // adaptive default instead of being clamped to the nearest limit.
    threadCount = record.threadCount >= 1 && record.threadCount <= kAdaptiveMaxThreadCount
                      ? record.threadCount
                      : kAdaptiveDefaultThreadCount;
  } else if (record.threadCount >= 1 && record.threadCount <= kMaxThreadCount) {
    // A count outside the range leaves threadCount as it was; the constructor set it to
    // kDefaultThreadCount.
    threadCount = record.threadCount;
  }

  if (!record.proxyUserName.empty()) proxyUserName = record.proxyUserName;
  if (!record.proxyPassword.empty()) proxyPassword = record.proxyPassword;
  if (!record.serverUserName.empty()) serverUserName = record.serverUserName;
  if (!record.serverPassword.empty()) serverPassword = record.serverPassword;

  startAddress = record.startAddress;
  bytesToDownload = record.bytesToDownload;
  maxFileBytes = record.maxFileBytes;
  singleStream = record.singleStream;
  noRetryOnSpecificHttpErrors = record.noRetryOnSpecificHttpErrors;
  maxRetryAfterSeconds = record.maxRetryAfterSeconds;

  // With A=1 and B=2 stored, a record holding B=3 leaves A=1 and B=3 when merged, but only B=3
  // when it replaces.
  if (record.replaceCustomHttpHeaders) {
    customHttpHeaders = record.customHttpHeaders;
  } else {
    for (const auto& [name, value] : record.customHttpHeaders) customHttpHeaders[name] = value;
  }
  // Must follow the change to the map, since customHeaders_ is a list built from it.
  constructCustomHTTPHeaders();
  return true;
}

// Rebuilds the list from scratch. A null customHeaders_ stands for no headers at all.
bool RIRPreference::constructCustomHTTPHeaders() {
  customHeaders_.reset();
  if (customHttpHeaders.empty()) return true;
  auto list = std::make_unique<std::vector<HTTPHeader>>();
  for (const auto& [name, value] : customHttpHeaders) list->emplace_back(name, value);
  customHeaders_ = std::move(list);
  return true;
}

// Goes into the built list but not into the map, so the next constructCustomHTTPHeaders, and with
// it setPreference, drops the header. A name already in the list is added a second time, not
// replaced.
void RIRPreference::addCustomHTTPHeader(const std::string& name, const std::string& value) {
  if (!customHeaders_) customHeaders_ = std::make_unique<std::vector<HTTPHeader>>();
  customHeaders_->emplace_back(name, value);
}

// Splits the address into its parts. With the scheme https and the rest "host:8443/a/b.zip",
// serverName becomes "host", serverRelativePath "a/b.zip" without the leading slash, port 8443 and
// isSecure 1.
bool RIRPreference::validateAndSetServerPath(const std::string& url) {
  if (url.empty()) {
    RIR_ERROR("ERROR: serverfullpath is empty in input structure of RIR");
    return false;
  }
  std::string scheme;
  std::string rest = url;
  if (size_t sep = url.find("://"); sep != std::string::npos) {
    scheme = url.substr(0, sep);
    rest = url.substr(sep + 3);
    // Schemes are case-insensitive: "HTTPS" is as secure as "https".
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  // Cleared first because an address without a slash does not set it, and the path of an earlier
  // call would stay.
  serverRelativePath.clear();
  if (size_t slash = rest.find('/'); slash != std::string::npos) {
    serverName = rest.substr(0, slash);
    serverRelativePath = rest.substr(slash + 1);
  } else {
    serverName = rest;
  }
  std::string portText;
  // The path is already cut off here, so a colon inside it is not mistaken for the start of a
  // port.
  if (size_t colon = serverName.rfind(':'); colon != std::string::npos) {
    portText = serverName.substr(colon + 1);
    serverName.erase(colon);
  }
  // Named after the last segment of the path only: a signed address carries its secret in the query,
  // the fragment or the segment's parameters. A segment that gives no usable name ("", ".", "..", an
  // encoded "/" or a control character) gives none, as a path that ends in "/" does. The host comes
  // first in an address without a scheme here.
  std::string problem;
  kivo::platform::FileNameFromUrl(url.find("://") == std::string::npos ? "//" + url : url, targetFileName, problem);
  // When the address gives no name this is just the suffix; init then either fails or rebuilds it
  // from the caller's name.
  temporaryFileName = targetFileName + kTemporarySuffix;
  if (scheme == "https") {
    isSecure = 1;
    port = 443;
  } else {
    isSecure = 0;
    port = 80;
  }
  // An explicit port replaces the default of the scheme but leaves isSecure alone.
  if (!portText.empty()) {
    unsigned long value = 0;
    rirUtilities::getInt32FromString(portText, value);
    port = value;
  }
  return true;
}

// The address for the HEAD call is optional: an empty one is accepted and leaves
// headCallRelativePath unchanged.
bool RIRPreference::validateAndSetServerPathForHeadCall(const std::string& url) {
  if (url.empty()) {
    RIR_INFO("INFO: serverfullpathForHeadCall is empty in input structure of RIR");
    return true;
  }
  RIR_INFO("INFO: serverfullpathForHeadCall is set in input structure of RIR");
  // The search for the path starts after "://", or its two slashes would be taken for the start of
  // the path.
  size_t hostStart = 0;
  if (size_t sep = url.find("://"); sep != std::string::npos) hostStart = sep + 3;
  const size_t slash = url.find('/', hostStart);
  headCallRelativePath = slash == std::string::npos ? std::string() : url.substr(slash + 1);
  return true;
}

// Returns false for an empty address or when no file name can be found. The preferences are
// already applied by then, and in the second case so are the server fields.
bool RIRPreference::init(const RIRInputStruct& input) {
  setPreference(input.preferences);
  if (!validateAndSetServerPath(input.serverfullpath)) return false;
  validateAndSetServerPathForHeadCall(input.serverfullpathForHeadCall);
  // This has to come after the address is split, since that is what fills targetFileName.
  if (input.targetFileName.empty() && targetFileName.empty()) {
    RIR_ERROR("target file name is not specified and no file name is detected in the url passed to ZEZ - %s",
              urlForLog(input.serverfullpath).c_str());
    return false;
  }
  serverFullPath = input.serverfullpath;
  serverFullPathForHeadCall = input.serverfullpathForHeadCall;
  // The slash is added here so that a file name can be appended directly. An empty folder stays
  // empty, as "/" would mean the root folder.
  targetFolderPath = input.targetFolder.empty() ? std::string() : input.targetFolder + "/";
  if (!input.targetFileName.empty()) {
    targetFileName = input.targetFileName;
    // Both names change together, because the temporary name was derived from the address before.
    temporaryFileName = targetFileName + kTemporarySuffix;
  }
  resumeEnabled = input.resumeEnabled;
  adaptiveThreadControl = input.adaptiveThreadControl;
  reservedFlag = input.reservedFlag;
  clientName = input.clientName.empty() ? kDefaultClientName : input.clientName;
  referer = input.referer.empty() ? kDefaultReferer : input.referer;
  return true;
}

std::string RIRPreference::urlForLog(const std::string& url) { return kivo::platform::UrlForLog(url); }

// Hides the user name and password in front of the host: after the scheme, "user:pw@host/x"
// becomes "****@host/x". An address without them comes back unchanged.
std::string RIRPreference::urlForStateFile(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t hostEnd = url.find_first_of("/?#", hostStart);
  // The search runs backwards from the end of the host part, so an "@" in the path or query is not
  // taken for the end of the credentials.
  const size_t at = url.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
  if (at == std::string::npos || at < hostStart) return url;
  return url.substr(0, hostStart) + "****" + url.substr(at);
}
