// kivo_download: downloads one URL into a folder with the download engine, shows its progress and
// ends with a non-zero exit status and the engine's error when the download fails.
//
//   kivo_download [options] URL FOLDER
//
// The file is named after the last segment of the URL's path, percent-decoded (never after its query,
// fragment or path parameters; platform UrlFileName.h): a segment that gives no usable name (empty, "." or
// "..", or holding "/" or a control character once decoded) is refused as wrong usage, and
// --name=NAME names the file instead. NAME is a file name in FOLDER, never a path: one that is ".",
// "..", or holds "/" or a control character is refused the same way. Whether from the URL or from
// --name, so is a name that is not UTF-8, one that holds a C1 or a Unicode bidirectional control (which
// shows "invoice<U+202E>txt.exe" as "invoiceexe.txt"), one that begins with "-" (other programs
// take it for an option), and one too long for the download's working files (NAME.qrmdownload, and
// with a state file NAME.qrmdownload.qrmd, written through a temporary copy
// NAME.qrmdownload.qrmd.XXXXXX) to stay within the 255 bytes a file name may have. A refused name
// prints its reason on one line, without the usage (DownloadText.h). A name that is already taken in
// FOLDER, by anything (a link is not followed), fails the download before anything is asked of the
// server and is kept. Every text the tool prints is escaped as the log escapes its lines; an address
// it shows keeps its scheme, host and path only (platform UrlForLog).
//
// The proxy comes from http_proxy / https_proxy / no_proxy. Proxy credentials are never taken from
// the command line: they come from KIVO_PROXY_USER and KIVO_PROXY_PASSWORD, or from a file whose
// first line is "user:password" (--proxy-credentials-file).
//
// Exit status: 0 downloaded; 1 the download failed (a later run with the same folder resumes it
// when the error says so: only a download in segments with its state file, stopped by the network,
// the server or a full disk, never by something a later run meets again: a name taken, something
// planted at a working name, credentials refused, a path that cannot be); 2 wrong usage: a missing
// or bad argument, an address that is not http or https, a host name that does not exist, a FOLDER
// that is a file, a URL whose path gives no file name, a name that is refused; 130 interrupted
// (the partial download is kept for a later run). A single stream is never resumed: one that fails
// before a byte of the file is written leaves no partial file.
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "../common/ToolArguments.h"
#include "download_engine/DownloadGlobalData.h"
#include "download_engine/HttpCommunicator.h"
#include "download_engine/QRMDFileManager.h"
#include "download_engine/RIRFileDownloadHandle.h"
#include "download_engine/RIRPreference.h"
#include "kivo_download/DownloadText.h"
#include "platform/LogRedaction.h"
#include "platform/UrlFileName.h"

namespace {

const char* kUsage =
    "usage: kivo_download [options] URL FOLDER\n"
    "  --name=NAME                    name of the file in FOLDER, no path (default: the URL's last path segment)\n"
    "  --segment-size=BYTES           size of one segment (65536 .. 4194304; default 2097152)\n"
    "  --threads=N                    download threads (1 .. 15, or 1 .. 50 with --adaptive-algorithm)\n"
    "  --adaptive                     start with half the threads and adapt their number to the speed\n"
    "  --adaptive-algorithm           the newer thread policy (more threads, three samples a second)\n"
    "  --single-stream                one request over the whole file (gzip accepted)\n"
    "  --reads-without-pause          read back to back and write each segment in one piece\n"
    "  --start=BYTES --length=BYTES   download only this part of the file\n"
    "  --header=NAME:VALUE            an extra request header (repeatable)\n"
    "  --no-retry-on-busy             HTTP 408, 429, 503 and 504 stop the download\n"
    "  --max-retry-after=SECONDS      largest Retry-After wait that is honoured (default 60)\n"
    "  --no-resume                    keep no state file\n"
    "  --ca-file=PATH                 certificate authorities that verify HTTPS servers (also KIVO_CA_FILE)\n"
    "  --proxy-credentials-file=PATH  first line \"user:password\" for the proxy\n"
    "  --quiet                        no progress display\n"
    "  -h, --help                     this text\n"
    "Exit status: 0 downloaded, 1 failed (resumable errors say so), 2 bad arguments, 130 interrupted.\n";

struct Outcome {
  std::mutex mutex;
  bool finished = false;
  bool ok = false;
  bool interrupted = false;
  ErrorStruct error;
  std::string path;
  // The thread that waits for the end, in sigwait(): the end reaches it as SIGUSR2.
  pthread_t waiter = pthread_self();
  // With `mutex` held.
  void finish() {
    finished = true;
    pthread_kill(waiter, SIGUSR2);
  }
};

class Client : public IRirIntercept {
 public:
  Client(Outcome& outcome, bool quiet) : outcome_(outcome), quiet_(quiet) {}

