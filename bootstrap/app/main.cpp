// The installer's entry point: the front process and the elevated helper copy both start here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "bootstrap/ApplicationContext.h"
#include "bootstrap/ExitCodeLine.h"
#include "bootstrap/FWBSException.h"
#include "bootstrap/LogSink.h"
#include "bootstrap/QuitSignalPipe.h"
#include "bootstrap/SilentFailureLine.h"
#include "package_manager/WorkflowSeam.h"
#include "platform/ProgramStart.h"
#include "signin_integration/UserProfileWrapper.h"

namespace {

// One exit-code line per process: the silent mediator may have written it before the exception.
void WriteExitCodeLine(int code) { writeExitCodeLineOnce(code); }

}  // namespace

int main(int argc, char** argv) {
  // Before the run makes anything (its log, a temporary copy, the page's folder, the browser), an
  // interrupt or termination request no longer ends the process where it stands: it is held until
  // the part of the run that ends it its own way takes it, or the start-up ends the run on it.
  kivo::QuitSignalPipe::holdSignals();
  // Process lists and lock messages show the installer's own name, also for a copy started from
  // the descriptor of its checked file (which a kernel may name after the descriptor's number).
  kivo::platform::NameProcessAfterExecutable();
  // What a run as root places (products, shared folders, the products database) is for every user
  // of the machine: readable by all and writable by root alone, whatever umask the caller had. A
  // run as the user keeps the caller's umask and only takes away writing by group and others.
  const mode_t callerUmask = ::umask(022);
  if (::geteuid() != 0) ::umask(callerUmask | 022);
  // The workflow's downloads go through the package manager.
  zubro::PackageDownloadManager::InstallPackageManagerAssetDownloads();
  // The workflow's user profile is the sign-in integration's wrapper.
  InstallUserProfileWrapper();
  // Nothing the process or its libraries write to standard error is seen.
  std::fflush(stderr);
  // Kept for this process only (the children get /dev/null, or the caller's as a relaunched copy).
  const int savedStderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  silent_failure::setCallerStandardError(savedStderr);
  if (std::freopen("/dev/null", "a", stderr) == nullptr) {
    // Standard error stays where it was; the run goes on.
  }

  int result = 0;
  try {
    bool relaunched = false;
    ApplicationContext* context = ApplicationContext::getInstance();
    if (!context->initialize(argc, argv, relaunched)) {
      ApplicationContext::destroyInstance();
      throw std::exception();
    }
    if (relaunched) {
      // The copy did the run (and wrote its exit-code line): its status is this process's.
      result = context->relaunchExitStatus;
    } else {
      context->run();
      context->cleanup();
      result = context->getExitCode();
    }
    ApplicationContext::destroyInstance();
  } catch (const FWBSException& e) {
    result = e.code != 0 ? e.code : 1;
    // The run ends here without its clean-up; its log still ends with the end banner.
    ApplicationContext::closeLogAfterFailure();
    WriteExitCodeLine(result);
  } catch (...) {
    gLogSinkFnPtr(kivo::LOG_ERROR, gLogSubDomain, "main", "", "", "Something bad occured.");
    ApplicationContext::closeLogAfterFailure();
    WriteExitCodeLine(1);
    result = 1;
  }

  std::fflush(stderr);
  if (savedStderr >= 0) {
    silent_failure::setCallerStandardError(-1);
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    // A failed silent run says why and where its log is: one line on the caller's standard error.
    silent_failure::writeLine(STDERR_FILENO, result);
  }
  return processExitStatus(result);
}
