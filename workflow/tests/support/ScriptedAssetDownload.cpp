/*
 * Replaces the package manager's asset download functions with ones that follow a test's script.
 * Constructing a ScriptedAssetDownload installs the kScripted table, and its destructor puts the
 * previous table back. The table's functions reach the script through a process-wide pointer, log
 * their calls apart from the progress and error reads, and answer from its result fields. Progress
 * moves through the steps, and Error reports on the step that Progress handed out last.
 */
#include "support/ScriptedAssetDownload.h"

#include <atomic>

#include "download_engine/RIRTypes.h"

using namespace zubro::PackageDownloadManager;

namespace wftest {

namespace {
std::atomic<ScriptedAssetDownload*> gScript{nullptr};
}

// Static members, so that their addresses fit a table of plain functions. Only Create copes with a
// missing script; the others need it alive until the last handle is destroyed.
struct ScriptedAssetDownloadAccess {
  static ScriptedAssetDownload* S() { return gScript.load(); }

  static std::string Summary(const ::RIRPrefStruct& p) {
    return "singleStream=" + std::to_string(p.singleStream) + " useGreyspurDownload=" +
           std::to_string(p.useGreyspurDownload) + " urlAlreadyEncoded=" + std::to_string(p.urlAlreadyEncoded) +
           " proxy=" + p.proxyUserName + ":" + p.proxyPassword + (p.filesToConsoleUser ? " filesToConsoleUser=1" : "");
  }

