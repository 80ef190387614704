/*
 * Carries out the front process's commands: handleMessage starts a worker thread for a command,
 * and the worker drives the install engine, a library loaded for the length of that command, and
 * sends the answer. A second product command is therefore refused while the engine is loaded,
 * whereas cancel and retry act on the engine that a running command holds. The engine reports
 * through one static callback, which wakes the waiting worker or sends progress and errors.
 * `run()` links to the front, waits for "quit", then stops and joins the workers. Where
 * libraryMutex and stateMutex are both held, libraryMutex is taken first.
 */
#include "workflow/WorkFlowHelper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <exception>
#include <utility>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "platform/TrustedFile.h"
#include "bootstrap/FWBSException.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/FWBSUtilsMac.h"
#include "bootstrap/LogSink.h"
#include "bootstrap/MessageGateway.h"

using KivoUtils::EventUtils;
using KivoUtils::FileUtils;

namespace {

constexpr const char* kComponent = "WorkFlowHelper";
constexpr FileUtils::PathType kDesktopCommonKind = 35;
constexpr const char* kEngineFolder = "FWBox";
constexpr const char* kEngineName = "FWIM.dylib";
constexpr const char* kAlreadyLoaded = "FWIM is already loaded.";

using StartWithModeFn = int32_t (*)(FWIMRequest*, int32_t);
using UserActionFn = int32_t (*)(FWIMRequest*);
using GetInformationFn = void (*)(FWIMRequest*, char**);
using EndWorkflowFn = int32_t (*)();
using SetLoggerFn = void (*)(LogSinkFn);

// The process's helper workflow, for the engine's callback, which carries no context.
std::atomic<WorkFlowHelper*> gCallbackTarget{nullptr};

#define HELPER_LOG(level, ...) gLogSinkFnPtr(level, gLogSubDomain, kComponent, "", "", __VA_ARGS__)

// The command's data document. Not XML: the failure's log line names the data's length only, since
// the data may carry credentials.
void ParseCommand(KivoUtils::XMLParser1& parser, const std::string& data, bool logFailure = true,
                  const char* format = "Failed to parse XML: %s.") {
  if (!parser.initWithXMLString(data)) {
    if (logFailure) {
      const std::string length = std::to_string(data.size()) + " bytes of data";
      HELPER_LOG(kivo::LOG_ERROR, format, length.c_str());
    }
    // CodeOf hands this code 1 to the error answer of the worker that catches the exception.
    throw FWBSException("The command data is not XML.", 1);
  }
}

// A query that fails gives "" just as an empty element does, so callers cannot tell the two apart.
// `key` goes into the query as it stands.
std::string Value(KivoUtils::XMLParser1& parser, const char* key) {
  std::string value;
  if (!parser.stringValueForXQuery(std::string("/messageData/") + key, value)) value.clear();
  return value;
}

// Markup of the first child of driverXMLData that is not a comment.
std::string DriverElement(KivoUtils::XMLParser1& parser) {
  std::string markup;
  KivoUtils::XMLParser1::ZBNode node = parser.getNodeForXQuery("/messageData/driverXMLData");
  if (node == nullptr || !parser.getNodeXMLString(node, markup)) markup.clear();
  return markup;
}

// The pointer is good only as long as `text` lives, so callers keep the string in a local until
// the engine is done with it. An empty value reaches the engine as null, not as "".
const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

// The events are created before gCallbackTarget is set, so an engine callback that finds this
// helper finds its events too. The process has one target: a helper built later takes the
// callbacks over from an earlier one.
WorkFlowHelper::WorkFlowHelper(ConfigXml* settings, int32_t mode, MessageGateway* gateway)
    : WorkFlowBase(gateway), settings(settings), mode(mode) {
  quitEvent = EventUtils::CreateEvnt();
  fwInstallEvent = EventUtils::CreateEvnt();
  fwCancelEvent = EventUtils::CreateEvnt();
  gCallbackTarget.store(this);
}

WorkFlowHelper::~WorkFlowHelper() {
  // The workflow thread and the workers use the events, the libraries and the callback target, so
  // they must end before those are taken down. If `run()` is still waiting on its own thread, this
  // call blocks until quitEvent is set.
  joinWorkflowThread();
  // Other vendors' programs still waited for (no run, or one that never linked) get the same bound.
  endOtherVendorWork(false);
  joinWorkers();
  WorkFlowHelper* self = this;
  // Clears the target only if it still names this helper; one that a later helper has set stays.
  gCallbackTarget.compare_exchange_strong(self, nullptr);
  EventUtils::DestroyEvent(quitEvent);
  EventUtils::DestroyEvent(fwInstallEvent);
  EventUtils::DestroyEvent(fwCancelEvent);
  std::lock_guard<std::mutex> lock(libraryMutex);
  if (fwimLibrary.isLoaded()) fwimLibrary.unloadLibrary();
  unloadPim();
}

// Null brings back the steady clock. The clock is kept by pointer and must outlive its use in
// endOtherVendorWork, which takes its time limits from it.
void WorkFlowHelper::setWaitClock(KivoUtils::WaitClock* clock) {
  waitClock = clock != nullptr ? clock : &KivoUtils::WaitClock::Steady();
}

void WorkFlowHelper::setTemporaryFolder(const std::string& folder) { temporaryFolderSetting = folder; }

WorkFlowHelper* WorkFlowHelper::callbackTarget() { return gCallbackTarget.load(); }

// ---- Run and dispatch ----

void WorkFlowHelper::run() {
  if (gateway == nullptr || !gateway->initIPC(false)) {
    if (quitRequested) {
      // Told to end (a signal) before the front linked: the wait for it ended at once.
      HELPER_LOG(kivo::LOG_INFO, "Asked to quit before the front process linked; the helper ends.");
      endRun();
      return;
    }
    // Here the link failed without a wish to quit, so the failure is answered as an error. No
    // endRun is needed for the workers: joinWorkers sets `stopping` itself.
    answerError("genericError", 1);
    HELPER_LOG(kivo::LOG_ERROR, "The link to the front process could not be made; the helper ends.");
    endOtherVendorWork(false);
    joinWorkers();
    return;
  }
  // The -1 sets no time limit; "quit" sets the event. If the wait itself fails, the run still goes
  // on to endRun and does not hang.
  const int waited = EventUtils::WaitforEvent(quitEvent, -1);
  if (waited == KivoUtils::kEventError) HELPER_LOG(kivo::LOG_ERROR, "WaitforEvent returned error = %d", waited);
  endRun();
}

// Ends the run in an order that matters: first no new workers, then the cancel of a running
// product command, then the bounded wait for other vendors' programs, and the join last. Joining
// before the cancel would block on a worker that waits for the engine to finish.
void WorkFlowHelper::endRun() {
  {
    std::lock_guard<std::mutex> lock(workersMutex);
    stopping = true;  // no command starts a worker any more
  }
  // A front that went away mid-install leaves nobody to wait for the engine: the install is
  // cancelled as "cancelFWProduct" would cancel it, so that its worker does not report it complete.
  bool cancel = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    // productCommandThread reads `ending` under this same mutex just before it raises
    // productWorkers. A product worker is thus either counted here and can be cancelled, or sees
    // `ending` and starts nothing.
    ending = true;
    if (productWorkers > 0 && !productStopped) {
      productStopped = true;
      cancel = true;
    }
  }
  bool cancelled = false;
  if (cancel) {
    try {
      cancelProductWorkflow();
      cancelled = true;
    } catch (...) {
      HELPER_LOG(kivo::LOG_WARN, "The running product workflow could not be cancelled at quit.");
    }
  }
  const bool stoppedInstaller = endOtherVendorWork(true);
  // One answer covers both cases, the cancelled product command and the stopped installer.
  if (cancelled || stoppedInstaller) answer("fwCancelComplete");
  joinWorkers();
}