  int32_t execute(InterceptType type, const void* data, unsigned int size) override {
    switch (type) {
      case INTERCEPT_PROGRESS:
        if (size == sizeof(RIRProgressRecord)) showProgress(*static_cast<const RIRProgressRecord*>(data));
        break;
      case INTERCEPT_DOWNLOAD_COMPLETE: {
        std::lock_guard<std::mutex> lock(outcome_.mutex);
        outcome_.path.assign(static_cast<const char*>(data), size);
        outcome_.ok = true;
        outcome_.finish();
        break;
      }
      case INTERCEPT_ERROR: {
        std::lock_guard<std::mutex> lock(outcome_.mutex);
        if (size == sizeof(ErrorStruct)) outcome_.error = *static_cast<const ErrorStruct*>(data);
        outcome_.ok = false;
        outcome_.finish();
        break;
      }
      default:
        break;
    }
    return 0;
  }
  void setTotal(uint64_t total) { total_ = total; }

 private:
  void showProgress(const RIRProgressRecord& record) {
    if (quiet_) return;
    const auto now = std::chrono::steady_clock::now();
    if (record.state != 5 && now - lastShown_ < std::chrono::milliseconds(200)) return;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    const double mib = static_cast<double>(record.bytesWritten) / 1048576.0;
    const double rate = seconds > 0 ? mib / seconds : 0;
    if (total_ > 0) {
      std::fprintf(stderr, "\r%6.1f%%  %.1f of %.1f MiB  %.1f MiB/s   ",
                   100.0 * static_cast<double>(record.bytesWritten) / static_cast<double>(total_), mib,
                   static_cast<double>(total_) / 1048576.0, rate);
    } else {
      std::fprintf(stderr, "\r%.1f MiB  %.1f MiB/s   ", mib, rate);
    }
    if (!isatty(STDERR_FILENO)) std::fputc('\n', stderr);
    std::fflush(stderr);
    lastShown_ = now;
  }

  Outcome& outcome_;
  bool quiet_;
  uint64_t total_ = 0;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastShown_{};
};

// What makes `name` too long for the names of the download's working files, or an empty text: the
// partial file NAME.qrmdownload and, with a state file, the temporary copy it is written through,
// NAME.qrmdownload.qrmd.XXXXXX, all within the NAME_MAX bytes of a file name.
std::string NameLengthProblem(const std::string& name, bool stateFile) {
  const std::string longest = std::string(RIRPreference::kTemporarySuffix) +
                              (stateFile ? std::string(DownloadGlobalData::kStateFileSuffix) +
                                               QRMDFileManager::kTemporaryCopySuffix
                                         : std::string());
  if (name.size() + longest.size() <= NAME_MAX) return "";
  return "the file name is " + std::to_string(name.size()) + " bytes long: with \"" + longest +
         "\" the download's working file would pass the " + std::to_string(NAME_MAX) +
         " bytes a file name may have; name the file with --name=NAME of at most " +
         std::to_string(NAME_MAX - longest.size()) + " bytes";
}

bool ReadCredentials(const std::string& path, std::string& user, std::string& password) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  user = line.substr(0, colon);
  password = line.substr(colon + 1);
  return true;
}

