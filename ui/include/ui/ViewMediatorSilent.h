#pragma once
// ViewMediatorSilent: the mediator of a silent run. It shows nothing and answers every screen of the
// workflow by itself, reports progress and the exit code on standard output:
//   construction  "\n"
//   progress      "\rProgress: <n>%" (no line break: each report overwrites the last on a terminal)
//   update check  "\rChecking for update...\n", "\rNo update is available\n", "\rUpdate is available\n"
//   "quit"        "\r"
//   destruction   "Exit Code: <code>" + ten blanks + "\n"
// each flushed. run copies the bundle's resources, prepares the mode's resources, tells the workflow
// "UILoaded", opens the shared folder's rights and waits for "quit". From the start of run to the
// mediator's end, an interrupt or termination request (SIGINT, SIGTERM) cancels the run as a failure
// (exit code 1) instead of ending the process: the workflow ends the run with "quit", and its
// clean-up is done as after any other cancel; once the run's outcome is decided (a finish or no-update
// screen, a failure, an error 130) or after "quit", the signal changes nothing. The words of
// each failure it answers are recorded for the line that main writes on standard error when the run
// has failed (bootstrap/SilentFailureLine.h). Before it tells the workflow "UILoaded", a run that
// installs checks the install folder its command line names (refuseUnsuitableInstallLocation).
//
// Answers are posted to the workflow (target 1) on the thread that delivered the message, before
// handleGatewayMessage returns, and with no lock of the mediator held: the workflow's handleMessage
// runs inside the post. The cancel of a signal is posted from the signal watch's thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "bootstrap/QuitSignalPipe.h"
#include "ui/ViewMediatorBase.h"

namespace kivo::platform {
class FileSystemProbe;
}

class ViewMediatorSilent : public ViewMediatorBase {
 public:
  // Exit codes the silent run decides itself.
  static constexpr int32_t kProxyRequiredExitCode = 124;
  static constexpr int32_t kNoNetworkExitCode = 118;
  static constexpr int32_t kConflictingProcessExitCode = 131;
  // An expired package: the package download's failure code (the error tables have none of its own).
  static constexpr int32_t kPackageExpiredExitCode = 113;
  static constexpr int32_t kGenericFailureExitCode = 1;
  // An install folder that the install-location rules refuse: the error tables' code of an invalid
  // install location.
  static constexpr int32_t kInvalidInstallLocationExitCode = 179;

  ViewMediatorSilent(MessageGateway* gateway, ConfigXml* config, int32_t mode, AnalyticsManager* analytics,
                     ESDMetaData* metaData);
  ~ViewMediatorSilent() override;

  void run() override;
  void handleGatewayMessage(const std::string& name, const std::string& data) override;

  // The file-system facts the install-location rules read (tests); the system's by default.
  void setFileSystemProbe(kivo::platform::FileSystemProbe* probe) { fileSystemProbe = probe; }

  // The exit code an error message's "/messageData/errorData/errorCode" gives: a decimal number in
  // the 32-bit range that is not 0, 130 -> 0, anything else (empty, not a number, 0) -> 1.
  static int32_t exitCodeForErrorCode(const std::string& errorCode);

 private:
  // A run that installs into the folder its command line names (--installDir) holds that folder to
  // the rules the install-location chooser holds a picked one to (InstallLocation.h): one they refuse
  // ends the run before anything is installed, with kInvalidInstallLocationExitCode and the chooser's
  // warning as the line's words. A folder that does not exist yet is made by the install inside one
  // that does, and is left to it. True when the run was refused.
  bool refuseUnsuitableInstallLocation();
  void handleError(const std::string& name, const std::string& data);
  // Records what the page would show for the failure, for the line a failed silent run writes on
  // standard error when it ends.
  void recordFailure(const std::string& name, const std::string& data);
  void printProgress(const std::string& data);
  static void writeOut(const char* text);
  // The signal watch of run: each SIGINT or SIGTERM becomes onQuitSignal on the watch's thread.
  void startSignalWatch();
  void stopSignalWatch();
  void onQuitSignal(int signal);

  // The exit code, unless "quit" came first; false (nothing changed) after "quit". The test and the
  // change are one step under stateMutex, so a message that raced with "quit" never changes the
  // run's result afterwards. It decides the run's outcome; a success (0) after an interrupt leaves
  // the interrupt's code.
  bool setExitCodeBeforeQuit(int32_t code);
  // A screen that ends the run in success (a finish screen, no update available): the outcome is
  // decided, under stateMutex.
  void decideOutcome();

  void* quitEvent;  // KivoUtils event, owned
  // Set by "quit" under stateMutex: the run's answers are over, and a later message (the link to the
  // helper breaking while both processes end) no longer changes the exit code.
  std::atomic<bool> quitReceived{false};
  // Set under stateMutex once the run's outcome is known: a finish screen or the no-update screen
  // came, or an answer set the exit code (an error 130's success included). An interrupt then leaves
  // the run as it is.
  std::atomic<bool> outcomeDecided{false};
  // Set under stateMutex by the interrupt that cancelled the run: a later error 130 does not make
  // the cancelled run a success.
  bool interrupted = false;
  std::mutex stateMutex;  // never held across a post
  kivo::platform::FileSystemProbe* fileSystemProbe = nullptr;  // not owned; null: the system's
  kivo::QuitSignalPipe quitSignals;
  std::thread signalWatch;
};
