#pragma once
// WorkFlowHelper: the helper process's workflow. It links the pipe to the front process, runs every
// command of the front process on a new thread of the command's worker group (desktop manager,
// product, control, other vendors) and answers over the pipe, until "quit".
//
// Product commands run through the product install engine "FWIM.dylib" (FWBox folder of the shared
// desktop component folder); the engine calls fwproductProgressCallbackProc on threads of its own.
// Desktop-manager commands run through the desktop manager's installer library "ZubroPIM.dylib",
// which calls pimProgressCallbackProc on threads of its own. Other vendors' installers run with the
// helper's rights and are judged by their exit code; their products are launched as the console user.
//
// The end of the run ("quit", or the gateway's quit after a broken link): no command starts any
// more; a running product command is cancelled as "cancelFWProduct" would cancel it (its worker
// sends no answer; the end answers "fwCancelComplete"); a launched product of another vendor is left
// running and no longer waited for; an installer of another vendor gets kOtherVendorsQuitWait to
// end, after which it is asked to stop (SIGTERM, then SIGKILL after kOtherVendorsStopWait; it then
// counts as cancelled and its worker sends no answer); then every worker is joined.
//
// Log component "WorkFlowHelper".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/EventUtils.h"
#include "KivoUtils/NativeLibrary.h"
#include "KivoUtils/ProcessUtils.h"
#include "KivoUtils/WaitClock.h"
#include "workflow/FWIMRecords.h"
#include "workflow/WorkFlowBase.h"
#include "workflow/ZnbApplication.h"
#include "workflow/ZubroPIMRecords.h"

class ConfigXml;
class MessageGateway;

class WorkFlowHelper : public WorkFlowBase {
 public:
  enum class WorkerGroup { DesktopManager, Product, Control, OtherVendors };

  // Error code of a command whose library is already held by another command or cannot be loaded.
  static constexpr int32_t kErrorEngineUnavailable = 501;
  // How long the end of the run waits for other vendors' programs, and then for an installer asked
  // to stop, on the wait clock.
  static constexpr std::chrono::seconds kOtherVendorsQuitWait{60};
  static constexpr std::chrono::seconds kOtherVendorsStopWait{10};
  // The largest installer of another vendor that root copies to run it: a larger file is refused
  // before anything of it is read or copied.
  static constexpr uint64_t kMaxOtherVendorInstallerBytes = uint64_t{4} << 30;
  // What root copies of the media of another vendor's installer, from which it runs the installer
  // (the files the installer may read relative to itself): the media's walk counts every entry
  // below the media's folder (files, folders, links and special files, in every level, whether
  // copied or not): media of kMaxOtherVendorFolderEntries entries are copied, one more is refused.
  // At most this many bytes of files to copy, and no folder more than kMaxOtherVendorFolderDepth
  // levels below the media's folder. Larger media are refused before anything of them is copied.
  static constexpr uint64_t kMaxOtherVendorFolderEntries = 10000;
  static constexpr uint64_t kMaxOtherVendorFolderBytes = uint64_t{8} << 30;
  static constexpr int kMaxOtherVendorFolderDepth = 32;
  // Root's folder of those private copies unless setOtherVendorCopyFolder says another (mode 0700,
  // made when missing), each copy a new folder of mode 0700 in it named after the helper's process,
  // removed after the run (or, when the helper was killed, by a later run). It is not below the
  // system root: a system root set for a sandbox may lie below /tmp, and nothing above a copy may be
  // a folder that others can write.
  static constexpr const char* kOtherVendorCopyFolder = "/var/cache/kivo";
  // The longest the desktop manager's downloads (the applications list, the newest installer
  // library) may run, on the wait clock: a server that sends a few bytes now and then never lets the
  // package manager fail, so the download is stopped at this limit and fails as a broken connection
  // (207). The end of the run stops it at the next poll.
  static constexpr std::chrono::minutes kDesktopManagerDownloadLimit{30};

  WorkFlowHelper(ConfigXml* settings, int32_t mode, MessageGateway* gateway);
  // Joins every worker still running; unloads the engine when still loaded.
  ~WorkFlowHelper() override;

  // Links the pipe, then serves until "quit" and joins the workers. Returns at once (after
  // "genericError" code 1) when the pipe cannot be linked: nothing could ever send "quit" then.
  void run() override;
  // One command from the front process (the pipe listener's thread).
  void handleMessage(const std::string& name, const std::string& data) override;

