/*
 * Turns raw percentages from an installation into one overall figure and a time-left range, and
 * posts them to the user interface as an "updateProgress" message. Figures enter through update,
 * or through reportEngineProgress, which passes those below 100 on to it. One mutex covers the
 * weights, maxima, time bounds and queued lines, but is released while a line is posted and while
 * analytics events are sent. downloadEvents runs under that mutex and only flags the start or end
 * of a download, which its caller then reports.
 */
#include "workflow/ProgressReporter.h"

#include <algorithm>
#include <map>
#include <utility>

#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/AnalyticsServices.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/MessageGateway.h"

using KivoUtils::StringUtils;

namespace {

constexpr int32_t kModeProduct = 0;
constexpr int32_t kModeUninstall = 1;
constexpr int32_t kModeUpdate = 2;
constexpr int32_t kModeSuite = 4;
constexpr int32_t kModeDesktopManagerOnly = 5;
constexpr int32_t kModePackageDownload = 6;

constexpr int32_t kEventProductDownloadStarted = 6;
constexpr int32_t kEventProductDownloadEnded = 7;

// Conversion toward zero.
int32_t Truncate(float value) { return static_cast<int32_t>(value); }

}  // namespace

// An empty clock is replaced by the system time in whole seconds; a supplied clock must count
// seconds too, as update compares and divides by them.
ProgressReporter::ProgressReporter(int32_t runMode, MessageGateway* messageGateway, AnalyticsManager* analyticsManager,
                                   ESDMetaData* metadata, Clock secondsClock)
    : mode(runMode),
      analytics(analyticsManager),
      gateway(messageGateway),
      metaData(metadata),
      clock(secondsClock ? std::move(secondsClock) : Clock([] { return static_cast<int64_t>(::time(nullptr)); })) {}