// Gives the other vendors' workers a bounded time to end, then applies force in two steps, and
// returns true if an installer was told to stop. With one installer and one launched product and
// `releaseLaunches` set, the product's watch is released at once; the installer has
// kOtherVendorsQuitWait to end, then gets SIGTERM, and after a further kOtherVendorsStopWait gets
// SIGKILL. Products get no signal. The callers join the workers afterwards, so nothing waits here
// after the kill.
bool WorkFlowHelper::endOtherVendorWork(bool releaseLaunches) {
  std::unique_lock<std::mutex> lock(otherVendorMutex);
  if (releaseLaunches) {
    // A launched product belongs to the user, and nobody waits for its end any more.
    for (OtherVendorRun* run : otherVendorRuns) {
      if (run->install) continue;
      run->endedByRun = true;
      run->watch.release();
    }
  }
  // Counts workers, not listed runs, so a worker that has been started but has not reached
  // beginOtherVendorRun yet also holds up the wait.
  auto idle = [this] { return otherVendorWorkers == 0; };
  if (waitClock->waitFor(otherVendorChanged, lock, kOtherVendorsQuitWait, idle)) return false;
  otherVendorClosed = true;  // a worker that has not started its program yet starts nothing
  bool stopped = false;
  for (OtherVendorRun* run : otherVendorRuns) {
    run->endedByRun = true;
    if (run->install) {
      run->watch.requestSignal(SIGTERM);
      stopped = true;
    } else {
      run->watch.release();
    }
  }
  HELPER_LOG(kivo::LOG_WARN,
             "Other vendors' programs still run at the end: installers are stopped, products left running.");
  if (waitClock->waitFor(otherVendorChanged, lock, kOtherVendorsStopWait, idle)) return stopped;
  for (OtherVendorRun* run : otherVendorRuns) {
    if (run->install) run->watch.requestSignal(SIGKILL);
  }
  HELPER_LOG(kivo::LOG_WARN, "An installer of another vendor did not stop in time and was killed.");
  return stopped;
}

// Keeps the address of `run`, so the object must stay alive until endOtherVendorRun has taken it
// off the list. False means that the end of the run has closed the list: the caller must not start
// its program.
bool WorkFlowHelper::beginOtherVendorRun(OtherVendorRun& run) {
  std::lock_guard<std::mutex> lock(otherVendorMutex);
  if (otherVendorClosed) return false;
  otherVendorRuns.push_back(&run);
  return true;
}

// The count is lowered under the mutex and the waiter notified after it, so endOtherVendorWork
// cannot test the count, miss the change and sleep on.
void WorkFlowHelper::otherVendorWorkerEnded() {
  {
    std::lock_guard<std::mutex> lock(otherVendorMutex);
    --otherVendorWorkers;
  }
  otherVendorChanged.notify_all();
}

// Belongs to each run that beginOtherVendorRun accepted, before the run object goes away. Reading
// `endedByRun` under the lock that removes the entry makes the result final: endOtherVendorWork
// can no longer reach this run. True tells the worker that its program was stopped or let go by
// the end of the run.
bool WorkFlowHelper::endOtherVendorRun(OtherVendorRun& run) {
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(otherVendorMutex);
    for (auto it = otherVendorRuns.begin(); it != otherVendorRuns.end(); ++it) {
      if (*it == &run) {
        otherVendorRuns.erase(it);
        break;
      }
    }
    ended = run.endedByRun;
  }
  otherVendorChanged.notify_all();
  return ended;
}

bool WorkFlowHelper::isOtherVendorRunEnded(const OtherVendorRun& run) {
  std::lock_guard<std::mutex> lock(otherVendorMutex);
  return run.endedByRun;
}

// Takes the whole list out and joins without workersMutex, so that a command arriving meanwhile is
// refused at once and does not block on the joins. With `stopping` set nothing is added any more,
// so the next pass finds the list empty and returns. A worker must not call this: it would join
// itself.
void WorkFlowHelper::joinWorkers() {
  for (;;) {
    std::vector<Worker> ending;
    {
      std::lock_guard<std::mutex> lock(workersMutex);
      stopping = true;
      ending.swap(workers);
    }
    if (ending.empty()) return;
    for (auto& w : ending) {
      if (w.thread.joinable()) w.thread.join();
    }
  }
}