  // ---- Product install engine binding; each throws FWBSException with the failure's code ----
  // Loads the engine. 501 "FWIM is already loaded." when it is loaded (`refused` then true); 501
  // when it cannot be loaded or is not a file that only root or this process's user can change;
  // 1 when nbim_startWorkflow or nbim_UserAction is missing.
  void loadFWIMLibrary(bool* refused = nullptr);
  // "install", "uninstall" or "update" with the command data; returns after "finished". An error
  // the engine reports on the way is the command's answer: no completion follows it.
  void runProductWorkflow(const std::string& action, const std::string& commandData);
  void launchProduct(const std::string& commandData);
  // Asks a running product workflow to cancel and waits until its worker has ended; with `through`,
  // only the workflow of a product command received no later than the `through`th.
  void cancelProductWorkflow(uint64_t through = UINT64_MAX);
  void retryProductWorkflow(const std::string& commandData);
  void checkForProductUpdate(const std::string& commandData, bool& available, std::string& updateData);
  void checkConflictingProcesses(const std::string& commandData, bool& running, std::string& information);
  // The engine's callback: reaches the process's helper workflow; always 0.
  static int32_t fwproductProgressCallbackProc(FWIMCallbackData* data);

  // True when `path` is a trusted file (platform/TrustedFile.h: a regular file that belongs to root
  // or this process's user, no one else may write, in folders up to "/" of which the same holds or
  // that are sticky and belong to root). `reason` says what failed. The library loader checks the
  // same again and loads the checked descriptor; this check only gives the caller its log line.
  static bool isTrustedLibraryFile(const std::string& path, std::string& reason);

  bool isProductStopped();
  // True when the last command of another vendor failed or was stopped by the end of the run; such
  // commands keep this flag of their own and never touch the product commands' (isProductStopped).
  bool isOtherVendorStopped();

  // The clock of the bounded waits at the end of the run (the process's steady clock unless set);
  // tests install a faster one. Set before the first command.
  void setWaitClock(KivoUtils::WaitClock* clock);
  // The folder in which private folders for library copies and downloads are made: "/tmp" (folder
  // kind 18) unless set. Set before the first command.
  void setTemporaryFolder(const std::string& folder);
  // Root's folder of private copies of other vendors' installers' media: kOtherVendorCopyFolder
  // unless set (an absolute path; every folder above it must be root's alone). Set before the first
  // command.
  void setOtherVendorCopyFolder(const std::string& folder);

  // ---- Other vendors' installers ----
  // Whether an installer's end counts as success: never when a signal ended it; else when the list
  // is empty or one of its entries (a decimal text, taken to the eight bits a process can report)
  // equals the exit code.
  static bool isThirdPartyInstallSuccess(unsigned long exitCode, bool endedBySignal,
                                         const std::vector<std::string>& successExitCodes);

  // ---- Desktop manager's installer library; each throws FWBSException with the failure's code ----
  // The bundle's resources/<platform>/ZubroPIM.dylib, else the one below esdSourcePath; each must
  // be signed by the maker (72), the fallback must load (1).
  void loadZubroPIMLibrary();
  // Install from the bundle (mode 1).
  void InstallThreadProc(const std::string& commandData);
  // Install of the latest version (mode 0) with the application description of the last list.
  void installLatestZnb(const std::string& commandData);
  // The installed library, copied into a fresh private folder below /tmp and loaded from there.
  void loadInstalledPimForUninstall();
  // Ends every process whose executable lies below the shared desktop component folder, then below
  // the older application manager's folder.
  void endZnbProcesses();
  void uninstallZnbWithCleanerTools();
  // The library's callback: reaches the process's helper workflow.
  static int32_t pimProgressCallbackProc(ZubroPIMCallbackData* data);

  // ---- The desktop manager's download ----
  // The applications list, fetched through the package manager into a fresh folder below /tmp.
  void downloadApplicationsXml(const std::string& commandData, std::string& applicationsXml);
  // Parses the list into znbApplication and loads the newest installer library.
  void prepareNewestPimLibrary(const std::string& commandData, const std::string& applicationsXml);
  static int32_t errorCodeForVEZError(int32_t type);
  const ZnbApplication& getZnbApplication() const { return znbApplication; }

  // Workers whose bodies run at once at most; a command beyond them is answered as one whose
  // thread could not be started.
  static constexpr size_t kMaxLiveWorkers = 64;
  // Worker threads started and not yet joined.
  size_t workerThreadsHeld();

  // Creates "<parent>/<fresh GUID>" exclusively, mode 0700, and checks that it is a folder of this
  // process's user; the path is returned, or empty on failure.
  static std::string createPrivateFolder(const std::string& parent);
  // Removes a folder made by createPrivateFolder with everything below it; links are removed, never
  // followed.
  static void removePrivateFolder(const std::string& folder);

 protected:
  // Starts `body` on a new thread of the group; false when no thread can be started, also when
  // kMaxLiveWorkers are running (the peer's commands never make threads without a bound). Workers
  // that have ended are joined first. Tests override it to refuse.
  virtual bool startWorkerThread(WorkerGroup group, std::function<void()> body);

 private:
  void startWorker(WorkerGroup group, const std::string& data, std::function<void(std::string)> body);
  void answer(const std::string& name, const std::string& data = "");
  void answerError(const std::string& name, int32_t code);
  void joinWorkers();
  void setCurrentAction(const std::string& action);
  std::string getCurrentAction();
  void unloadEngine();
  template <typename F>
  F resolve(const char* name);