void ProgressReporter::update(int32_t P, int32_t Z, const std::string& messageData) {
  std::unique_lock<std::mutex> guard(lock);
  if (startTime == 0) startTime = clock();
  const int64_t now = clock();
  // A Z between 6 and 99 shows the core component really being worked on. If Z reaches 100 without
  // one, the small weight applies: 5 points of the bar instead of 30 for an NB product.
  if (Z >= 6 && Z <= 99) znbFirstPhase = false;

  std::string isSuite = "false";
  std::string isCoreComponentInstalling = "false";
  const bool nonFamily = metaData != nullptr && metaData->isNonNBProduct();
  const float small = nonFamily ? 0.02f : 0.05f;
  const float large = nonFamily ? 0.1f : 0.3f;
  ESDProductInfo* current = metaData != nullptr ? metaData->currentProduct : nullptr;

  int32_t Q = 0;
  switch (mode) {
    case kModeProduct:
    case kModeDesktopManagerOnly:
      if (Z == -1) {
        // The product fills what the core component left. With a weight of 0.3 and P at 50 this
        // gives 35 + 30 = 65.
        Q = P == -1 ? 0 : Truncate((1.0f - znbWeight) * static_cast<float>(P) + 100.0f * znbWeight);
      } else {
        const float w = (Z == 100 && znbFirstPhase) ? small : large;
        znbWeight = w;
        isCoreComponentInstalling = "true";
        Q = Truncate(w * static_cast<float>(Z));
      }
      if (current != nullptr) current->progress = Q;
      break;
    case kModeUninstall:
    case kModeUpdate:
      Q = P;
      if (current != nullptr) current->progress = P;
      break;
    case kModeSuite:
      isSuite = "true";
      if (Z == -1) {
        if (current != nullptr) current->progress = P;
        int32_t total = 0;
        if (metaData != nullptr) {
          for (auto it = metaData->getProductsBegin(); it != metaData->getProductsEnd(); ++it) {
            if (*it != nullptr) total += Truncate(static_cast<float>((*it)->progress) * (*it)->installWeight);
          }
        }
        // Two products of weight 0.5 at 100 and 50 give a total of 50 + 25 = 75; with a core
        // weight of 0.3 the bar stands at 30 + 52.5, cut to 82.
        Q = Truncate(static_cast<float>(Truncate(100.0f * znbWeight)) + (1.0f - znbWeight) * static_cast<float>(total));
      } else {
        const float w = (Z == 100 && znbFirstPhase) ? small : large;
        znbWeight = w;
        isCoreComponentInstalling = "true";
        Q = Truncate(w * static_cast<float>(Z));
      }
      break;
    case kModePackageDownload:
      Q = P;
      break;
    default:
      // Other modes post nothing; the guard's destructor releases the mutex.
      return;
  }

  // Time left: an even lower bound and a range of two minutes, never growing during the run.
  int32_t minLeft = 0;
  int32_t maxLeft = 0;
  const int64_t elapsed = now - startTime;
  if (elapsed >= 31 && Q >= Truncate(znbWeight * 20.0f)) {
    // Assumes the remaining share runs at the average pace so far. The large constant stands in
    // when Q is 0 and avoids a division by zero.
    float F = Q >= 1 ? static_cast<float>(100 - Q) * static_cast<float>(elapsed) / static_cast<float>(Q) : 6000000.0f;
    F = F + 60.0f;
    // Counts pairs of minutes, after adding a minute and a tenth. At 50 percent after 300 seconds:
    // 360 * 1.1 / 60 / 2 = 3.3, so m is 3 and the range is 6 to 8.
    const int32_t m = Truncate(F * 1.1f / 60.0f * 0.5f);
    const int32_t lo = 2 * m;
    const int32_t hi = 2 * m + 2;
    minutesLeftMin = std::min(minutesLeftMin, lo);
    minLeft = minutesLeftMin;
    minutesLeftMax = std::min(minutesLeftMax, hi);
    maxLeft = minutesLeftMax;
  }

  // The bar never moves back, even when a change of weight makes Q smaller than before.
  const int32_t progress = std::max(maxProgress, Q);
  maxProgress = progress;

  std::map<std::string, std::string> values;
  if (mode != kModePackageDownload) {
    values["productName"] = current != nullptr ? current->productName : std::string();
    const uint32_t selected = metaData != nullptr ? metaData->getSelectedProductCount() : 0;
    const uint32_t done =
        metaData != nullptr ? metaData->getCompletedProductCount() + metaData->getSkippedProductCount() : 0;
    values["totalProducts"] = StringUtils::IntToNativeString(static_cast<int32_t>(selected));
    values["currProdInProgress"] = StringUtils::IntToNativeString(static_cast<int32_t>(done + 1));
    values["productProgress"] = StringUtils::IntToNativeString(current != nullptr ? current->progress : 0);
  }
  values["progress"] = StringUtils::IntToNativeString(progress);
  values["minutesLeftMin"] = StringUtils::IntToNativeString(minLeft);
  values["minutesLeftMax"] = StringUtils::IntToNativeString(maxLeft);
  values["isSuite"] = isSuite;
  values["isCoreComponentInstalling"] = isCoreComponentInstalling;

  std::string document;
  FWBSUtils::createMessageDataFromMap(document, values);
  bool downloadStarted = false;
  bool downloadEnded = false;
  if (isCoreComponentInstalling == "false" && !messageData.empty()) {
    downloadEvents(messageData, downloadStarted, downloadEnded);
  }

  pendingLines.push_back(std::move(document));
  // When the queue is full the oldest line goes, so the newest figures are kept.
  if (pendingLines.size() > kMaxPendingLines) pendingLines.pop_front();
  // Another caller is posting: it posts this line after its own, in order.
  if (!posting) {
    posting = true;
    // The line is taken out before unlocking, so other callers can append while it is posted. The
    // queue is checked again under the mutex before posting is cleared, so no appended line is
    // left behind.
    while (!pendingLines.empty()) {
      const std::string line = std::move(pendingLines.front());
      pendingLines.pop_front();
      guard.unlock();
      if (gateway != nullptr) gateway->postMessage(MessageGateway::kTargetUserInterface, "updateProgress", line);
      guard.lock();
    }
    posting = false;
  }
  guard.unlock();

  if (downloadStarted) analyticsSendEvent(analytics, kEventProductDownloadStarted);
  if (downloadEnded) analyticsSendEvent(analytics, kEventProductDownloadEnded);
}

// A figure of 100 or more moves no progress and posts no line; only its download data is looked
// at.
void ProgressReporter::reportEngineProgress(int32_t P, const std::string& messageData) {
  if (P < 100) {
    update(P, -1, messageData);
    return;
  }
  bool downloadStarted = false;
  bool downloadEnded = false;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!messageData.empty()) downloadEvents(messageData, downloadStarted, downloadEnded);
  }
  if (downloadStarted) analyticsSendEvent(analytics, kEventProductDownloadStarted);
  if (downloadEnded) analyticsSendEvent(analytics, kEventProductDownloadEnded);
}

// The caller must hold the mutex and set both flags to false first, since the early returns leave
// them untouched.
void ProgressReporter::downloadEvents(const std::string& messageData, bool& started, bool& ended) {
  if (mode != kModeDesktopManagerOnly) return;
  KivoUtils::XMLParser1 parser;
  if (!parser.initWithXMLString(messageData)) return;
  KivoUtils::XMLParser1::ZBNode node = parser.getNodeForXQuery("/messageData/ProgressData/MsgData/downloadPercentage");
  std::string text;
  if (node == nullptr || !parser.getNodeXMLString(node, text) || text.empty()) return;
  const int32_t d = StringUtils::NativeStringToInt(text);
  // Events fire on a crossing, not on a level: 0 to 40 is a start, 99 to 100 an end, 0 to 100
  // both, and a repeated 100 neither.
  started = d > 0 && lastDownloadPercent <= 0;
  ended = d == 100 && lastDownloadPercent <= 99;
  lastDownloadPercent = d;
}
