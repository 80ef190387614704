// HTMLViewTester.dylib: walks the installer's page. The page mediator loads it from its tester folder,
// calls initializeTester with the process's arguments and registerHTMLView for every view it makes
// ("main", "tyx", "tyxType3"); a null view tells that the view is going away.
//
// The walk file (KIVO_HTMLVIEW_TESTER_SCRIPT) holds one step a line; blank lines and lines starting
// with '#' are skipped:
//   wait SCREEN [SECONDS]   until the main view shows SCREEN (its data-visible-screen; 60 s default)
//   view NAME               the following steps but "wait" act in the view registered as NAME
//                           ("main" at the start; "tyx" is the sign-in view)
//   waitfor ID [SECONDS]    until the view has an element with that id (60 s default)
//   click ID                clicks the element with that id
//   type ID TEXT            sets the field's value to TEXT (the rest of the line) and signals input
//   screenshot FILE         writes a PNG of the view to FILE, a new file
//   waitselector CSS [SECONDS]  until a shown element matches the CSS selector (no blanks; 60 s default)
//   record ID               writes "record ID: TEXT" to the result: the element's value (a field, a
//                           list or a progress bar), its srcdoc (a frame) or its text; "(hidden)" when
//                           it or a parent is hidden, "(missing)" when there is none
// The walk runs on a thread of its own once the main view is registered. With KIVO_HTMLVIEW_TESTER_RESULT
// set, each registration and each step is written to that new file: "register NAME", "ok STEP",
// "failed STEP", the lines of "record", and "done" or "stopped" at the end.
#include <fcntl.h>
#include <json/value.h>
#include <json/writer.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "webview/HtmlView.h"

namespace {

using KivoUtils::UIUtils::HtmlView;

constexpr auto kDefaultWait = std::chrono::seconds(60);

struct Tester {
  std::mutex mutex;             // guards the views, stopping and the result file
  std::condition_variable cv;
  std::map<std::string, HtmlView*> views;  // registered views by name
  std::string current = "main";            // the view of click, type, waitfor and screenshot
  bool stopping = false;
  bool busy = false;            // the walk is using a view
  int resultFd = -1;
  std::vector<std::string> steps;
  std::thread walk;
  bool started = false;
};

Tester& State() {
  static Tester* tester = new Tester();  // outlives every caller: the library is never unloaded
  return *tester;
}

void Record(Tester& t, const std::string& line) {
  if (t.resultFd < 0) return;
  const std::string text = line + "\n";
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(t.resultFd, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string Quoted(const std::string& text) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  w["emitUTF8"] = true;
  return Json::writeString(w, Json::Value(text));
}

// The registered view of that name, marked as in use; null once it is gone or the run stops.
HtmlView* Use(Tester& t, const std::string& name) {
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.views.find(name);
  if (t.stopping || it == t.views.end() || it->second == nullptr) return nullptr;
  t.busy = true;
  return it->second;
}

// Runs `script` in a view while it is registered; false once it is gone or the run stops.
bool Run(Tester& t, const std::string& name, const std::string& script, std::string* out) {
  HtmlView* view = Use(t, name);
  if (view == nullptr) return false;
  std::string result;
  const bool ok = view->executeScript(script, 0, &result);
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    t.busy = false;
  }
  t.cv.notify_all();
  if (out != nullptr) *out = result;
  return ok;
}

bool Screenshot(Tester& t, const std::string& file) {
  HtmlView* view = Use(t, t.current);
  if (view == nullptr) return false;
  const bool ok = view->captureScreenshot(file);
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    t.busy = false;
  }
  t.cv.notify_all();
  return ok;
}

// Until `script` gives `expected` in the view; false at the deadline or when the run stops.
bool WaitFor(Tester& t, const std::string& name, const std::string& script, const std::string& expected,
             std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string shown;
    if (Run(t, name, script, &shown) && shown == expected) return true;
    std::unique_lock<std::mutex> lock(t.mutex);
    if (t.stopping) return false;
    t.cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  return false;
}

