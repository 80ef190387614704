#pragma once
// The browser that shows the pages, and the DevTools client that drives it over
// --remote-debugging-pipe: NUL-ended JSON messages, commands written to the browser's fd 3, answers
// and events read from its fd 4.
//
// A root process never runs the browser as root: the browser becomes its account (real, effective
// and saved ids, groups; a profile folder and home of that account) before it starts, and keeps
// its sandbox.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

namespace kivo::webview {

// The name the desktop knows the browser's windows by (X11 WM_CLASS: instance and class): every
// window of the browser is an application window of the installer's, not a browser window.
inline constexpr const char* kWindowInstanceName = "kivo-installer";
inline constexpr const char* kWindowClassName = "Kivo-installer";

struct BrowserOptions {
  std::string executable;   // KIVO_CHROMIUM, else /usr/bin/chromium
  bool headless = false;    // KIVO_WEBVIEW_HEADLESS=1
  std::string caFile;       // KIVO_CA_FILE: a CA the browser's private NSS database trusts
  // Whether the developer tools may open: only with the views' debug switch ("webview.debug" in
  // the maker's folder, folder kind 21).
  bool developerTools = false;
  std::chrono::milliseconds startTimeout{60000};
  // The longest a command may wait for room in the pipe: a browser that reads nothing for that long
  // is taken as gone.
  std::chrono::milliseconds writeTimeout{5000};
  static BrowserOptions FromEnvironment();
};

// Whether the views' debug switch is on: a file "webview.debug" in the maker's folder keeps the
// developer tools, their keys and the context menu.
bool WebViewDebugSwitchOn();

// The account a browser started by a root process runs as: never root itself. The console user,
// or "nobody" when the console user is root or there is none.
struct BrowserAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups (the primary group among them)
  std::string home;           // the account's home folder; empty when it is not the account's own
};

// The account for a browser of this process when it runs as root; nothing when neither the console
// user nor "nobody" is an unprivileged account (the browser then does not start). Exposed for tests.
std::optional<BrowserAccount> BrowserAccountForRoot();

// Whether the browser's sandbox can start for the account: it needs user namespaces, tried in a
// child that has become the account. Exposed for tests.
bool SandboxWorksFor(const BrowserAccount& account);

// The proxy arguments for the environment's https_proxy/http_proxy/no_proxy, credentials removed.
// Exposed for tests.
std::vector<std::string> ProxyArguments(const char* httpsProxy, const char* httpProxy,
                                        const char* noProxy);

// What ended a start of the browser or of the web view host, with the values its words name, so
// that the words can be given in a person's language (startFailure() gives them in the log's).
enum class StartFailureKind {
  None,
  RootWithoutAccount,  // as root, no unprivileged account to run the browser as
  NoDisplay,           // a window without DISPLAY or WAYLAND_DISPLAY
  ProfileFolder,       // the private profile folder could not be prepared
  NoProcess,           // no pipe or process could be made
  Missing,             // the program is not there (`program`)
  CannotRun,           // the program cannot be run: `error`, as `account` when one is named
  EndedWithStatus,     // the browser ended as it started, with status `number`
  EndedBySignal,       // ... by signal `number`
  ClosedPipe,          // it closed its pipe as it started
  NoAnswer,            // it did not answer within `number` seconds
  StoppedAnswering,    // it stopped answering as it started (the web view host)
  WindowClosed,        // its window was closed as it started: it ended as it does then (the web view host)
  PageServer,          // the page server could not start (the web view host)
  Cancelled,           // cancelStart cut the start short
};
struct StartFailure {
  StartFailureKind kind = StartFailureKind::None;
  std::string program;  // the browser's program
  std::string account;  // the account it would run as
  int error = 0;        // errno
  long number = 0;      // status, signal or seconds
};

class Browser {
 public:
  using EventHandler = std::function<void(const std::string& method, const Json::Value& params)>;