// Counts threads, not running commands: a worker whose body has returned stays in the list until
// the next startWorkerThread or joinWorkers joins it.
size_t WorkFlowHelper::workerThreadsHeld() {
  std::lock_guard<std::mutex> lock(workersMutex);
  return workers.size();
}

void WorkFlowHelper::handleMessage(const std::string& name, const std::string& data) {
  using G = WorkerGroup;
  if (name == "installZNB" || name == "downloadAndInstallZNB" || name == "uninstallZNB") {
    startWorker(G::DesktopManager, data, [this, name](std::string d) { desktopManagerThread(name, d); });
  } else if (name == "installFWProduct" || name == "uninstallFWProduct" || name == "installFWUpdate" ||
             name == "getAvailableUpdate" || name == "checkConflictingProcess") {
    // The number is taken on arrival because workers may get to run in another order. Say an
    // install gets 1, a cancel then records 1 in cancelledThrough, and an update gets 2: the
    // install finds itself stopped even if its worker starts late, while the update is not touched
    // by that cancel.
    uint64_t sequence = 0;
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      sequence = ++productCommandsReceived;
    }
    startWorker(G::Product, data, [this, name, sequence](std::string d) { productCommandThread(name, d, sequence); });
  } else if (name == "cancelFWProduct") {
    // The cancel stops the product commands received so far, never one received after it, whenever
    // its worker gets to run.
    uint64_t through = 0;
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      through = cancelledThrough = productCommandsReceived;
    }
    startWorker(G::Control, data, [this, through](std::string) { cancelFWProductThread(through); });
  } else if (name == "retryFWProduct") {
    startWorker(G::Control, data, [this](std::string d) { retryFWProductThread(d); });
  } else if (name == "launchFWProduct") {
    startWorker(G::Control, data, [this](std::string d) { launchFWProductThread(d); });
  } else if (name == "installThirdPartyProduct") {
    startWorker(G::OtherVendors, data, [this](std::string d) { installThirdPartyProductThread(d); });
  } else if (name == "launchThirdPartyProduct") {
    startWorker(G::OtherVendors, data, [this](std::string d) { launchThirdPartyProductThread(d); });
  } else if (name == "quit") {
    // Set before stopLinking, because `run()` reads it as soon as initIPC gives up, to tell a wish
    // to quit from a link that failed.
    quitRequested = true;
    // A helper still waiting for its front to link stops waiting.
    if (gateway != nullptr) gateway->stopLinking();
    EventUtils::SetEvnt(quitEvent);
  } else if (name == "launchSelfFromFWBox") {
    // Runs on the caller's thread, not in a worker.
    launchSelfFromFWBox(data);
  }
  // Any other name is not a command: no answer.
}

// Starts the worker for one command. If no thread can be had, the command is answered with its
// group's error so that the front is not left waiting; for the Control group, which holds cancel,
// retry and launch, that is "fwInstallError".
void WorkFlowHelper::startWorker(WorkerGroup group, const std::string& data,
                                 std::function<void(std::string)> body) {
  if (group != WorkerGroup::DesktopManager) {
    std::string folder;
    // The working folder belongs to the whole process, so changing it also affects workers that
    // already run. A failure is logged and the command goes on.
    if (FWBSUtilsMac::getCurrentAppDirectory(folder) && !folder.empty() && ::chdir(folder.c_str()) != 0) {
      HELPER_LOG(kivo::LOG_WARN, "The working folder could not be set.");
    }
  }
  currentCommandData = data;
  if (group == WorkerGroup::OtherVendors) {
    // The end of the run waits (bounded) for the group's workers from their start on.
    {
      std::lock_guard<std::mutex> lock(otherVendorMutex);
      ++otherVendorWorkers;
    }
    body = [this, inner = std::move(body)](std::string d) {
      inner(std::move(d));
      otherVendorWorkerEnded();
    };
  }
  // Each worker works on its own copy of the command data.
  const bool started = startWorkerThread(group, [body = std::move(body), data] { body(data); });
  if (started) return;
  // The wrapped body never ran, so the count is taken back here. Otherwise endOtherVendorWork
  // would use up its full waits on a worker that does not exist.
  if (group == WorkerGroup::OtherVendors) otherVendorWorkerEnded();
  switch (group) {
    case WorkerGroup::DesktopManager: answerError("znbInstallError", 1); break;
    case WorkerGroup::Product:
    case WorkerGroup::Control: answerError("fwInstallError", 1); break;
    case WorkerGroup::OtherVendors: answerError("thirdPartyInstallError", 1); break;
  }
}

// Returns false, with `body` not run, once the run is stopping, when kMaxLiveWorkers is reached or
// when the thread cannot be made. The limit is tested after the finished workers have been
// dropped, so those do not use up places.
bool WorkFlowHelper::startWorkerThread(WorkerGroup /*group*/, std::function<void()> body) {
  std::lock_guard<std::mutex> lock(workersMutex);
  if (stopping) return false;
  // Workers whose bodies have returned are joined now (their threads are ending or ended), so that
  // a long run of commands does not keep a thread's memory for each one.
  std::erase_if(workers, [](Worker& w) {
    if (!w.ended->load()) return false;
    w.thread.join();
    return true;
  });
  if (workers.size() >= kMaxLiveWorkers) {
    HELPER_LOG(kivo::LOG_ERROR, "Too many commands at once (%zu running); this one is refused.", workers.size());
    return false;
  }
  try {
    // Were the list to run out of memory after the thread was made, the still joinable std::thread
    // would be destroyed, and that ends the process.
    workers.reserve(workers.size() + 1);  // the thread, once made, always finds its place
    // Shared by the thread and the list entry, since entries change their place in the vector
    // while the thread keeps writing to the same flag.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // An exception that leaves a std::thread's function ends the process, so a body has to catch
    // its own.
    std::thread thread([body = std::move(body), ended] {
      body();
      ended->store(true);
    });
    workers.push_back(Worker{std::move(thread), std::move(ended)});
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void WorkFlowHelper::answer(const std::string& name, const std::string& data) {
  postMessage(MessageGateway::kTargetPeer, name, data);
}

// Sends the error as not resumable, without link or parameters. Errors that the engine itself
// reports take another way, through onEngineCallback, and can be resumable.
void WorkFlowHelper::answerError(const std::string& name, int32_t code) {
  std::string data;
  FWBSUtils::createErrorMessageData(data, code, false, "", "");
  answer(name, data);
}

bool WorkFlowHelper::isProductStopped() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return productStopped;
}

bool WorkFlowHelper::isRunEnding() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return ending;
}