// Removes the password of a URL's user information from the program's own argument list (its
// memory is what the process listing shows): "scheme://user:password@host/..." becomes
// "scheme://user@host/...", the freed bytes at the end are zero. Returns the URL as it was given.
std::string TakeUrlArgument(char* arg) {
  const std::string url = arg;
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t authorityStart = scheme + 3;
  const size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
  const size_t at = url.rfind('@', authorityEnd);
  if (at == std::string::npos || at < authorityStart) return url;
  const size_t colon = url.find(':', authorityStart);
  if (colon == std::string::npos || colon > at) return url;
  const std::string scrubbed = url.substr(0, colon) + url.substr(at);
  std::memset(arg, 0, url.size());
  std::memcpy(arg, scrubbed.data(), scrubbed.size());
  return url;
}

// A text as the program prints it: on one line, escaped as the log escapes its lines, so that a
// name, a path or a message from the server can neither start a line of its own nor act on a
// terminal.
std::string Shown(const std::string& text) { return kivo::platform::EscapeControlCharacters(text, true); }

int Usage(const std::string& problem) { return kivo_tools::UsageError("kivo_download", Shown(problem), kUsage); }

// A name that cannot be the file's: its reason alone, without the usage.
int NameRefused(const std::string& problem) { return kivo_tools::UsageError("kivo_download", Shown(problem)); }

}  // namespace