bool RunStep(Tester& t, const std::string& line) {
  std::istringstream in(line);
  std::string verb, arg;
  in >> verb >> arg;
  if (verb == "wait" || verb == "waitfor") {
    int seconds = 0;
    std::chrono::seconds limit = kDefaultWait;
    if (in >> seconds && seconds > 0) limit = std::chrono::seconds(seconds);
    if (arg.empty()) return false;
    if (verb == "wait") {
      return WaitFor(t, "main", "document.body ? (document.body.getAttribute('data-visible-screen') || '') : ''",
                     arg, limit);
    }
    return WaitFor(t, t.current, "document.getElementById(" + Quoted(arg) + ") ? 'found' : ''", "found", limit);
  }
  if (verb == "waitselector") {
    int seconds = 0;
    std::chrono::seconds limit = kDefaultWait;
    if (in >> seconds && seconds > 0) limit = std::chrono::seconds(seconds);
    if (arg.empty()) return false;
    return WaitFor(t, t.current,
                   "(function(){var e;try{e=document.querySelector(" + Quoted(arg) + ");}catch(x){return '';}"
                   "for(var p=e;p;p=p.parentElement){if(p.hidden)return '';}return e?'found':'';})()",
                   "found", limit);
  }
  if (verb == "record") {
    std::string value;
    if (arg.empty() ||
        !Run(t, t.current,
             "(function(){var e=document.getElementById(" + Quoted(arg) + ");if(!e)return '(missing)';"
             "for(var p=e;p;p=p.parentElement){if(p.hidden)return '(hidden)';}"
             "if(e.tagName==='IFRAME')return e.srcdoc;"
             "if(e.tagName==='INPUT'||e.tagName==='SELECT'||e.tagName==='PROGRESS')return String(e.value);"
             "return e.textContent.replace(/\\s+/g,' ').trim();})()",
             &value)) {
      return false;
    }
    for (char& c : value) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    std::lock_guard<std::mutex> lock(t.mutex);
    Record(t, "record " + arg + ": " + value);
    return true;
  }
  if (verb == "view") {
    if (arg.empty()) return false;
    std::lock_guard<std::mutex> lock(t.mutex);
    t.current = arg;
    return true;
  }
  if (verb == "click") {
    std::string result;
    return !arg.empty() &&
           Run(t, t.current, "(function(){var e=document.getElementById(" + Quoted(arg) + ");if(!e)return 'missing';"
                  "e.click();return 'ok';})()", &result) &&
           result == "ok";
  }
  if (verb == "type") {
    std::string text;
    std::getline(in, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    std::string result;
    return !arg.empty() &&
           Run(t, t.current, "(function(){var e=document.getElementById(" + Quoted(arg) + ");if(!e)return 'missing';"
                  "e.value=" + Quoted(text) + ";e.dispatchEvent(new Event('input',{bubbles:true}));"
                  "return 'ok';})()", &result) &&
           result == "ok";
  }
  if (verb == "screenshot") {
    std::string file;
    std::getline(in, file);
    file = arg + file;
    return !file.empty() && Screenshot(t, file);
  }
  return false;
}

void Walk(Tester* t) {
  for (const std::string& step : t->steps) {
    const bool ok = RunStep(*t, step);
    std::lock_guard<std::mutex> lock(t->mutex);
    Record(*t, (ok ? "ok " : "failed ") + step);
    if (!ok) {
      Record(*t, "stopped");
      return;
    }
  }
  std::lock_guard<std::mutex> lock(t->mutex);
  Record(*t, "done");
}

std::vector<std::string> ReadWalk(const char* path) {
  std::vector<std::string> steps;
  if (path == nullptr || *path == '\0') return steps;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || line[start] == '#') continue;
    steps.push_back(line.substr(start));
  }
  return steps;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void initializeTester(int /*argc*/, char** /*argv*/) {
  Tester& t = State();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.started) return;
  t.started = true;
  const char* result = std::getenv("KIVO_HTMLVIEW_TESTER_RESULT");
  if (result != nullptr && *result != '\0') {
    t.resultFd = ::open(result, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600);
  }
  t.steps = ReadWalk(std::getenv("KIVO_HTMLVIEW_TESTER_SCRIPT"));
}

extern "C" __attribute__((visibility("default"))) void registerHTMLView(const char* name, HtmlView* view) {
  Tester& t = State();
  const std::string which = name != nullptr ? name : "";
  std::unique_lock<std::mutex> lock(t.mutex);
  Record(t, (view != nullptr ? "register " : "unregister ") + which);
  if (view == nullptr) {
    // The view goes away: wait until the walk no longer uses a view; the main view's end stops it.
    const bool main = which == "main";
    if (main) t.stopping = true;
    t.cv.notify_all();
    t.cv.wait(lock, [&] { return !t.busy; });
    t.views[which] = nullptr;
    lock.unlock();
    if (main && t.walk.joinable()) t.walk.join();
    return;
  }
  t.views[which] = view;
  if (which != "main") return;
  t.stopping = false;
  if (!t.walk.joinable() && !t.steps.empty()) t.walk = std::thread(Walk, &t);
}