  explicit Browser(BrowserOptions options);
  ~Browser();  // ends the browser by its id and removes its private folders
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Starts the browser and waits until it answers over the pipe. When it does not, startFailure()
  // says why.
  bool start();
  // Cuts a start short, from any thread: a start under way stops waiting for the browser's answer,
  // ends the browser it started and fails (StartFailureKind::Cancelled), and every later start fails
  // at once. For a run that ends while its browser starts.
  void cancelStart();
  bool startCancelled() const { return startCancelled_.load() > 0; }
  // Why the last start failed, in words for a person (the program missing, no display, the browser
  // ended as it started, ...); empty after a start that succeeded.
  const std::string& startFailure() const { return failure_; }
  const StartFailure& startFailureFacts() const { return failureFacts_; }
  void stop();
  bool running() const;
  // Whether the browser ended on its own as it ends when its last window is closed (or it is told
  // to quit by its user): its pipe closed on its side, and its program ended with status 0 without
  // our asking. Once the pipe has closed, waits up to `wait` for the program to end; after stop(),
  // answers for the browser that stop() ended.
  bool endedOnItsOwn(std::chrono::milliseconds wait = kEndWait);
  static constexpr std::chrono::seconds kEndWait{10};
  // Asks the running browser (with windows, not headless) for a new application window showing
  // `address`: its program, started again on the same profile as the same account, hands the
  // request to it and ends. False when that program cannot run or does not end within
  // kHandOverWait. The address goes on a command line: never one with anything secret in it.
  bool openApplicationWindow(const std::string& address);
  static constexpr std::chrono::seconds kHandOverWait{20};
  pid_t pid() const { return pid_.load(); }
  const std::vector<std::string>& arguments() const { return argv_; }
  // The user the browser runs as (after start): ourselves, or, when we are root, its account.
  uid_t userId() const { return account_ ? account_->uid : geteuid(); }
  // Whether it runs with its sandbox (as root it always does unless the sandbox cannot start for
  // its account; it never runs as root).
  bool sandboxed() const { return sandboxed_; }

  // Sends a command and waits for its answer (never from an event handler: events arrive on the
  // reader thread). False on an error answer, a closed pipe or the time-out.
  bool call(const std::string& method, const Json::Value& params, Json::Value* result,
            const std::string& sessionId = "",
            std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  // The same, but given up (false) while `giveUp` counts above zero: then nothing is sent, and a
  // call already waiting stops waiting once wakeCalls() has it look again. For a thread whose own
  // work the answer may wait for (a page answers after its navigation, which may wait for a
  // decision of that thread).
  bool call(const std::string& method, const Json::Value& params, Json::Value* result, const std::string& sessionId,
            const std::atomic<int>& giveUp, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  void wakeCalls();
  // Sends a command without waiting for its answer; safe from an event handler.
  bool send(const std::string& method, const Json::Value& params, const std::string& sessionId = "");

  // Events of one session ("" for the browser itself); they run on the reader thread.
  void setEventHandler(const std::string& sessionId, EventHandler handler);
  void removeEventHandler(const std::string& sessionId);

 private:
  struct Pending {
    bool done = false;
    bool ok = false;
    Json::Value result;
  };
  enum class WriteResult { kWritten, kFailed, kTimedOut };
  static std::string frame(int id, const std::string& method, const Json::Value& params,
                           const std::string& sessionId);
  // Writes one message, waiting for room in the pipe up to options_.writeTimeout.
  bool writeMessage(const std::string& text);
  // The same with writeMutex_ held, waiting for room up to `bound`; on its time-out the browser is
  // taken as gone (the pipe closed, every waiting call failed).
  WriteResult writeLocked(const std::string& text, std::chrono::milliseconds bound);
  void readerLoop();
  void dispatch(const Json::Value& msg);
  void failAll();
  bool prepareHome();
  std::vector<std::string> childEnvironment() const;

  BrowserOptions options_;
  std::vector<std::string> argv_;
  std::atomic<pid_t> pid_{-1};  // read from other threads (tests, the host's watchers)
  int writeFd_ = -1;
  int readFd_ = -1;
  int lockFd_ = -1;
  std::string userDataDir_;
  std::string homeDir_;  // a private home in userDataDir_; empty: the environment's or the account's
  std::optional<BrowserAccount> account_;  // set when we are root
  bool sandboxed_ = true;
  std::string failure_;  // why the last start failed
  StartFailure failureFacts_;
  // How the browser ended, as stop() found it: the wait status, when it had ended by itself.
  bool endedByItself_ = false;
  int endStatus_ = 0;
  bool endedOnItsOwn_ = false;  // as endedOnItsOwn() found it when stop() ended it
  std::atomic<bool> hung_{false};  // a write found no room within its bound
  std::atomic<int> startCancelled_{0};  // cancelStart: the start's wait for the browser gives up
  std::thread reader_;
  std::mutex writeMutex_;
  std::mutex dispatchMutex_;  // held while an event handler runs
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int nextId_ = 1;
  bool closed_ = true;
  std::map<int, Pending*> pending_;
  std::map<std::string, EventHandler> handlers_;
};

}  // namespace kivo::webview