  static AssetDownloadHandle* Create() {
    ScriptedAssetDownload* s = S();
    if (s == nullptr) return nullptr;
    // Logged before the failure check, so the attempt is visible even when createFails is set. A
    // failed create leaves the count of live handles alone.
    s->record("create");
    if (s->createFails) return nullptr;
    std::lock_guard<std::mutex> guard(s->mutex_);
    ++s->live_;
    // Only the address matters: the package manager's handle type stays opaque here.
    return reinterpret_cast<AssetDownloadHandle*>(new int(s->live_));
  }
  static int32_t Initialize(AssetDownloadHandle*, const VEZInputStruct& input) {
    ScriptedAssetDownload* s = S();
    // record locks the same mutex, so it must run before the guard below; the other way round
    // would deadlock.
    s->record("initialize " + input.assetInfo.initiatorURL);
    std::lock_guard<std::mutex> guard(s->mutex_);
    s->lastAsset_ = input.assetInfo;
    s->preferences_.push_back(Summary(input.downloadPreference));
    // The asset and the preferences are kept even when the scripted result reports a failure.
    return s->initializeResult;
  }
  static int32_t Start(AssetDownloadHandle*) {
    ScriptedAssetDownload* s = S();
    s->record("start");
    // Runs without the mutex and on a copy of the asset, so the hook may call the script's
    // getters. It is called whatever startResult says.
    if (s->onStart) s->onStart(s->lastAsset());
    return s->startResult;
  }
  static const ScriptedAssetDownload::Step* Current(ScriptedAssetDownload* s, bool advance) {
    std::lock_guard<std::mutex> guard(s->mutex_);
    if (s->steps.empty()) return nullptr;
    // The last step repeats once the script runs out: with three steps, successive reads give
    // steps 0, 1, 2, 2 and so on, while next_ stops at 3. The returned pointer leads into the
    // vector, so the steps must not be changed while a download is being read.
    const size_t at = s->next_ < s->steps.size() ? s->next_ : s->steps.size() - 1;
    if (advance && s->next_ < s->steps.size()) ++s->next_;
    return &s->steps[at];
  }
  static void Progress(AssetDownloadHandle*, VEZProgressStruct& progress) {
    // Without any steps the caller's struct is left as it was.
    if (const auto* step = Current(S(), true)) progress = step->progress;
  }
  static void Error(AssetDownloadHandle*, VEZErrorStruct& error) {
    ScriptedAssetDownload* s = S();
    std::lock_guard<std::mutex> guard(s->mutex_);
    if (s->steps.empty()) return;
    // The error of the snapshot most recently handed out.
    const size_t at = s->next_ == 0 ? 0 : (s->next_ - 1 < s->steps.size() ? s->next_ - 1 : s->steps.size() - 1);
    // After two progress reads next_ is 2, so this is the error of step 1; before the first read
    // it is that of step 0.
    error = s->steps[at].error;
  }
  static void Preference(AssetDownloadHandle*, const ::RIRPrefStruct& preference) {
    ScriptedAssetDownload* s = S();
    s->record("preference");
    std::lock_guard<std::mutex> guard(s->mutex_);
    // Goes to the same list as the preferences given to Initialize, so the list shows the changes
    // in order.
    s->preferences_.push_back(Summary(preference));
  }
  static int32_t Resume(AssetDownloadHandle*) {
    // Does not touch the position in the script: the next progress read goes on with the following
    // step. A failure that is resumed is therefore written as Failed followed by Running or
    // Complete.
    S()->record("resume");
    return S()->resumeResult;
  }
  static int32_t Close(AssetDownloadHandle*) {
    S()->record("close");
    return S()->closeResult;
  }
  static void Destroy(AssetDownloadHandle* handle) {
    ScriptedAssetDownload* s = S();
    s->record("destroy");
    {
      std::lock_guard<std::mutex> guard(s->mutex_);
      --s->live_;
    }
    // Must be deleted as the int that Create allocated; the handle type is only a disguise for its
    // address.
    delete reinterpret_cast<int*>(handle);
  }
};

namespace {
// The entries are matched by position, so they must keep the member order of
// AssetDownloadFunctions. Start, Resume and Close share one signature, and swapping them would
// still compile.
const AssetDownloadFunctions kScripted = {
    &ScriptedAssetDownloadAccess::Create,   &ScriptedAssetDownloadAccess::Initialize,
    &ScriptedAssetDownloadAccess::Start,    &ScriptedAssetDownloadAccess::Progress,
    &ScriptedAssetDownloadAccess::Error,    &ScriptedAssetDownloadAccess::Preference,
    &ScriptedAssetDownloadAccess::Resume,   &ScriptedAssetDownloadAccess::Close,
    &ScriptedAssetDownloadAccess::Destroy,
};
}  // namespace

ScriptedAssetDownload::ScriptedAssetDownload() {
  // The script is set before the table goes in, and the destructor works in reverse, so the
  // installed functions find a script. The destructor leaves the pointer null, so use one script
  // at a time.
  gScript = this;
  previous_ = SetAssetDownloads(&kScripted);
}

ScriptedAssetDownload::~ScriptedAssetDownload() {
  SetAssetDownloads(previous_);
  gScript = nullptr;
}

ScriptedAssetDownload::Step ScriptedAssetDownload::Running(int32_t percent) {
  Step step;
  step.progress.percentage = percent;
  step.progress.vezState = RUNNING;
  return step;
}

ScriptedAssetDownload::Step ScriptedAssetDownload::Complete() {
  Step step;
  step.progress.percentage = 100;
  step.progress.vezState = COMPLETE;
  return step;
}

ScriptedAssetDownload::Step ScriptedAssetDownload::Failed(int32_t errorType, bool resumable, int32_t state) {
  Step step;
  step.progress.vezState = state;
  // The text is derived from the type: error type 5 gives "P:5". The percentage keeps its default.
  step.error = VEZErrorStruct(errorType, resumable, "P:" + std::to_string(errorType));
  return step;
}

std::vector<std::string> ScriptedAssetDownload::calls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_;
}

int ScriptedAssetDownload::liveHandles() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return live_;
}

VEZAssetInfo ScriptedAssetDownload::lastAsset() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lastAsset_;
}

std::vector<std::string> ScriptedAssetDownload::preferences() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return preferences_;
}

void ScriptedAssetDownload::record(const std::string& line) {
  // Locks by itself, so callers must not hold the mutex.
  std::lock_guard<std::mutex> guard(mutex_);
  calls_.push_back(line);
}

}  // namespace wftest