// The action has a mutex of its own because onEngineCallback reads it. Cancel, retry and launch
// hold libraryMutex while they call the engine, so a callback made during such a call must get by
// without that mutex.
void WorkFlowHelper::setCurrentAction(const std::string& action) {
  std::lock_guard<std::mutex> lock(actionMutex);
  currentAction = action;
}

std::string WorkFlowHelper::getCurrentAction() {
  std::lock_guard<std::mutex> lock(actionMutex);
  return currentAction;
}

// ---- Workers ----

namespace {
// An FWBSException gives its own code, anything else 1: if the engine returned 7 and the caller
// threw that, the answer carries 7, while a std::bad_alloc gives 1. `failure` must not be null.
int32_t CodeOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const FWBSException& e) {
    return e.code;
  } catch (...) {
    return 1;
  }
}
}  // namespace

// Takes one product command from loading the engine to its answer. A failure is answered with
// `errorName`; a stopped command sends nothing, as the cancel answers; one whose error the engine
// has already reported sends nothing more; the rest send `answerName`. A name that matches none of
// the tests below is handled as the check for conflicting processes.
void WorkFlowHelper::productCommandThread(const std::string& command, const std::string& data, uint64_t sequence) {
  const bool uninstall = command == "uninstallFWProduct";
  const std::string errorName = command == "getAvailableUpdate" ? "fwCheckForUpdateError"
                                : uninstall                     ? "fwUninstallError"
                                                                : "fwInstallError";
  bool holds = false;  // this worker loaded the engine
  bool refused = false;
  // The engine reported an error for the workflow: that error was its answer, a completion would
  // tell the front process the product is installed.
  bool errorAnswered = false;
  std::string result, answerName;
  std::exception_ptr failure;
  try {
    {
      // libraryMutex is held for the load and again for the unload, but not while the engine
      // works: a cancel or a retry needs it to reach the running engine.
      std::lock_guard<std::mutex> lock(libraryMutex);
      loadFWIMLibrary(&refused);
      holds = true;
      std::lock_guard<std::mutex> state(stateMutex);
      if (ending) {
        // The run ended before this command could start: nothing runs and nobody waits for an answer.
        unloadEngine();
        return;
      }
      // A cancel that came after this command, before this worker got here, has stopped it already.
      productStopped = sequence <= cancelledThrough;
      runningSequence = sequence;
      ++productWorkers;
    }
    if (command == "installFWProduct") {
      runProductWorkflow("install", data);
      answerName = "fwInstallComplete";
      // Read only after the workflow has ended, since a retry that the engine accepts sets the
      // flag back to false in between.
      errorAnswered = engineErrorReported.load();
    } else if (command == "installFWUpdate") {
      runProductWorkflow("update", data);
      answerName = "fwInstallComplete";
      errorAnswered = engineErrorReported.load();
    } else if (uninstall) {
      runProductWorkflow("uninstall", data);
      answerName = "fwUninstallComplete";
      errorAnswered = engineErrorReported.load();
    } else if (command == "getAvailableUpdate") {
      bool available = false;
      checkForProductUpdate(data, available, result);
      answerName = available ? "updateIsAvailable" : "noUpdateAvailable";
      if (!available) result.clear();
    } else {
      bool running = false;
      checkConflictingProcesses(data, running, result);
      answerName = running ? "conflictingProcessRunning" : "conflictingProcessNotRunning";
      if (!running) result.clear();
    }
  } catch (...) {
    failure = std::current_exception();
  }

  bool stopped = false;
  {
    // The unload and the lowered count happen under both mutexes. cancelProductWorkflow keeps
    // libraryMutex from its look at productWorkers to its call into the engine, so the engine
    // cannot vanish between the two.
    std::lock_guard<std::mutex> lock(libraryMutex);
    if (holds) unloadEngine();
    std::lock_guard<std::mutex> state(stateMutex);
    if (holds) --productWorkers;
    // A refused load leaves the running command's state alone.
    if (failure && !refused) productStopped = true;
    stopped = productStopped;
    // Wakes a cancel that waits in cancelProductWorkflow; it then looks at productWorkers again.
    if (cancelsPending > 0) EventUtils::SetEvnt(fwCancelEvent);
  }
  if (failure) {
    answerError(errorName, CodeOf(failure));
  } else if (!stopped && !errorAnswered) {
    answer(answerName, result);
  }
  // Cancelled: the cancel worker answers.
}

// Answers "fwCancelComplete" also when there was nothing to cancel. `through` is the number of the
// last product command received before the cancel.
void WorkFlowHelper::cancelFWProductThread(uint64_t through) {
  bool ask = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    // A product command received after the cancel runs on: the cancel only answers. (One received
    // before it whose worker has not started yet finds itself stopped when it starts.)
    const bool laterCommandRuns = productWorkers > 0 && runningSequence > through;
    // With `through` at 3, a running command 3 is stopped and a running command 4 is left alone.
    // If the product is stopped already, the engine is not asked a second time.
    if (!productStopped && !laterCommandRuns) {
      productStopped = true;
      ask = true;
    }
  }
  try {
    // The answer goes out after cancelProductWorkflow returns, which it normally does once the
    // cancelled worker has unloaded the engine. A product command sent on that answer then finds
    // the engine free.
    if (ask) cancelProductWorkflow(through);
    answer("fwCancelComplete");
  } catch (...) {
    std::lock_guard<std::mutex> lock(stateMutex);
    productStopped = true;
  }
}

void WorkFlowHelper::retryFWProductThread(const std::string& data) {
  try {
    // Keeps the engine from being unloaded during the retry. The worker of the command being
    // retried does not hold this mutex while it waits for the engine to finish.
    std::lock_guard<std::mutex> lock(libraryMutex);
    retryProductWorkflow(data);
  } catch (...) {
    // A retry has no answer.
  }
}