int main(int argc, char** argv) {
  // A file past the user's file-size limit (ulimit -f) fails its write with EFBIG, which the download
  // reports as its error, instead of ending the program without a word.
  signal(SIGXFSZ, SIG_IGN);
  RIRInputStruct input;
  input.resumeEnabled = true;
  bool quiet = false;
  std::string credentialsFile, caFile;
  std::string positional[2];
  int positionals = 0;
  for (int i = 1; i < argc; ++i) {
    // A URL's password leaves the argument list as soon as it is read.
    const std::string arg = argv[i][0] != '-' ? TakeUrlArgument(argv[i]) : std::string(argv[i]);
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const bool hasValue = eq != std::string::npos;
    const std::string value = hasValue ? arg.substr(eq + 1) : std::string();
    const std::string shown = name + " " + value;  // how a problem names the option and its value
    uint64_t n = 0;
    std::string problem;
    RIRPrefStruct& p = input.preferences;
    auto flag = [&](bool& target) {
      if (hasValue) problem = kivo_tools::TakesNoValue(name);
      target = true;
    };
    if (kivo_tools::IsHelp(arg)) {
      return kivo_tools::Help(kUsage);
    } else if (name == "--name" || name == "--ca-file" || name == "--proxy-credentials-file") {
      if (value.empty()) problem = kivo_tools::NeedsValue(name) + " (" + name + "=...)";
      (name == "--name" ? input.targetFileName : name == "--ca-file" ? caFile : credentialsFile) = value;
    } else if (name == "--segment-size") {
      problem = kivo_tools::NumberProblem(shown, value, 65536, 4194304, n);
      p.segmentSize = n;
    } else if (name == "--threads") {
      problem = kivo_tools::NumberProblem(shown, value, 1, 50, n);  // 15 without --adaptive-algorithm
      p.threadCount = n;
    } else if (name == "--start" || name == "--length") {
      problem = kivo_tools::NumberProblem(shown, value, 0, UINT64_MAX, n);
      (name == "--start" ? p.startAddress : p.bytesToDownload) = n;
    } else if (name == "--max-retry-after") {
      problem = kivo_tools::NumberProblem(shown, value, 0, 86400, n);
      p.maxRetryAfterSeconds = n;
    } else if (name == "--header") {
      const size_t colon = value.find(':');
      if (colon == std::string::npos || colon == 0) {
        problem = shown + " is not NAME:VALUE";
      } else {
        size_t start = colon + 1;
        while (start < value.size() && value[start] == ' ') ++start;
        p.customHttpHeaders[value.substr(0, colon)] = value.substr(start);
      }
    } else if (name == "--adaptive") {
      flag(input.adaptiveThreadControl);
    } else if (name == "--adaptive-algorithm") {
      flag(p.useAdaptiveAlgorithm);
    } else if (name == "--single-stream") {
      flag(p.singleStream);
    } else if (name == "--reads-without-pause") {
      flag(p.useGreyspurDownload);
    } else if (name == "--no-retry-on-busy") {
      flag(p.noRetryOnSpecificHttpErrors);
    } else if (name == "--no-resume") {
      bool noResume = false;
      flag(noResume);
      input.resumeEnabled = !noResume;
    } else if (name == "--quiet") {
      flag(quiet);
    } else if (!arg.empty() && arg[0] == '-') {
      problem = kivo_tools::UnknownOption(name);
    } else if (positionals < 2) {
      positional[positionals++] = arg;
    } else {
      problem = "too many arguments: " + kivo::platform::UrlForLog(arg) + " (one URL and one FOLDER)";
    }
    if (!problem.empty()) return Usage(problem);
  }
  if (input.preferences.threadCount > 15 && !input.preferences.useAdaptiveAlgorithm) {
    return Usage("--threads " + std::to_string(input.preferences.threadCount) +
                 " is out of range (1 .. 15; up to 50 with --adaptive-algorithm)");
  }
  if (positionals == 0) return Usage("URL and FOLDER are missing");
  if (positionals == 1) return Usage("FOLDER is missing");
  input.serverfullpath = positional[0];
  input.targetFolder = positional[1];
  // The address is shown without its query, parameters, fragment and user information.
  const std::string shownUrl = kivo::platform::UrlForLog(input.serverfullpath);
  if (const std::string problem = kivo_tools::UrlProblem(input.serverfullpath, shownUrl); !problem.empty()) {
    return Usage(problem);
  }
  // The name is refused before anything is asked of the server, not when the first working file
  // is made.
  if (input.targetFileName.empty()) {
    std::string problem;
    if (!kivo::platform::FileNameFromUrl(input.serverfullpath, input.targetFileName, problem)) {
      return NameRefused(problem + "; name the file with --name=NAME");
    }
    if (problem = kivo_download::NameProblem(input.targetFileName, kivo_download::NameSource::kUrl);
        !problem.empty()) {
      return NameRefused(problem);
    }
  } else if (const std::string problem =
                 kivo_download::NameProblem(input.targetFileName, kivo_download::NameSource::kOption);
             !problem.empty()) {
    return NameRefused(problem);
  }
  if (const std::string problem =
          NameLengthProblem(input.targetFileName, input.resumeEnabled && !input.preferences.singleStream);
      !problem.empty()) {
    return NameRefused(problem);
  }
  // A missing folder is made by the download; something else at its name is not a folder.
  struct stat st {};
  if (::stat(input.targetFolder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return Usage("FOLDER " + input.targetFolder + " is not a folder");
  }
  // A host name that does not exist is the argument's fault, not a download to resume later.
  if (const std::string problem = kivo_tools::HostProblem(input.serverfullpath); !problem.empty()) {
    std::fprintf(stderr, "kivo_download: %s\n", Shown(problem).c_str());
    return kivo_tools::kUsageStatus;
  }
  if (const char* user = std::getenv("KIVO_PROXY_USER")) input.preferences.proxyUserName = user;
  if (const char* password = std::getenv("KIVO_PROXY_PASSWORD")) input.preferences.proxyPassword = password;
  if (!credentialsFile.empty() &&
      !ReadCredentials(credentialsFile, input.preferences.proxyUserName, input.preferences.proxyPassword)) {
    std::fprintf(stderr, "kivo_download: cannot read \"user:password\" from the proxy credentials file\n");
    return 2;
  }
  if (!caFile.empty()) HttpCommunicator::setCertificateAuthorityFile(caFile);
  // A name that is taken in FOLDER (by a file, a folder or a link, which is not followed) is kept,
  // and nothing is asked of the server.
  struct stat there {};
  if (::lstat(kivo_download::TargetPath(input.targetFolder, input.targetFileName).c_str(), &there) == 0) {
    std::fprintf(stderr, "kivo_download: %s\n",
                 Shown(kivo_download::FailureText(kivo_download::NameTakenError(), input)).c_str());
    return 1;
  }

  // Interrupts stay blocked in every thread, so that the download is closed cleanly: this thread
  // takes them with sigwait(), as it takes the end of the download (SIGUSR2 from the engine's
  // callback). One that came while the download was set up is taken when the wait begins.
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  sigset_t signals = interrupts;
  sigaddset(&signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  Outcome outcome;

  Client client(outcome, quiet);
  RIRLibraryStruct* library = nullptr;
  RIRFileDownloadHandle* handle = nullptr;
  int status = 1;
  createRIRLibRef(library);
  if (createFileDownloader(library, handle) == RIR_SUCCESS) {
    for (auto kind : {IRirIntercept::INTERCEPT_PROGRESS, IRirIntercept::INTERCEPT_DOWNLOAD_COMPLETE,
                      IRirIntercept::INTERCEPT_ERROR})
      handle->registerIntercept(kind, &client);
    rir_status result = handle->initFileDownloader(input);
    if (result == RIR_SUCCESS && !input.preferences.singleStream) {
      // The size is asked for on a thread of its own: an interrupt meanwhile closes the download at
      // once, where the answer (or its time-out) may be minutes away.
      uint64_t size = 0;
      bool ranges = false;
      std::atomic<bool> sized{false};
      const pthread_t waiter = pthread_self();
      std::thread sizer([&] {
        if (handle->getFileSize(size, ranges) == RIR_SUCCESS) client.setTotal(size);
        sized.store(true);
        pthread_kill(waiter, SIGUSR2);
      });
      while (!sized.load()) {
        int sig = 0;
        if (sigwait(&signals, &sig) == 0 && sig != SIGUSR2) {
          outcome.interrupted = true;
          handle->closeDownloader();
          break;
        }
      }
      sizer.join();
      if (outcome.interrupted) result = RIR_FAILURE;
    }
    if (result == RIR_SUCCESS) result = handle->startDownload();
    if (result == RIR_SUCCESS) {
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(outcome.mutex);
          if (outcome.finished) break;
        }
        int sig = 0;
        if (sigwait(&signals, &sig) == 0 && sig != SIGUSR2) {
          std::lock_guard<std::mutex> lock(outcome.mutex);
          outcome.interrupted = true;
          outcome.finished = true;
          break;
        }
      }
    } else if (!outcome.interrupted) {
      handle->getLastError(outcome.error);
      // An interrupt while the download was set up.
      const timespec now{0, 0};
      const int sig = sigtimedwait(&interrupts, nullptr, &now);
      if (sig == SIGINT || sig == SIGTERM) outcome.interrupted = true;
    }
    if (!quiet) std::fputc('\n', stderr);
    if (outcome.interrupted) {
      // Interrupted before the download began (while its size was asked), nothing is on disk.
      struct stat partial {};
      const std::string path = input.targetFolder + "/" + input.targetFileName + RIRPreference::kTemporarySuffix;
      std::fprintf(stderr, ::lstat(path.c_str(), &partial) == 0 ? "kivo_download: interrupted; the partial download is kept\n"
                                                                 : "kivo_download: interrupted\n");
      status = 130;
    } else if (outcome.ok) {
      std::printf("%s\n", Shown(outcome.path).c_str());
      status = 0;
    } else {
      std::fprintf(stderr, "kivo_download: %s\n", Shown(kivo_download::FailureText(outcome.error, input)).c_str());
      status = 1;
    }
    // A single stream starts over at every run: one that failed before a byte was written leaves no
    // empty partial file behind. Once the download is closed, the engine removes only the files this
    // download made (and the folder when it made it and nothing else is in it).
    if (status == 1 && input.preferences.singleStream) {
      handle->closeDownloader();
      struct stat partial {};
      const std::string path = input.targetFolder + "/" + input.targetFileName + RIRPreference::kTemporarySuffix;
      if (::lstat(path.c_str(), &partial) == 0 && S_ISREG(partial.st_mode) && partial.st_size == 0)
        handle->manager()->deleteDownloadedFile();
    }
    closeFileDownloader(handle);
  } else {
    std::fprintf(stderr, "kivo_download: the download engine could not be started\n");
  }
  closeRIRLibRef(library);
  return status;
}