  // Worker bodies.
  // `sequence`: the command's place among the product commands received (see cancelledThrough).
  void productCommandThread(const std::string& command, const std::string& data, uint64_t sequence);
  // `through`: the product commands received when the cancel came (see cancelledThrough).
  void cancelFWProductThread(uint64_t through);
  void retryFWProductThread(const std::string& data);
  void launchFWProductThread(const std::string& data);
  void desktopManagerThread(const std::string& command, const std::string& data);
  void installThirdPartyProductThread(const std::string& data);
  void launchThirdPartyProductThread(const std::string& data);
  void setOtherVendorStopped(bool stopped);
  // True once the end of the run has begun ("quit", or the gateway's quit after a broken link).
  bool isRunEnding();
  // The end of the run (see the top of this file).
  void endRun();
  // Waits for other vendors' programs up to the limit, then stops installers and releases launched
  // products (with `releaseLaunches`, launched products at once); true when an installer was stopped.
  bool endOtherVendorWork(bool releaseLaunches);
  struct OtherVendorRun {
    bool install = false;
    KivoUtils::ProcessWatch watch;
    bool endedByRun = false;  // the end of the run stopped or released the program
  };
  // Registers a program about to start; false (start nothing, answer nothing) once the end of the
  // run has stopped waiting for other vendors' programs.
  bool beginOtherVendorRun(OtherVendorRun& run);
  void otherVendorWorkerEnded();
  // Unregisters it; true when the end of the run stopped or released it.
  bool endOtherVendorRun(OtherVendorRun& run);
  // True once the end of the run has stopped or released it (it may still be registered).
  bool isOtherVendorRunEnded(const OtherVendorRun& run);
  std::string temporaryFolder() const;
  // The desktop manager's installer library loaded from the copy in `copyFolder` (a private folder,
  // removed when the library is unloaded, or at once when the load fails).
  void loadPimFrom(const std::string& path, const std::string& copyFolder);
  void unloadPim();
  // Marks the other vendor's command stopped and answers the error, not resumable (with
  // `detail`, when not empty, as its errorDetail).
  void failThirdParty(const std::string& answerName, int32_t code, const std::string& detail = "");
  std::string otherVendorCopyFolder() const;
  void launchSelfFromFWBox(const std::string& data);

  void onEngineCallback(const FWIMCallbackData& data);
  void onPimCallback(const ZubroPIMCallbackData& data);
  void sendZnbProgress(double progress);
  void* pimFunction(const char* name);
  static WorkFlowHelper* callbackTarget();

  KivoUtils::Kivo_Event_t quitEvent = nullptr;
  std::atomic<bool> quitRequested{false};  // "quit" came (from the front, or a signal's)
  KivoUtils::Kivo_Event_t fwInstallEvent = nullptr;
  KivoUtils::Kivo_Event_t fwCancelEvent = nullptr;
  std::atomic<int32_t> lastZnbProgress{-1};
  // The engine reported an error during the running product workflow (cleared when a workflow
  // starts and by a retry the engine takes): the workflow then answers its error only.
  std::atomic<bool> engineErrorReported{false};
  KivoUtils::NativeLibrary fwimLibrary;
  KivoUtils::NativeLibrary pimLibrary;
  std::string pimCopyFolder;  // the private folder of the loaded copy of pimLibrary
  ZnbApplication znbApplication;
  std::string currentCommandData;
  ConfigXml* settings;
  int32_t mode;

  // Guards the engine's slot: its load, unload, and the control workers' calls into it.
  std::mutex libraryMutex;
  // Guards productStopped, otherVendorStopped, the count of product workers that hold the engine,
  // pending cancels and the end of the run.
  std::mutex stateMutex;
  // Set by a cancel or a failed product command; only product and control commands write it.
  bool productStopped = false;
  // Set by a failed or stopped command of another vendor, cleared when one starts.
  bool otherVendorStopped = false;
  bool ending = false;
  int productWorkers = 0;
  int cancelsPending = 0;
  // Product commands received so far, and how many of them a cancel received after them stops: the
  // listener counts both in the order the messages came, so a cancel that comes just after a command
  // stops it even when its worker starts later than the cancel's.
  uint64_t productCommandsReceived = 0;
  uint64_t cancelledThrough = 0;
  // The place of the product command whose worker holds the engine (while productWorkers > 0).
  uint64_t runningSequence = 0;

  std::mutex actionMutex;
  std::string currentAction;

  // A worker's thread, and whether its body has returned (its thread is then joined at once).
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex workersMutex;
  std::vector<Worker> workers;
  bool stopping = false;

  // Other vendors' programs being waited for.
  std::mutex otherVendorMutex;
  std::condition_variable otherVendorChanged;
  std::vector<OtherVendorRun*> otherVendorRuns;
  int otherVendorWorkers = 0;  // started and not yet ended
  bool otherVendorClosed = false;

  KivoUtils::WaitClock* waitClock = &KivoUtils::WaitClock::Steady();
  std::string temporaryFolderSetting;
  std::string otherVendorCopyFolderSetting;
};