// Unlike a product command, a launch keeps libraryMutex from load to unload and does not count in
// productWorkers. A cancel that arrives meanwhile waits for the mutex and is not passed to the
// launch.
void WorkFlowHelper::launchFWProductThread(const std::string& data) {
  bool holds = false;
  bool refused = false;
  try {
    std::lock_guard<std::mutex> lock(libraryMutex);
    loadFWIMLibrary(&refused);
    holds = true;
    launchProduct(data);
    unloadEngine();
    answer("fwLaunchComplete");
  } catch (...) {
    const int32_t code = CodeOf(std::current_exception());
    {
      std::lock_guard<std::mutex> lock(libraryMutex);
      // The first lock was released when the exception left the try block, so it is taken anew. If
      // the engine has been unloaded already, as when only the answer failed, unloadEngine does
      // nothing.
      if (holds) unloadEngine();
    }
    // A refused launch met an engine in use by another command, whose productStopped must stay as
    // it is; setting it would suppress that command's completion.
    if (!refused) {
      std::lock_guard<std::mutex> lock(stateMutex);
      productStopped = true;
    }
    answerError("fwLaunchError", code);
  }
}

// An uninstall answers "znbUninstallComplete" whether it succeeded or not, and a failure shows
// only in the log. An install answers either completion or "znbInstallError" with the failure's
// code.
void WorkFlowHelper::desktopManagerThread(const std::string& command, const std::string& data) {
  if (command == "uninstallZNB") {
    try {
      loadInstalledPimForUninstall();
      endZnbProcesses();
      uninstallZnbWithCleanerTools();
      unloadPim();
      HELPER_LOG(kivo::LOG_INFO, "Completed ZNB uninstall workflow");
    } catch (const FWBSException& e) {
      HELPER_LOG(kivo::LOG_INFO, "Error %d occurred in ZNB uninstall", e.code);
    } catch (...) {
      HELPER_LOG(kivo::LOG_INFO, "Unknown Error occurred in ZNB uninstall");
    }
    answer("znbUninstallComplete");
    return;
  }
  try {
    if (command == "installZNB") {
      loadZubroPIMLibrary();
      InstallThreadProc(data);
    } else {
      std::string applications;
      // Comes first because prepareNewestPimLibrary needs the applications document that it
      // fetches; the install then follows with the library prepared.
      downloadApplicationsXml(data, applications);
      prepareNewestPimLibrary(data, applications);
      installLatestZnb(data);
    }
    // After a failure the library stays loaded until the next load.
    unloadPim();
    answer("znbInstallComplete");
  } catch (...) {
    answerError("znbInstallError", CodeOf(std::current_exception()));
  }
}

void WorkFlowHelper::launchSelfFromFWBox(const std::string& data) {
  KivoUtils::XMLParser1 parser;
  if (!parser.initWithXMLString(data)) {
    HELPER_LOG(kivo::LOG_ERROR, "Failed to launch self from FWBox due to incorrect launch arguments.");
    answerError("launchSelfError", 1);
    return;
  }
  const std::string pipeName = Value(parser, "pipename");
  // Only the exact text "true" counts; a missing element or "True" gives false.
  const bool isNonNB = Value(parser, "isNonNB") == "true";
  const std::string sourceFolder = Value(parser, "sourceFolder");
  if (gateway != nullptr && gateway->launchSelf(true, sourceFolder, pipeName, isNonNB)) {
    answer("launchedSelfFromFWBoxSuccessful");
    return;
  }
  HELPER_LOG(kivo::LOG_ERROR, "Failed to launch self from FWBox.");
  answerError("launchSelfError", 1);
}

// ---- The engine ----

bool WorkFlowHelper::isTrustedLibraryFile(const std::string& path, std::string& reason) {
  const kivo::platform::TrustedFile file = kivo::platform::OpenTrustedFile(path);
  reason = file.reason();
  return file.ok();
}

// Gives null for a function that the engine lacks, so callers test the result before use. `F` must
// match the function's real signature, which the cast does not check, and the pointer is dead once
// the engine is unloaded.
template <typename F>
F WorkFlowHelper::resolve(const char* name) {
  return reinterpret_cast<F>(fwimLibrary.getMethodHandle(name));
}

// The caller holds libraryMutex. Calling it again after an unload does nothing.
void WorkFlowHelper::unloadEngine() {
  if (fwimLibrary.isLoaded()) fwimLibrary.unloadLibrary();
}

// The caller holds libraryMutex. `refused` becomes true only if the engine is already loaded, that
// is, another command is using it: the caller must then neither unload it nor change the product
// state. The other failures throw with `refused` false and leave no engine loaded.
void WorkFlowHelper::loadFWIMLibrary(bool* refused) {
  if (refused != nullptr) *refused = false;
  if (fwimLibrary.isLoaded()) {
    if (refused != nullptr) *refused = true;
    throw FWBSException(kAlreadyLoaded, kErrorEngineUnavailable);
  }
  std::string path;
  if (!FileUtils::GetDirectoryPath(kDesktopCommonKind, path)) {
    throw FWBSException("Failed to get current znb directory path.", 1);
  }
  path += std::string("/") + kEngineFolder + "/" + kEngineName;
  std::string reason;
  // Tested before the load, because loading a library already runs its initialisers.
  if (!isTrustedLibraryFile(path, reason)) {
    HELPER_LOG(kivo::LOG_ERROR, "The library at '%s' is refused: %s.", path.c_str(), reason.c_str());
    HELPER_LOG(kivo::LOG_ERROR, "Failed to load FWIM library at path: '%s'", path.c_str());
    throw FWBSException("", kErrorEngineUnavailable);
  }
  if (!fwimLibrary.loadLibraryWithPath(path)) {
    HELPER_LOG(kivo::LOG_ERROR, "Failed to load FWIM library at path: '%s'", path.c_str());
    throw FWBSException("", kErrorEngineUnavailable);
  }
  // These two are required at load time. The workflows themselves start through
  // nbim_startWorkflowWithMode, which each of them resolves and tests on its own.
  if (fwimLibrary.getMethodHandle("nbim_startWorkflow") == nullptr ||
      fwimLibrary.getMethodHandle("nbim_UserAction") == nullptr) {
    // If it stayed loaded, the next command would be refused as if another one were using the
    // engine.
    fwimLibrary.unloadLibrary();
    throw FWBSException("Failed to load startWorkflow/userAction function in fwim.", 1);
  }
}

// Runs one engine workflow: start it, hand over the action, wait for fwInstallEvent, end it. The
// engine must be loaded, and the caller must not hold libraryMutex, or neither cancel nor retry
// could get through during the wait. After a successful start, each of the ways out below calls
// endWorkflow.
void WorkFlowHelper::runProductWorkflow(const std::string& action, const std::string& commandData) {
  auto userAction = resolve<UserActionFn>("nbim_UserAction");
  auto startWithMode = resolve<StartWithModeFn>("nbim_startWorkflowWithMode");
  auto endWorkflow = resolve<EndWorkflowFn>("nbim_endWorkflow");
  if (userAction == nullptr || startWithMode == nullptr || endWorkflow == nullptr) {
    throw FWBSException("The install engine lacks a function.", 1);
  }
  // What the engine logs (why it refuses a folder, say) goes to the installer log as well.
  if (auto setLogger = resolve<SetLoggerFn>("fwimSetLoggerFnPtr")) setLogger(gLogSinkFnPtr);
  KivoUtils::XMLParser1 parser;
  ParseCommand(parser, commandData);
  // An install whose data has a non-empty dazMode also runs in update mode; its action stays
  // "install".
  const int32_t workflowMode =
      (!Value(parser, "dazMode").empty() || action == "update") ? kFWIMModeUpdate : kFWIMModeNormal;

  // A "finished" or an error left over from an earlier workflow must not end this one.
  EventUtils::ResetEvnt(fwInstallEvent);
  engineErrorReported = false;
  FWIMRequest request{};
  request.callback = &WorkFlowHelper::fwproductProgressCallbackProc;
  int32_t rc = startWithMode(&request, workflowMode);
  if (rc != 0) {
    HELPER_LOG(kivo::LOG_ERROR, "Failed to start workflow. Return error code: %d", rc);
    throw FWBSException("", rc);
  }
  // Cancelled before the engine was given the action: it is not given it (the cancel answers).
  // A cancel from here on reaches the engine's workflow, which keeps it for the action.
  if (isProductStopped()) {
    HELPER_LOG(kivo::LOG_INFO, "The %s was cancelled before it started.", action.c_str());
    endWorkflow();
    return;
  }
  // Set before userAction, since the engine may call back during that call and onEngineCallback
  // picks the error's name by the action. Set later, an early error of an uninstall would go out
  // under the name of whatever action came before.
  setCurrentAction(action);
  // For an install or an update the driver document is read as the element's text; for an
  // uninstall it is a child element, so its markup is taken.
  const std::string dataXml = (action == "install" || action == "update") ? Value(parser, "driverXMLData")
                                                                          : DriverElement(parser);
  const std::string location = Value(parser, "installLocation");
  const std::string language = Value(parser, "installLanguage");
  // The request holds bare pointers. The strings are locals of this method, so they last through
  // the wait and endWorkflow.
  request.dataXml = dataXml.c_str();
  request.installLocation = OrNull(location);
  request.installLanguage = OrNull(language);
  request.action = action.c_str();
  rc = userAction(&request);
  if (rc != 0) {
    HELPER_LOG(kivo::LOG_ERROR, "Failed to %s product. Return error code: %d", action.c_str(), rc);
    endWorkflow();
    throw FWBSException("", rc);
  }
  // A zero from userAction means that the engine took the action, not that it is done. An engine
  // error does not set this event, so the wait goes on after one, which leaves room for a retry;
  // only the "finished" report wakes it.
  const int waited = EventUtils::WaitforEvent(fwInstallEvent, -1);
  if (waited == KivoUtils::kEventError) {
    HELPER_LOG(kivo::LOG_ERROR, "WaitforEvent fwInstallEvent returned error = %d", waited);
  }
  rc = endWorkflow();
  if (rc != 0) HELPER_LOG(kivo::LOG_WARN, "Failed to end workflow. Return error code: %d", rc);
}

// Hands the engine "launchApp" and takes userAction's return value as the result; there is no wait
// for fwInstallEvent as in runProductWorkflow. The caller holds libraryMutex throughout.
void WorkFlowHelper::launchProduct(const std::string& commandData) {
  auto userAction = resolve<UserActionFn>("nbim_UserAction");
  auto startWithMode = resolve<StartWithModeFn>("nbim_startWorkflowWithMode");
  auto endWorkflow = resolve<EndWorkflowFn>("nbim_endWorkflow");
  if (userAction == nullptr || startWithMode == nullptr || endWorkflow == nullptr) {
    throw FWBSException("The install engine lacks a function.", 1);
  }
  FWIMRequest request{};
  request.callback = &WorkFlowHelper::fwproductProgressCallbackProc;
  int32_t rc = startWithMode(&request, kFWIMModeLaunch);
  if (rc != 0) {
    HELPER_LOG(kivo::LOG_ERROR, "Failed to start workflow. Return error code: %d", rc);
    throw FWBSException("", rc);
  }
  KivoUtils::XMLParser1 parser;
  try {
    ParseCommand(parser, commandData, true, "Failed to parse XML: %s");
  } catch (...) {
    // The data is parsed after the workflow was started, so a parse failure has to end the
    // workflow before it goes on to the caller.
    endWorkflow();
    throw;
  }
  const std::string dataXml = Value(parser, "driverXMLData");
  request.dataXml = dataXml.c_str();
  request.action = "launchApp";
  setCurrentAction("launchApp");
  rc = userAction(&request);
  if (rc != 0) {
    HELPER_LOG(kivo::LOG_ERROR, "Failed to launch product. Return error code: %d", rc);
    endWorkflow();
    throw FWBSException("", rc);
  }
  rc = endWorkflow();
  if (rc != 0) HELPER_LOG(kivo::LOG_WARN, "Failed to launch workflow. Return error code: %d", rc);
}

// Asks the engine to cancel and then waits until the cancelled command's worker has let go of it.
// Returns at once if no engine is loaded. The caller must hold neither libraryMutex nor
// stateMutex: both are taken here, and the worker needs them to finish.
void WorkFlowHelper::cancelProductWorkflow(uint64_t through) {
  {
    std::lock_guard<std::mutex> lock(libraryMutex);
    if (!fwimLibrary.isLoaded()) return;
    {
      std::lock_guard<std::mutex> state(stateMutex);
      if (productWorkers == 0) return;  // the engine belongs to a launch: nothing waits to cancel
      // The command to cancel has ended meanwhile and one received after the cancel holds the
      // engine now (it cannot change hands while the engine's slot is held here): it runs on.
      if (runningSequence > through) return;
      // Only the first pending cancel resets the event; a reset by a later one could wipe out the
      // wake-up meant for a cancel that already waits.
      if (cancelsPending++ == 0) EventUtils::ResetEvnt(fwCancelEvent);
    }
    auto userAction = resolve<UserActionFn>("nbim_UserAction");
    FWIMRequest request{};
    request.callback = &WorkFlowHelper::fwproductProgressCallbackProc;
    request.dataXml = "";
    request.action = "cancel";
    // An engine without the function counts as error 1. A cancel that fails is only logged, and
    // the wait below still lasts until the worker is done.
    const int32_t rc = userAction != nullptr ? userAction(&request) : 1;
    if (rc != 0) HELPER_LOG(kivo::LOG_WARN, "Failed to cancel fw workflow. Return error code: %d", rc);
  }
  // Waits only while the cancelled command's worker still holds the engine.
  for (;;) {
    {
      std::lock_guard<std::mutex> state(stateMutex);
      // Tested before each wait, since the worker may have finished already. With `through` at 3,
      // a runningSequence of 4 means that command 3 is over and another has taken the engine, so
      // this cancel is done too.
      if (productWorkers == 0 || runningSequence > through) {
        --cancelsPending;
        if (cancelsPending > 0) EventUtils::SetEvnt(fwCancelEvent);  // wake the next waiter
        return;
      }
    }
    const int waited = EventUtils::WaitforEvent(fwCancelEvent, -1);
    if (waited == KivoUtils::kEventError) {
      HELPER_LOG(kivo::LOG_ERROR, "WaitforEvent fwCancelEvent returned error = %d", waited);
      std::lock_guard<std::mutex> state(stateMutex);
      // The count is lowered here as well; left too high, it would keep the next cancel from
      // resetting the event.
      --cancelsPending;
      return;
    }
  }
}

// The caller holds libraryMutex. Without a loaded engine there is nothing to retry and the call
// does nothing; data that is not XML throws without a log line.
void WorkFlowHelper::retryProductWorkflow(const std::string& commandData) {
  if (!fwimLibrary.isLoaded()) return;
  KivoUtils::XMLParser1 parser;
  ParseCommand(parser, commandData, false);
  auto userAction = resolve<UserActionFn>("nbim_UserAction");
  const std::string dataXml = Value(parser, "driverXMLData");
  FWIMRequest request{};
  request.callback = &WorkFlowHelper::fwproductProgressCallbackProc;
  request.dataXml = dataXml.c_str();
  // currentAction is left as it was, so what the engine reports after the retry is still named
  // after the install or uninstall being retried.
  request.action = "retryv2";
  // A retry the engine takes resumes the workflow after its error: its "finished" is a completion
  // again. A refused retry leaves the error standing.
  const bool errorBefore = engineErrorReported.exchange(false);
  // The flag is cleared before this call because the engine may report a new error during it, and
  // clearing afterwards would lose that error.
  const int32_t rc = userAction != nullptr ? userAction(&request) : 1;
  if (rc != 0) {
    if (errorBefore) engineErrorReported = true;
    HELPER_LOG(kivo::LOG_WARN, "Failed to retry fw workflow. Return error code: %d", rc);
  }
}

// Asks whether updates are enabled, has the engine look for them, then fetches the result.
// `available` stays false both when updates are disabled and when none is found; if it is true,
// `updateData` holds the finished message.
void WorkFlowHelper::checkForProductUpdate(const std::string& commandData, bool& available,
                                           std::string& updateData) {
  available = false;
  auto userAction = resolve<UserActionFn>("nbim_UserAction");
  auto getInformation = resolve<GetInformationFn>("nbim_GetInformation");
  auto startWithMode = resolve<StartWithModeFn>("nbim_startWorkflowWithMode");
  auto endWorkflow = resolve<EndWorkflowFn>("nbim_endWorkflow");
  if (userAction == nullptr || getInformation == nullptr || startWithMode == nullptr || endWorkflow == nullptr) {
    throw FWBSException("The install engine lacks a function.", 1);
  }
  if (auto setLogger = resolve<SetLoggerFn>("fwimSetLoggerFnPtr")) setLogger(gLogSinkFnPtr);

  // A "finished" left from an earlier workflow would end the wait below before the check is done.
  EventUtils::ResetEvnt(fwInstallEvent);
  FWIMRequest request{};
  request.callback = &WorkFlowHelper::fwproductProgressCallbackProc;
  int32_t rc = startWithMode(&request, kFWIMModeUpdate);
  if (rc != 0) {
    HELPER_LOG(kivo::LOG_ERROR, "Failed to start workflow. Return error code: %d", rc);
    throw FWBSException("", rc);
  }
  KivoUtils::XMLParser1 parser;
  try {
    ParseCommand(parser, commandData);
  } catch (...) {
    endWorkflow();
    throw;
  }
  const std::string dataXml = DriverElement(parser);
  const std::string language = Value(parser, "installLanguage");
  request.dataXml = dataXml.c_str();
  request.installLanguage = OrNull(language);

  request.action = "isProductUpdateEnabled";
  setCurrentAction(request.action);
  char* enabled = nullptr;
  getInformation(&request, &enabled);
  // Only the exact answer "false" ends the check here; no answer or another text counts as
  // enabled.
  if (enabled != nullptr && std::string(enabled) == "false") {
    endWorkflow();
    return;
  }
  request.action = "checkForUpdate";
  setCurrentAction(request.action);
  rc = userAction(&request);
  if (rc != 0) {
    HELPER_LOG(kivo::LOG_ERROR, "Failed to %s product. Return error code: %d", "checkForUpdate", rc);
    endWorkflow();
    throw FWBSException("", rc);
  }
  const int waited = EventUtils::WaitforEvent(fwInstallEvent, -1);
  if (waited == KivoUtils::kEventError) {
    HELPER_LOG(kivo::LOG_ERROR, "WaitforEvent fwInstallEvent returned error = %d", waited);
  }
  // The wait also ends for a check that was cancelled; its result is not asked for, so `available`
  // stays false.
  if (!isProductStopped()) {
    request.action = "getAvailableUpdates";
    setCurrentAction(request.action);
    char* updates = nullptr;
    getInformation(&request, &updates);
    if (updates != nullptr && *updates != '\0') {
      FWBSUtils::createMessageData(updateData, "updateInfo", updates);
      available = true;
    }
  }
  rc = endWorkflow();
  if (rc != 0) HELPER_LOG(kivo::LOG_WARN, "Failed to end workflow. Return error code: %d", rc);
}

// Needs no wait for an event: the engine gives its answer directly from nbim_GetInformation. An
// empty or null answer means that no conflicting process runs.
void WorkFlowHelper::checkConflictingProcesses(const std::string& commandData, bool& running,
                                               std::string& information) {
  running = false;
  auto getInformation = resolve<GetInformationFn>("nbim_GetInformation");
  auto startWithMode = resolve<StartWithModeFn>("nbim_startWorkflowWithMode");
  auto endWorkflow = resolve<EndWorkflowFn>("nbim_endWorkflow");
  if (getInformation == nullptr || startWithMode == nullptr || endWorkflow == nullptr) {
    throw FWBSException("The install engine lacks a function.", 1);
  }
  if (auto setLogger = resolve<SetLoggerFn>("fwimSetLoggerFnPtr")) setLogger(gLogSinkFnPtr);
  FWIMRequest request{};
  request.callback = &WorkFlowHelper::fwproductProgressCallbackProc;
  int32_t rc = startWithMode(&request, kFWIMModeNormal);
  if (rc != 0) {
    HELPER_LOG(kivo::LOG_ERROR, "Failed to start workflow. Return error code: %d", rc);
    throw FWBSException("", rc);
  }
  KivoUtils::XMLParser1 parser;
  try {
    ParseCommand(parser, commandData);
  } catch (...) {
    endWorkflow();
    throw;
  }
  // The engine gets the whole command data, not an element of it. The parse above only makes sure
  // that it is XML.
  request.dataXml = commandData.c_str();
  request.action = "checkConflictingProcess";
  char* answerText = nullptr;
  getInformation(&request, &answerText);
  if (answerText != nullptr && *answerText != '\0') {
    running = true;
    // Copied before endWorkflow, so the result does not depend on how long the engine keeps its
    // text.
    information = answerText;
  }
  rc = endWorkflow();
  if (rc != 0) HELPER_LOG(kivo::LOG_WARN, "Failed to end workflow. Return error code: %d", rc);
}

int32_t WorkFlowHelper::fwproductProgressCallbackProc(FWIMCallbackData* data) {
  // The callback gets no context, so the helper is looked up here. Once the destructor has cleared
  // the target, a late report is dropped.
  WorkFlowHelper* helper = gCallbackTarget.load();
  if (helper != nullptr && data != nullptr) helper->onEngineCallback(*data);
  return 0;
}

// Turns one engine report into at most one message. "Finished" sends none and only wakes the
// waiting worker, which alone knows whether a completion is due; an error goes out under the name
// that fits the current action, so one during "uninstall" becomes "fwUninstallError"; other types
// go out as progress.
void WorkFlowHelper::onEngineCallback(const FWIMCallbackData& data) {
  const std::string action = getCurrentAction();
  const char* errorName = action == "getAvailableUpdates" ? "fwCheckForUpdateError"
                          : action == "uninstall"         ? "fwUninstallError"
                                                          : "fwInstallError";
  HELPER_LOG(kivo::LOG_TRACE,
             "WorkFlowHelper::fwproductProgressCallbackProc : Received progress : type : %d, error code : %d, "
             "progress : %f",
             data.type, data.errorCode, static_cast<double>(data.progress));
  if (data.type == kFWIMCallbackFinished) {
    EventUtils::SetEvnt(fwInstallEvent);
    return;
  }
  // A std::string must not be built from a null pointer, hence the test here and for the link and
  // parameters below.
  const std::string text = data.text ? data.text : "";
  if (data.type == kFWIMCallbackError) {
    const std::string link = data.moreInfoLink ? data.moreInfoLink : "";
    const std::string param = data.errorParamXML ? data.errorParamXML : "";
    HELPER_LOG(kivo::LOG_WARN,
               "WorkFlowHelper::updateProductProgressCallbackProc : Received ERROR : type : %d, error code : %d, "
               "suberror code : %s, progress : %f, errorParamXML : %s, isErrorResumable : %s, moreInfoLink : %s",
               data.type, data.errorCode, text.c_str(), static_cast<double>(data.progress), param.c_str(),
               data.isErrorResumable ? "true" : "false", link.c_str());
    std::string message;
    FWBSUtils::createErrorMessageData(message, data.errorCode, data.isErrorResumable, link, param);
    // Set before the answer is sent: the front may answer it with a retry, which clears the flag,
    // and setting it after that would hold back the completion of a retry that succeeds.
    engineErrorReported = true;
    answer(errorName, message);
    return;
  }
  // An update check sends no progress; its errors have been answered above.
  if (action == "checkForUpdate") return;
  std::string message;
  FWBSUtils::createProgressMessageData(message, text, data.progress);
  answer("fwInstallProgress", message);
}
