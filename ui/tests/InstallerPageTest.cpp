// The installer's page in a headless browser, fed by the page mediator's own builders: every screen
// message and alert the native side sends in each mode, in both languages and in light, dark and
// forced colours. After each step the test reads what a person sees from the DOM (the screen shown,
// its texts and field values, its buttons and which one is the primary action), answers through the
// page's own controls where a step asks for it and checks what reached the native side. A picture of
// every step lands in the build folder; the assertions never come from a picture.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/OSUtils.h"
#include "KivoUtils/ProcessUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/SilentFailureLine.h"
#include "platform/FileSystemProbe.h"
#include "platform/FolderPanel.h"
#include "platform/Settings.h"
#include "platform/StandardFolders.h"
#include "support/PageTestHelpers.h"
#include "support/RecordingAnalytics.h"
#include "support/Sandbox.h"
#include "support/SinkLines.h"
#include "support/UITestSupport.h"
#include "ui/ViewMediatorUI.h"
#include "webview/UILoop.h"
#include "workflow/ProgressReporter.h"

namespace {

// Runs one installer page per combination of language, colour scheme and mode, and walks it
// through a fixed list of steps. A fixture starts the mediator on a second thread, while the test
// thread sends it workflow messages, polls the page through scripts and reads the replies from a
// recording gateway. The step lists are built after the page has loaded, because their expected
// texts come from the mediator's dictionary. The steps form a chain: screens, field values, config
// and product state left by one step are the starting point of the next, so they cannot be
// reordered freely.
constexpr auto kWait = std::chrono::seconds(90);  // the browser is slow on a loaded machine

// The page's rule for texts: "{n}" takes the n-th value; a part in brackets that names a value is
// kept only when that value is not empty.
std::string Fill(const std::string& text, const std::vector<std::string>& args) {
  // Looks up a value by its digit, so a text can name at most ten values, {0} to {9}. A digit past
  // the end of the list gives an empty string, which also counts as empty for the bracket rule
  // below.
  auto value = [&](char digit) {
    const size_t n = static_cast<size_t>(digit - '0');
    return n < args.size() ? args[n] : std::string();
  };
  // The first pass settles the bracketed parts and the second fills the values in. In this order,
  // a value that itself contains brackets or a "{1}" is copied as it is. Example: "Free {0}[ on
  // {1}]" with the one value "20" first becomes "Free {0}" and then "Free 20"; with "20" and
  // "Data" it becomes "Free 20 on Data".
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t open = text.find('[', at);
    const size_t close = open == std::string::npos ? std::string::npos : text.find(']', open);
    // Reached when no bracket is left and also when one is opened but not closed; either way the
    // rest of the text is copied unchanged and the pass ends.
    if (close == std::string::npos) {
      out += text.substr(at);
      break;
    }
    out += text.substr(at, open - at);
    const std::string inner = text.substr(open + 1, close - open - 1);
    bool names = false, empty = false;
    for (size_t i = 0; i + 2 < inner.size(); ++i) {
      if (inner[i] == '{' && std::isdigit(static_cast<unsigned char>(inner[i + 1])) && inner[i + 2] == '}') {
        names = true;
        // One empty value is enough to drop the whole part, even if other values named in it are
        // filled.
        empty = empty || value(inner[i + 1]).empty();
      }
    }
    // Brackets that name no value are ordinary text, so they are put back around their content.
    if (!names) out += "[" + inner + "]";
    else if (!empty) out += inner;
    at = close + 1;
  }
  std::string filled;
  for (size_t i = 0; i < out.size(); ++i) {
    // Only the exact form of brace, one digit, brace is replaced. The text appended to the result
    // is not scanned again, and anything else, such as "{10}" or a lone brace, is copied character
    // by character.
    if (out[i] == '{' && i + 2 < out.size() && std::isdigit(static_cast<unsigned char>(out[i + 1])) && out[i + 2] == '}') {
      filled += value(out[i + 1]);
      i += 2;
    } else {
      filled += out[i];
    }
  }
  return filled;
}

std::string Quoted(const std::string& text) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  w["emitUTF8"] = true;
  return Json::writeString(w, Json::Value(text));
}

// Text that does not parse gives a null value rather than a failure. Reading members of a null
// value yields empty strings and lists, so see() then returns an empty screen name, which no step
// expects, and the polling simply goes on.
Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  Json::Value v;
  std::string errors;
  if (!r->parse(text.data(), text.data() + text.size(), &v, &errors)) return Json::Value();
  return v;
}

// Takes its argument by value because jsonToMessageData rewrites the string in place. Steps use it
// to write an expected answer as the JSON the page would send and compare it in the message form
// that reaches the workflow.
std::string Converted(std::string json) {
  FWBSUtils::jsonToMessageData(json);
  return json;
}

// A panel that answers from the test: the folder chosen (empty: cancel; or an answer it refused)
// and what it was asked.
class ScriptedPanel : public kivo::platform::FolderPanel {
 public:
  // Records the question before it decides on the answer, so starts and titles also grow for a
  // cancelled or refused choice. A refusal wins over a folder, an empty folder means cancel, and
  // *chosen is written only when the result is Chosen.
  kivo::platform::FolderChoice chooseFolder(const std::string& start, const std::string& title,
                                            kivo::platform::DisplayWindow, std::string* chosen) override {
    std::lock_guard<std::mutex> lock(mutex);
    starts.push_back(start);
    titles.push_back(title);
    if (refused) return kivo::platform::FolderChoice::Refused;
    if (answer.empty()) return kivo::platform::FolderChoice::Cancelled;
    *chosen = answer;
    return kivo::platform::FolderChoice::Chosen;
  }
  // The panel answers on the UI loop: the answer is set under the same lock.
  void setAnswer(const std::string& folder, bool refuse = false) {
    // Both values change under one lock, so the panel cannot see a new folder with the old refusal
    // flag. Leaving out the second argument clears an earlier refusal, which is how the step after
    // a refused answer gets a normal choice again.
    std::lock_guard<std::mutex> lock(mutex);
    answer = folder;
    refused = refuse;
  }
  std::mutex mutex;
  std::string answer;
  bool refused = false;
  std::vector<std::string> starts, titles;
};

// What a step expects of one element (the first match of a CSS selector) or of all its matches.
struct Check {
  // The order is a contract with the script in see(): the enumerator is sent as its number and
  // picked by "case 0" to "case 8" there. A kind added, removed or moved here needs the same
  // change in that switch, or checks will read the wrong property.
  enum Kind { Text, Value, AllText, AllChecked, Shown, Disabled, SelectedText, Attribute, LabelText };
  std::string selector;
  Kind kind;
  std::string expected;
  // The fields are filled by position in the step lists, so a check that sets "contains" without
  // an attribute must still pass an empty string here, as in {selector, kind, text, "", true}.
  std::string attribute = "";  // Attribute
  bool contains = false;       // the expected text is a part of what is shown
};

Check Text(const std::string& selector, const std::string& expected) { return {selector, Check::Text, expected}; }
Check Value(const std::string& selector, const std::string& expected) { return {selector, Check::Value, expected}; }
// Expects the word "true" or "false" that the page script returns. A selector without a match
// reads "(missing)", so expecting false still demands that the element exists. With a sibling
// selector such as "#errorText + #errorParamList + #errorCause" the check also fixes the order of
// the elements in the document.
Check Shown(const std::string& selector, bool shown = true) {
  return {selector, Check::Shown, shown ? "true" : "false"};
}

// One step: what the native side (or the person, through the page) does (or none: the step looks at
// what the step before left), the screen a person sees afterwards with its button row ("id" per
// shown button in order, "*" after the primary one, "!" after a disabled one), the checks of its
// content, and what to check once it is shown.
struct Step {
  std::string label;
  std::function<void()> act;
  std::string screen;
  std::string buttons;
  std::vector<Check> checks;
  std::function<void()> after = nullptr;
};

// The strings are plain pointers to literals, so comparing two of them with == would compare
// addresses. The tests wrap them in std::string first, or compare them with one.
struct PageRun {
  const char* locale;
  const char* scheme;  // "light", "dark", "forced"
  int32_t mode;        // 0 install, 4 suite, 2 update, 1 uninstall, 6 package download
};

std::string ModeName(int32_t mode);

// Found by GoogleTest when it prints a parameter; without it the failure output would show the raw
// bytes of the struct. It needs ModeName declared ahead of it.
void PrintTo(const PageRun& run, std::ostream* out) {
  *out << run.locale << " " << run.scheme << " " << ModeName(run.mode);
}

std::string ModeName(int32_t mode) {
  switch (mode) {
    case 0: return "install";
    case 1: return "uninstall";
    case 2: return "update";
    case 4: return "suite";
    case 6: return "package";
    default: return std::to_string(mode);
  }
}

// Gives the test suffix, for example "en_US_light_install". GoogleTest accepts only letters,
// digits and underscores here and wants the names unique, so a new field in PageRun that separates
// two runs must also appear in this name.
std::string RunName(const ::testing::TestParamInfo<PageRun>& info) {
  return std::string(info.param.locale) + "_" + info.param.scheme + "_" + ModeName(info.param.mode);
}

class InstallerPageTest : public ::testing::TestWithParam<PageRun> {
 protected:
  InstallerPageTest() : metaData_(&config_) {
    ::setenv("KIVO_WEBVIEW_HEADLESS", "1", 1);
    // The value from outside is kept so that the destructor can put it back, and it also names the
    // browser the wrapper starts. Unset and empty are treated alike.
    const char* chromium = std::getenv("KIVO_CHROMIUM");
    savedChromium_ = chromium != nullptr ? chromium : "";
    const std::string scheme = GetParam().scheme;
    if (scheme != "light") {
      // The same browser with the colour scheme the person chose for the system.
      const std::string wrapper = wrapperFolder_.path() + "/chromium";
      const std::string browser = savedChromium_.empty() ? "/usr/bin/chromium" : savedChromium_;
      // The wrapper is a shell script that adds one colour flag and passes its own arguments on
      // through "$@". It replaces itself with the browser by exec, so the process that was started
      // is the browser itself. Mode 0755 makes it executable, and KIVO_CHROMIUM must point at it
      // before start() launches anything.
      uitest::WriteFile(wrapper, "#!/bin/sh\nexec '" + browser + "' " +
                                     (scheme == "dark" ? "--force-dark-mode" : "--force-high-contrast") + " \"$@\"\n",
                        0755);
      ::setenv("KIVO_CHROMIUM", wrapper.c_str(), 1);
    }
    const std::string bundle = sandbox_.base() + "/dist/Install.app";
    uitest::MakeDirs(bundle + "/Contents/MacOS");
    uitest::MakeDirs(bundle + "/Contents/Resources");
    EXPECT_TRUE(KivoUtils::FileUtils::utilCopySrcFolderToDstFolder(KIVO_PAGE_RESOURCES, bundle + "/Contents/Resources"));
    // Makes the process appear to run from the bundle built in the sandbox, with the page's
    // resources copied next to it under Contents/Resources. The setting is process-wide, so the
    // destructor clears it again.
    kivo::platform::SetExecutablePathOverride(bundle + "/Contents/MacOS/Install");

    // The values of the two products come back in expectations further down: code, platform and
    // version form the element name KSKT-osx10-64-3.1.0 in the suite's answer, and the sizes 1200
    // and 800 are shown as "1,200 MB" and "800 MB" in the English run.
    sketch_ = metaData_.addProduct();
    sketch_->sapCode = "KSKT";
    sketch_->productName = "Kivo Sketch";
    sketch_->codexVersion = "3.1.0";
    sketch_->baseVersion = "3.0";
    sketch_->platform = "osx10-64";
    sketch_->installSize = "1200";
    sketch_->position = 1;
    paint_ = metaData_.addProduct();
    paint_->sapCode = "KPNT";
    paint_->productName = "Kivo Paint";
    paint_->codexVersion = "2.0.0";
    paint_->platform = "osx10-64";
    paint_->installSize = "800";
    paint_->position = 2;
    // Starts the second product unticked, so the suite screen opens with "true|false" and the
    // steps can show both an empty and a full selection.
    paint_->isSelected = "false";
    metaData_.currentProduct = sketch_;
    // The suite run carries the name of the whole set, which the options text shows, while the
    // progress and finish screens name the single products.
    metaData_.name = GetParam().mode == 4 ? "Kivo Studio" : "Kivo Sketch";
    metaData_.supportedLanguages = {"en_US", "fr_FR", "de_DE"};
    // Only a package run gets this object. Its file name joined to the download location set below
    // gives the path that the Show File step expects, and its console address is what the
    // expired-package step expects to open.
    if (GetParam().mode == 6) {
      metaData_.packageInfo = new GantPackageInfo();
      metaData_.packageInfo->packageName = "Team Pack";
      metaData_.packageInfo->adminConsoleUrl = "https://admin.test/console";
      metaData_.packageInfo->downloadFileName = "pack.zip";
    }
    config_.setAppLocale(GetParam().locale);
    // French whatever language the page is shown in, so the English runs prove that the list
    // selects the configured install language and not the page's own.
    config_.setProductInstallLanguage("fr_FR");
    config_.setProductDownloadLocation(sandbox_.base() + "/downloads");

    // Records the address instead of starting a browser, and reports success. An empty argument
    // list still adds an entry, because openedBy() notices a call by the growth of the list. The
    // lambda holds this fixture, so the destructor must take it out.
    KivoUtils::ProcessUtils::SetOpener([this](const std::vector<std::string>& argv) {
      std::lock_guard<std::mutex> lock(mutex_);
      opened_.push_back(argv.empty() ? "" : argv.back());
      return true;
    });
    KivoUtils::OSUtils::SetFileRevealer([this](const std::string&, const std::string& path) {
      std::lock_guard<std::mutex> lock(mutex_);
      revealed_.push_back(path);
    });
    shots_ = std::string(KIVO_SCREENSHOT_DIR) + "/page/" + ShotFolder();
    uitest::MakeDirs(shots_);
  }

  ~InstallerPageTest() override {
    // The order matters. run() keeps the second thread busy until the application is told to end,
    // so ending comes before the join, and the mediator may be destroyed only once that thread no
    // longer uses it. The checks cover a fixture whose start() was not reached; a thread still
    // joinable at its destruction would terminate the process.
    if (mediator_) mediator_->terminateApplication();
    if (runner_.joinable()) runner_.join();
    mediator_.reset();
    silent_failure::reset();
    // The hooks are process-wide and point into this object; left in place they would be called
    // with a destroyed fixture in the next test.
    KivoUtils::ProcessUtils::SetOpener(nullptr);
    KivoUtils::OSUtils::SetFileRevealer(nullptr);
    kivo::platform::SetExecutablePathOverride("");
    if (savedChromium_.empty()) ::unsetenv("KIVO_CHROMIUM");
    else ::setenv("KIVO_CHROMIUM", savedChromium_.c_str(), 1);
  }

  static std::string ShotFolder() {
    // Works in the constructor already, since GoogleTest sets the current test before it creates
    // the fixture. The slashes that parameterised tests have in their names become dashes, so the
    // pictures of a run land in a single folder, such as
    // Screens-InstallerPageTest.EveryMessageShowsWhatItsDataCarries-en_US_light_install.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    return name;
  }

  void start() {
    const int32_t mode = GetParam().mode;
    // The panel and the probe are handed over before the thread starts, so that the page never
    // meets the system's own. The mediator keeps working with the config, metadata, gateway and
    // panel of this fixture, which therefore have to outlive it.
    mediator_ = std::make_unique<ViewMediatorUI>(&gateway_.gateway, &config_, mode, analytics_.manager(), &metaData_);
    mediator_->setFolderPanel(&panel_);
    mediator_->setFileSystemProbe(&probe_);
    // The reporter reads the time from clock_, so the time-left texts depend on the seconds a step
    // passes to progress() and not on how fast the machine is.
    reporter_ = std::make_unique<ProgressReporter>(mode, &gateway_.gateway, analytics_.manager(), &metaData_,
                                                   [this] { return clock_; });
    // run() does not return until the application ends, so it gets a thread of its own and the
    // test thread stays free to send messages and look at the page.
    runner_ = std::thread([this] { mediator_->run(); });
    ASSERT_TRUE(waitFor([&] { return mediator_->isUILoaded(); })) << sink_.all();
    // The page's dictionary, as the mediator sent it.
    ASSERT_TRUE(mediator_->uiLoop()->postAndWait([&] {
      // Built on the UI loop, where the mediator's own work runs. postAndWait returns after the
      // lambda is done, so keys_ is complete and no longer written when the test thread goes on.
      const Json::Value map = mediator_->buildInitializePayload()["localizationStringMap"];
      for (const std::string& key : map.getMemberNames()) keys_[key] = map[key]["message"].asString();
    }));
    ASSERT_EQ(config_.getAppLocale(), GetParam().locale) << "the dictionary of the run's language was found";
    // The causes the run records are told in the same dictionary (as the run's failure line gives them).
    silent_failure::reset();
    silent_failure::setDictionaryFolder(std::string(KIVO_PAGE_RESOURCES) + "/Dictionary");
    silent_failure::setLocale(GetParam().locale);
  }

  // Waits up to kWait for `done`; a wait that ends without it is remembered for the step it
  // belongs to (see run).
  bool waitFor(const std::function<bool()>& done) {
    // Polls every 25 ms. The condition runs on the calling thread, so it may use the page scripts
    // and take the fixture's locks.
    if (uitest::WaitFor(done, kWait, std::chrono::milliseconds(25))) return true;
    // answered(), handled() and openedBy() report a missed wait with a non-fatal failure, which
    // would not stop anything by itself. This flag is what lets run() end the list after such a
    // step.
    timedOut_ = true;
    return false;
  }

  // A script that fails to run is a test failure and yields an empty string, so callers can
  // compare the result without a separate check.
  std::string js(const std::string& script) {
    std::string out;
    EXPECT_TRUE(mediator_->mainView().executeScript(script, 0, &out)) << script;
    return out;
  }

  // A text of the run's dictionary with its values filled in.
  std::string L(const std::string& key, const std::vector<std::string>& args = {}) {
    // Expected texts come from the same dictionary the page was given, so these checks prove that
    // the right text was chosen with the right values, not its wording; the literal English
    // sentences in some steps pin the wording. A missing text must fail here, because an empty
    // expectation could otherwise match an empty element. It needs the mediator, so step lists can
    // only be built after start().
    const std::string text = mediator_->getLocalizedString(key);
    EXPECT_FALSE(text.empty()) << "no text for " << key;
    return Fill(text, args);
  }
  bool english() const { return std::string(GetParam().locale) == "en_US"; }

  // ---- The native side ----

  void workflow(const std::string& name, const std::string& data = "") { mediator_->handleGatewayMessage(name, data); }
  // Skips the workflow's message handling and sends straight to the page, from the UI loop. It
  // serves messages that no workflow message in these tests leads to.
  void toPage(const std::string& name, const std::string& data) {
    ASSERT_TRUE(mediator_->uiLoop()->postAndWait([&] { mediator_->sendMessageToView(name, data); }));
  }
  // A progress report of the workflow's reporter, `seconds` after the previous one, delivered as the
  // workflow delivers it; returns its data.
  std::string progress(int64_t seconds, int32_t productPercent, int32_t znbPercent) {
    // Moves the test's clock first, so that the report is stamped with the later time. The gateway
    // is then emptied to tell this report from earlier ones, which means a step must check its
    // other messages before it calls progress().
    clock_ += seconds;
    gateway_.clear();
    reporter_->update(productPercent, znbPercent, "");
    std::string data;
    for (const uitest::Posted& p : gateway_.posted()) {
      // Target 0 marks what is meant for the page here, while answered() looks at target 1 for the
      // workflow. If the reporter posts more than one report, the last one is used.
      if (p.target == 0 && p.name == "updateProgress") data = p.data;
    }
    EXPECT_FALSE(data.empty());
    workflow("updateProgress", data);
    return data;
  }
  static std::string Field(const std::string& data, const std::string& name) {
    KivoUtils::XMLParser1 parser;
    std::string value;
    // Data that is no valid XML and a field that is absent both give an empty string, which then
    // fails the comparison with the expected number.
    if (parser.initWithXMLString(data)) parser.stringValueForXQuery("/messageData/" + name, value);
    return value;
  }

  // ---- The person ----

  void click(const std::string& selector) {
    // As a person does: the control takes the focus, then the click.
    EXPECT_EQ(js("(function(){var e=document.querySelector(" + Quoted(selector) + ");if(!e)return 'missing';"
                 "e.focus();e.click();return 'ok';})()"),
              "ok")
        << selector;
  }
  void key(const std::string& name) {
    // The event goes to the document, so it reaches the page's own key handling and not the
    // focused control. A key event made by a script triggers no default action of the browser, so
    // Enter presses a button only if the page's code does it.
    js("document.dispatchEvent(new KeyboardEvent('keydown',{key:" + Quoted(name) + ",bubbles:true,cancelable:true}));'ok'");
  }
  void type(const std::string& id, const std::string& text) {
    // Setting a value by script sends no input event, so one is sent by hand; otherwise a page
    // that listens for typing would not notice the change.
    js("(function(){var e=document.getElementById(" + Quoted(id) + ");e.value=" + Quoted(text) +
       ";e.dispatchEvent(new Event('input',{bubbles:true}));return 'ok';})()");
  }
  // The one message of the page that reached the workflow since the last clear.
  uitest::Posted answered(const std::string& name) {
    // Stays empty if the wait runs out, so comparisons on its data fail too instead of reading
    // something stale. The first match since the last clear is returned; a step that expects the
    // same message twice has to clear the gateway in between.
    uitest::Posted found{};
    EXPECT_TRUE(waitFor([&] {
      for (const uitest::Posted& p : gateway_.posted()) {
        if (p.target == 1 && p.name == name) {
          found = p;
          return true;
        }
      }
      return false;
    })) << name << " did not reach the workflow";
    return found;
  }
  bool handled(const std::string& name) {
    return waitFor([&] {
      // Reads the log rather than the gateway, for answers the mediator handles itself. The
      // closing quote in the prefix keeps a name from matching a longer one that starts alike. The
      // log is not emptied between steps here, so a line from an earlier step counts as well.
      for (const auto& line : sink_.lines()) {
        if (line.message.rfind("Handle message from view. Message: '" + name + "'", 0) == 0) return true;
      }
      return false;
    });
  }
  // Clicks the control and returns the address it had the browser open.
  std::string openedBy(const std::string& selector) {
    // The list of opened addresses grows over the whole run, so a new call is recognised by a
    // greater count than before the click. The lock is released before the click, since the opener
    // needs it to record the address.
    size_t before = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      before = opened_.size();
    }
    click(selector);
    std::string last;
    EXPECT_TRUE(waitFor([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      if (opened_.size() <= before) return false;
      last = opened_.back();
      return true;
    })) << selector << " opened nothing";
    return last;
  }

  // The window's close button, as a person presses it.
  void closeWindow() { EXPECT_TRUE(mediator_->mainView().closeWindow(true)); }
  // The application's Quit command.
  void quitCommand() { ASSERT_TRUE(mediator_->uiLoop()->postAndWait([this] { mediator_->handleQuitRequest(); })); }
  // On a finish screen the window's close is the screen's Close: the run ends, nothing is asked.
  void closeEndsTheRun(const std::string& screen) {
    // The screen's Close button and the window's close both give cancelClicked, so an earlier one
    // is cleared away first. The gateway only records, so the page stays open and the same screen
    // can be read afterwards; a quit question on top would show a different name.
    gateway_.clear();
    closeWindow();
    answered("cancelClicked");
    EXPECT_EQ(see({}).screen, screen);
  }

  // ---- What a person sees ----

  // The quit question where nothing is left to do speaks of nothing that quitting would leave
  // undone: no install, update, uninstall or download.
  void expectNothingLeftUndone() {
    // The empty expectation has no effect: see() only reads, and the comparison is made elsewhere.
    const std::string words = see({Text("#quitText", "")}).values[0];
    // Word stems cover the forms of both languages: "install" is also part of uninstall and
    // désinstaller, "updat" of update and updating, "télécharg" of télécharger and téléchargement.
    for (const char* undone : {"install", "updat", "mis à jour", "download", "télécharg"}) {
      EXPECT_EQ(words.find(undone), std::string::npos) << words << " speaks of " << undone;
    }
  }

  // The top screen's name, its button row and what each check reads, in one evaluation.
  struct Seen {
    std::string screen, buttons;
    std::vector<std::string> values;
  };
  Seen see(const std::vector<Check>& checks) {
    // Packs each check as [selector, kind number, attribute], which the script below reads as
    // c[0], c[1] and c[2]. The expected text stays here, because the comparison is made by
    // Matches().
    Json::Value list(Json::arrayValue);
    for (const Check& c : checks) {
      Json::Value item(Json::arrayValue);
      item.append(c.selector);
      item.append(static_cast<int>(c.kind));
      item.append(c.attribute);
      list.append(item);
    }
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    w["emitUTF8"] = true;
    // Reading everything in one script gives one moment of the page; separate calls could mix two
    // screens while it changes. An element counts as shown when neither it nor a parent has the
    // hidden property, and hidden buttons are left out of the row. The row reads like
    // "quitYes,quitNo*". Lists are joined with "|", and an absent element gives a word in
    // brackets, so it cannot pass for an empty text.
    const std::string out = js(
        "(function(checks){"
        "function shown(e){for(var p=e;p;p=p.parentElement){if(p.hidden)return false;}return true;}"
        "function txt(e){return e?e.textContent.trim():'(missing)';}"
        "var name=document.body.getAttribute('data-visible-screen')||'';"
        "var s=document.querySelector('[data-screen=\"'+name+'\"]');"
        "var buttons=[];"
        "if(s)s.querySelectorAll('.button-row button').forEach(function(b){if(!shown(b))return;"
        "buttons.push(b.id+(b.classList.contains('primary')?'*':'')+(b.disabled?'!':''));});"
        "var values=checks.map(function(c){var all=document.querySelectorAll(c[0]);var e=all[0];"
        "switch(c[1]){"
        "case 0:return txt(e);"
        "case 1:return e?String(e.value):'(missing)';"
        "case 2:return Array.prototype.map.call(all,txt).join('|');"
        "case 3:return Array.prototype.map.call(all,function(x){return String(x.checked);}).join('|');"
        "case 4:return e?String(shown(e)):'(missing)';"
        "case 5:return e?String(e.disabled):'(missing)';"
        "case 6:return e&&e.selectedOptions[0]?e.selectedOptions[0].textContent:'(none)';"
        "case 7:return e?String(e.getAttribute(c[2])):'(missing)';"
        "case 8:return e&&e.labels&&e.labels[0]?txt(e.labels[0]):'(no label)';"
        "}return '';});"
        "return JSON.stringify({screen:name,buttons:buttons.join(','),values:values});})(" +
        Json::writeString(w, list) + ")");
    const Json::Value v = ParseJson(out);
    Seen seen;
    seen.screen = v["screen"].asString();
    seen.buttons = v["buttons"].asString();
    // The values keep the order of the checks, so values[i] belongs to checks[i]. If the answer
    // could not be read the list is empty, and code that indexes it has to rule that out first.
    for (const Json::Value& value : v["values"]) seen.values.push_back(value.asString());
    return seen;
  }
  static bool Matches(const Check& c, const std::string& actual) {
    // Part-of-text matching suits texts whose remainder differs or is not worth fixing, such as
    // the French sizes, where only the no-break space with its unit is looked for.
    return c.contains ? actual.find(c.expected) != std::string::npos : actual == c.expected;
  }

  // What must hold on every screen: a title, named buttons and fields, alt texts on images, no
  // dictionary key and no bare number shown, one primary action with the focus in the screen, the
  // page's language set. Empty when all hold.
  std::string problems() {
    // The whole dictionary goes into the script so that it can recognise a key that was shown
    // instead of its text. A key that equals its own text is not reported, since the two cannot be
    // told apart on the screen.
    Json::Value keys(Json::objectValue);
    for (const auto& [k, v] : keys_) keys[k] = v;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    // Collects every violation it finds and joins them, so one failure tells the whole story. "58"
    // alone is reported as a bare number while "58%" is not. With two or more visible buttons
    // exactly one must be primary; a single button may be primary or not. The button and focus
    // rules apply only to screens that have a button row, so a pure waiting screen does not need a
    // focused control.
    return js(
        "(function(KEYS){"
        "function shown(e){for(var p=e;p;p=p.parentElement){if(p.hidden)return false;}return true;}"
        "var name=document.body.getAttribute('data-visible-screen');"
        "var s=document.querySelector('[data-screen=\"'+name+'\"]');if(!s)return 'no screen '+name;"
        "var out=[];"
        "var title=s.querySelector('.screen-title');"
        "if(title&&shown(title)&&!title.textContent.trim())out.push('empty title');"
        "s.querySelectorAll('button,a,label,legend,option').forEach(function(b){"
        "if(shown(b)&&!b.textContent.trim())out.push('unnamed '+b.tagName+' '+b.id);});"
        "s.querySelectorAll('input,select,progress').forEach(function(f){if(!shown(f))return;"
        "var by=f.getAttribute('aria-labelledby');"
        "var named=(f.labels&&f.labels.length&&f.labels[0].textContent.trim())||f.getAttribute('aria-label')||"
        "(by&&document.getElementById(by)&&document.getElementById(by).textContent.trim());"
        "if(!named)out.push('unlabelled '+f.id);});"
        "s.querySelectorAll('img').forEach(function(i){if(!i.hasAttribute('alt'))out.push('image without alt');});"
        "var walk=document.createTreeWalker(s,NodeFilter.SHOW_TEXT),n;"
        "while((n=walk.nextNode())){var t=n.textContent.trim();if(!t||!shown(n.parentElement))continue;"
        "if(/^[0-9]+$/.test(t))out.push('bare number '+t);"
        "if(Object.prototype.hasOwnProperty.call(KEYS,t)&&KEYS[t]!==t)out.push('key shown '+t);"
        "if(/\\{[0-9]\\}/.test(t))out.push('placeholder shown '+t);}"
        "var row=s.querySelector('.button-row');"
        "if(row){var b=Array.prototype.filter.call(row.querySelectorAll('button'),shown);"
        "var p=b.filter(function(x){return x.classList.contains('primary');});"
        "if(b.length>1?p.length!==1:p.length>1)out.push(p.length+' primary buttons');"
        "if(!s.contains(document.activeElement))out.push('focus outside the screen');}"
        "if(!document.documentElement.lang)out.push('no language');"
        "return out.join('; ');})(" +
        Json::writeString(w, keys) + ")");
  }

  // Runs the steps in order. The first step whose page does not settle, or whose answer does not
  // come, within the bound ends the combination: the steps after it build on what it should have
  // shown, and each would only wait out the bound again.
  void run(const std::vector<Step>& steps) {
    int n = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.label);
      // Each step starts with an empty gateway and no remembered timeout, so answered() cannot be
      // met by a message of the step before.
      gateway_.clear();
      timedOut_ = false;
      Seen seen;
      // Stores what it reads in seen on every poll, so after a timeout the failure messages show
      // the last state of the page. The screen is compared before the values: an unreadable page
      // has an empty screen name and no values, and returning here keeps the loop below from
      // indexing past the end.
      auto settled = [&] {
        seen = see(step.checks);
        if (seen.screen != step.screen || seen.buttons != step.buttons) return false;
        for (size_t i = 0; i < step.checks.size(); ++i) {
          if (!Matches(step.checks[i], seen.values[i])) return false;
        }
        return true;
      };
      // A step without an action looks at what is already there or on its way, so it is allowed to
      // match at once.
      if (step.act) {
        // What a step waits for must be new: one that an earlier step left on show would meet the
        // wait before the page had the step's own messages.
        EXPECT_FALSE(settled()) << "step \"" << step.label << "\" shows what it expects before it acts";
        step.act();
      }
      if (!waitFor(settled)) {
        // Each part is compared again on its own, so the output names the one that differs. The
        // bound on seen.values is needed here, because the last read may have returned none.
        EXPECT_EQ(seen.screen, step.screen);
        EXPECT_EQ(seen.buttons, step.buttons);
        for (size_t i = 0; i < step.checks.size() && i < seen.values.size(); ++i) {
          EXPECT_TRUE(Matches(step.checks[i], seen.values[i]))
              << step.checks[i].selector << ": expected " << (step.checks[i].contains ? "a part " : "")
              << "\"" << step.checks[i].expected << "\", shown \"" << seen.values[i] << "\"";
        }
        ADD_FAILURE() << "step \"" << step.label << "\" did not settle within " << kWait.count()
                      << " s; the steps after it are not run";
        return;
      }
      // Checked after the step has settled, since a page in the middle of a change may well have
      // no title or focus for a moment.
      EXPECT_EQ(problems(), "");
      char index[16];
      std::snprintf(index, sizeof index, "%02d-", ++n);
      // The number follows the order of the steps, as in "01-spinner.png". The old picture is
      // deleted first, so a capture that fails leaves no picture from an earlier run to be
      // mistaken for this one.
      const std::string png = shots_ + "/" + index + step.label + ".png";
      ::unlink(png.c_str());
      EXPECT_TRUE(mediator_->mainView().captureScreenshot(png));
      // Comes after the picture and the general checks because it often clicks a control, and the
      // page may then already be on its way to another screen.
      if (step.after) step.after();
      // A failed ASSERT inside act or after returns only from that lambda, so the list has to be
      // stopped here.
      if (::testing::Test::HasFatalFailure()) return;
      if (timedOut_) {
        ADD_FAILURE() << "a wait of step \"" << step.label << "\" did not end within " << kWait.count()
                      << " s; the steps after it are not run";
        return;
      }
    }
    // Every text the page looked for was in the dictionary; every message had its place.
    for (const auto& line : sink_.lines()) {
      EXPECT_FALSE(line.component == "JS" && line.message.rfind("The page has no text", 0) == 0) << line.message;
    }
  }

  // ---- The steps of each mode ----

  // The quit question that `act` asks for: the title names the run's kind, the words say what
  // quitting leaves undone (on a finish screen: nothing).
  Step quitQuestion(const std::string& label, std::function<void()> act, const std::string& titleKey,
                    const std::string& textKey) {
    // "No" is the primary button in every quit question, so Enter would keep the run going. Escape
    // declines it, which quitDeclined() relies on.
    Step step{label, std::move(act), "showQuitConfirmation", "quitYes,quitNo*",
              {Text("#quitTitle", L(titleKey)), Text("#quitText", L(textKey))}};
    // The finish-screen question shares its titles with the others; its text key is what tells the
    // two cases apart.
    if (textKey == "QuitConfirmationDone") step.after = [this] { expectNothingLeftUndone(); };
    return step;
  }
  // "No" to the quit question (Escape): the screen under it is back.
  Step quitDeclined(const std::string& label, const std::string& screen, const std::string& buttons,
                    std::vector<Check> checks = {}, std::function<void()> after = nullptr) {
    return {label, [this] { key("Escape"); }, screen, buttons, std::move(checks), std::move(after)};
  }

  std::vector<Step> installSteps();
  std::vector<Step> suiteSteps();
  std::vector<Step> updateSteps();
  std::vector<Step> uninstallSteps();
  std::vector<Step> packageSteps();

  // Members are destroyed from the last to the first. config_ must stand before metaData_, which
  // is built with its address, and the objects given to the mediator by pointer stand before
  // mediator_.
  kivo::test::Sandbox sandbox_;
  uitest::BrowserWrapperFolder wrapperFolder_;
  wftest::SinkLines sink_;
  ConfigXml config_;
  ESDMetaData metaData_;
  // Both pointers come from metaData_.addProduct() and are not deleted here. Steps change the
  // products through them to play the workflow's part.
  ESDProductInfo* sketch_ = nullptr;
  ESDProductInfo* paint_ = nullptr;
  uitest::RecordingGateway gateway_;
  wftest::RecordingAnalytics analytics_;
  ScriptedPanel panel_;
  kivo::platform::ScriptedFileSystemProbe probe_;
  std::unique_ptr<ProgressReporter> reporter_;
  // In seconds, moved forward only by progress(); the start value itself does not matter to the
  // checks, which depend on the differences.
  int64_t clock_ = 1700000000;
  std::unique_ptr<ViewMediatorUI> mediator_;
  std::thread runner_;
  std::map<std::string, std::string> keys_;
  std::string savedChromium_;
  std::string shots_;
  // Guards opened_ and revealed_, which the opener and revealer hooks fill while the test thread
  // reads them.
  std::mutex mutex_;
  std::vector<std::string> opened_, revealed_;
  bool timedOut_ = false;  // a wait of the current step ended without its condition
};

// Expected texts are worked out now, while the actions run later and carry copies of the paths.
// The chain matters: the folder chosen early is the one sent on Continue, the bar keeps 58 across
// the alerts and the quit question, and the folder put into the field near the end is the one the
// finish screen names.
std::vector<Step> InstallerPageTest::installSteps() {
  const std::string apps = kivo::platform::UnderSystemRoot("/Applications");
  // The space, "&", "<" and ">" test the way through JSON, XML and the page: a missing or doubled
  // escape would show up in the field or in the answer.
  const std::string chosen = sandbox_.base() + "/Apps & <Co>";
  const std::string share = sandbox_.base() + "/share";
  const std::string later = sandbox_.base() + "/Later";
  const std::string picked = sandbox_.base() + "/Picked";
  const std::string engine = sandbox_.root() + "/Library/Application Support/Zubro/FWBox/FWIM.dylib";
  // Makes the share look like an NFS mount without any network, which is what leads to the
  // network-path warning.
  kivo::platform::ScriptedFileSystemProbe::Facts network;
  network.type = "nfs4";
  probe_.set(share, network);
  // The language list is written in the page's language, so the same entry has two names.
  const std::string french = english() ? "French (France)" : "Français (France)";
  // A pointer, because the lambdas hold constant copies of what they capture; they can still write
  // through it.
  auto shared = std::make_shared<std::string>();  // the progress shown last
  return {
      {"spinner", nullptr, "showSpinnerScreen", "", {Text("#spinnerText", L("PleaseWait"))}},
      {"consent", [=, this] { workflow("showPIIScreen"); }, "showPIIScreen", "piiCancel,piiContinue*",
       {Text("#piiTitle", L("PIITitle", {"Kivo Sketch"})), Text("#piiText", L("PIIText"))},
       [=, this] {
         // The screen is a notice with two ways on, Cancel (which quits) and Continue: its words say
         // what each of them does, and promise no choice about the information that it does not offer.
         const Seen seen = see({Text("#piiText", ""), Text("#piiCancel", ""), Text("#piiContinue", "")});
         // Guards the indexing below; the failed assertion leaves this lambda and run() then ends
         // the list.
         ASSERT_EQ(seen.values.size(), 3u);
         const std::string& words = seen.values[0];
         EXPECT_NE(words.find(seen.values[1]), std::string::npos) << words << " names " << seen.values[1];
         EXPECT_NE(words.find(seen.values[2]), std::string::npos) << words << " names " << seen.values[2];
         // The French and English words are searched for in both languages, so the list needs no
         // choice by locale.
         for (const char* promise : {"choice", "choix", "preferences", "préférences", "any time", "tout moment"}) {
           EXPECT_EQ(words.find(promise), std::string::npos) << words << " promises: " << promise;
         }
         click("#piiContinue");
         EXPECT_EQ(answered("piiContinueButtonClicked").data,
                   Converted(R"({"consentButtonLabel":)" + Quoted(L("Continue")) + "}"));
       }},
      {"install-options", [=, this] { workflow("showInstallOptionScreen"); }, "showInstallOptionScreen",
       "installOptionsCancel,installOptionsContinue*",
       {Text("#installOptionsTitle", L("InstallOptionsTitle")),
        Text("#installOptionsText", L("InstallOptionsText", {"Kivo Sketch"})),
        Value("#installLocation", apps), {"#installLocation", Check::LabelText, L("InstallLocation")},
        Shown("#locationNote", false), {"#changeLocation", Check::Disabled, "false"},
        Value("#installLanguage", "fr_FR"), {"#installLanguage", Check::SelectedText, french}}},
      {"folder-chosen",
       [=, this] {
         // The answer has to be in place before the click, since the panel may be asked at once.
         panel_.setAnswer(chosen);
         click("#changeLocation");
       },
       "showInstallOptionScreen", "installOptionsCancel,installOptionsContinue*", {Value("#installLocation", chosen)},
       [=, this] {
         // The panel fills these lists on the UI loop, so they are read under its lock.
         std::lock_guard<std::mutex> lock(panel_.mutex);
         ASSERT_FALSE(panel_.titles.empty());
         EXPECT_EQ(panel_.titles.back(), L("Select")) << "the folder panel has a title";
         EXPECT_EQ(panel_.starts.back(), apps) << "the panel starts in the folder shown";
       }},
      {"folder-answer-refused",
       [=, this] {
         // The panel answered with something that names no folder (a relative path, a control
         // character): the folder shown stays, and the person is told why nothing changed.
         panel_.setAnswer("", true);
         click("#changeLocation");
       },
       "showWarningAlert", "warningClose*",
       {Text("#warningTitle", L("ProductInstallationTitleInvalidPath")),
        Text("#warningText", L("InstallLocationPanelAnswerErr")), Shown("#warningIcon")},
       [=, this] {
         if (english()) {
           EXPECT_EQ(see({Text("#warningText", "")}).values[0],
                     "The folder you chose cannot be used: its path is not complete, or its name has a line break or "
                     "another character that cannot be shown. Choose another folder.");
         }
       }},
      {"folder-answer-refused-closed", [=, this] { key("Escape"); }, "showInstallOptionScreen",
       "installOptionsCancel,installOptionsContinue*", {Value("#installLocation", chosen)}},
      {"folder-refused",
       [=, this] {
         // Here the panel does return a folder and the installer turns it down for where it lies,
         // unlike the refused answer above. Both keep the earlier folder in the field.
         panel_.setAnswer(share);
         click("#changeLocation");
       },
       "showWarningAlert", "warningClose*",
       {Text("#warningTitle", L("ProductInstallationTitleInvalidPath")),
        Text("#warningText", L("InstallLocationNetworkPathErr")), Shown("#warningIcon")}},
      {"warning-closed", [=, this] { key("Escape"); }, "showInstallOptionScreen",
       "installOptionsCancel,installOptionsContinue*", {Value("#installLocation", chosen)},
       [=, this] {
         EXPECT_TRUE(handled("warningCloseClicked"));
         click("#installOptionsContinue");
         // The answer carries the folder of the earlier choice, which shows that neither refused
         // attempt was taken over.
         EXPECT_EQ(answered("installOptionsContinueClicked").data,
                   Converted(R"({"installLocation":)" + Quoted(chosen) + R"(,"installLanguage":"fr_FR"})"));
       }},
      {"progress-preparing",
       [=, this] {
         // The first report gives 50 for the second figure and no product figure (-1), and the bar
         // is expected at 15, which is 30% of 50. No time has passed yet, so the page says it is
         // still estimating.
         workflow("showMainScreen");
         *shared = progress(0, -1, 50);
       },
       "showMainScreen", "quitButton",
       {Text("#progressTitle", L("PreparingInstallation")), Value("#progressBar", "15"),
        Text("#progressText", L("ProgressPercent", {"15"})), Text("#timeLeft", L("TimeLeftEstimating"))}},
      {"progress",
       [=, this] {
         *shared = progress(120, 40, -1);
         // Checks the data before the page's view of it, so a failure shows which side is wrong.
         // With 40 for the product the total is expected at 58, that is 30 plus 70% of 40, and the
         // 120 seconds since the first report allow a range of minutes.
         EXPECT_EQ(Field(*shared, "progress"), "58");
         EXPECT_EQ(Field(*shared, "minutesLeftMin"), "2");
         EXPECT_EQ(Field(*shared, "minutesLeftMax"), "4");
       },
       "showMainScreen", "quitButton",
       {Text("#progressTitle", L("InstallingProduct", {"Kivo Sketch"})), Value("#progressBar", "58"),
        Text("#progressText", L("ProgressPercent", {"58"})), Text("#timeLeft", L("TimeLeftRange", {"2", "4"}))},
       [=, this] {
         if (english()) {
           EXPECT_EQ(see({Text("#progressText", "")}).values[0], "58%");
           EXPECT_EQ(see({Text("#timeLeft", "")}).values[0], "About 2 to 4 minutes left");
         }
       }},
      {"error-disk-space",
       [=, this] {
         // As the install engine reports a full volume: its parameters as a document in the detail.
         std::string data;
         // With how much more the install needs there: the alert says how much to free.
         FWBSUtils::createErrorMessageData(data, 120, true, "",
                                           "<errorParam><product>KSKT</product><driveName>Data Volume</driveName>"
                                           "<bytesShort>20971520</bytesShort></errorParam>");
         workflow("fwInstallError", data);
       },
       "showErrorAlert", "errorQuit,errorRetry*",
       {Text("#errorTitle", L("ProductInstallationTitlediskSpaceErr")),
        Text("#errorText", L("ProductInstallationdiskSpaceErr", {"Data Volume"})),
        Text("#errorCause", L("DiskSpaceShortfall", {"20"})), Shown("#errorText + #errorParamList + #errorCause"),
        Text("#errorCode", L("ErrorCodeDetail", {"120"})), Shown("#errorIcon"), Shown("#errorMoreInfo", false),
        {"#errorIcon", Check::Attribute, L("ErrorIconAlt"), "alt"}},
       [=, this] {
         if (english()) {
           EXPECT_EQ(see({Text("#errorText", "")}).values[0],
                     "There is not enough free space on Data Volume. Free some space and try again.");
           // 20971520 bytes are 20 times 1048576, hence 20 MB.
           EXPECT_EQ(see({Text("#errorCause", "")}).values[0], "Free at least 20 MB more.");
         }
       }},
      {"error-retried", [=, this] { click("#errorRetry"); }, "showMainScreen", "quitButton",
       {Value("#progressBar", "58")}, [=, this] { answered("retryClicked"); }},
      {"error-file-exists",
       [=, this] {
         std::string data;
         // The address given here has to reach the link unchanged. The error cannot be resumed, so
         // Quit is the only button expected.
         FWBSUtils::createErrorMessageData(data, 145, false, "https://help.test/145", "");
         workflow("fwInstallError", data);
       },
       "showErrorAlert", "errorQuit*",
       {Text("#errorTitle", L("InstallationFailedTitle")), Text("#errorText", L("ProductInstallationFileAlreadyExist")),
        Text("#errorMoreInfo", L("MoreInformation")), Shown("#errorSkip", false)},
       [=, this] {
         EXPECT_EQ(openedBy("#errorMoreInfo"), "https://help.test/145");
       }},
      {"error-install-folder",
       [=, this] {
         // As the install engine reports a folder of the product's name that is not its install.
         std::string data;
         // The reason inside the parameters picks the text and the path fills it: code 20 with
         // folderInTheWay leads to the sentence about a folder that is in the way.
         FWBSUtils::createErrorMessageData(data, 20, false, "",
                                           "<errorParam><product>KSKT</product><path>" + apps +
                                               "/Kivo Sketch</path><reason>folderInTheWay</reason></errorParam>");
         workflow("fwInstallError", data);
       },
       "showErrorAlert", "errorQuit*",
       {Text("#errorTitle", L("ProductInstallationTitleFolderUnusable")),
        Text("#errorText", L("ProductInstallationFolderInTheWay", {apps + "/Kivo Sketch"})),
        Text("#errorCode", L("ErrorCodeDetail", {"20"}))},
       [=, this] {
         // Quit is the alert's one way on: its title says what happened and offers no choice.
         if (english()) {
           EXPECT_EQ(see({Text("#errorTitle", "")}).values[0], "The install folder cannot be used");
           EXPECT_EQ(see({Text("#errorText", "")}).values[0],
                     "There is already a folder at " + apps +
                         "/Kivo Sketch, and it is not an installation of this product. Move it away or choose "
                         "another install folder, then try again.");
         }
       }},
      {"error-generic",
       [=, this] {
         // Although the data says the error can be resumed, Quit alone is expected, and the code
         // 77 is not shown. No earlier step records a cause, so the cause line stays hidden.
         workflow("genericError",
                  "<messageData><errorData><errorCode>77</errorCode><isResumable>true</isResumable></errorData>"
                  "</messageData>");
       },
       "showErrorAlert", "errorQuit*",
       {Text("#errorTitle", L("InstallationFailedTitle")), Text("#errorText", L("InitErrorGeneric")),
        Shown("#errorCode", false), Shown("#errorParamList", false), Shown("#errorCause", false)}},
      {"error-engine-missing",
       [=, this] {
         // As the workflow finds the install engine missing: the cause first, then the generic words.
         silent_failure::recordCauseKey(silent_failure::kCauseEngineMissingKey, {engine}, "missing", true);
         workflow("genericError", "<messageData><errorData><errorCode>1</errorCode></errorData></messageData>");
       },
       "showErrorAlert", "errorQuit*",
       {Text("#errorText", L("InitErrorGeneric")), Text("#errorCause", L("InstallEngineMissing", {engine})),
        Shown("#errorCause + #errorText")}},
      {"error-lock-held",
       [=, this] {
         // Recorded without the last argument that the engine step sets to true, and the cause is
         // expected below the text instead of above it; the sibling selectors in the two steps
         // check that difference.
         silent_failure::recordCauseKey(silent_failure::kCauseLockHolderKey, {"4242", "Install", "kim"}, "held");
         workflow("znbInstallError", "<messageData><errorData><errorCode>81</errorCode></errorData></messageData>");
       },
       "showErrorAlert", "errorQuit*",
       {Text("#errorText", L("InitErrorAnotherInstallerRunning")),
        Text("#errorCause", L("InstallerLockHeldBy", {"4242", "Install", "kim"})),
        Shown("#errorText + #errorParamList + #errorCause")}},
      {"error-conflicting-applications",
       [=, this] {
         // The message has no code of its own, yet the alert is expected to show 131. The escaped
         // "&amp;" in the second name must read as a single "&" in the list.
         workflow("conflictingProcessRunning",
                  "<messageData><errorData><conflictingProcesses><process>Kivo Paint</process>"
                  "<process>Kivo &amp; Helper</process></conflictingProcesses></errorData></messageData>");
       },
       "showErrorAlert", "errorQuit,errorContinue*",
       {Text("#errorTitle", L("ProductInstallationTitleConflict")),
        Text("#errorText", L("ProductInstallationconflictingProcessErr")),
        {"#errorParamList li", Check::AllText, "Kivo Paint|Kivo & Helper"}, Text("#errorCode", L("ErrorCodeDetail", {"131"}))},
       [=, this] {
         // Continue on this alert is a retry for the workflow: the button differs from Retry, the
         // message does not.
         click("#errorContinue");
         answered("retryClicked");
       }},
      {"error-system-requirements",
       [=, this] {
         std::string data;
         FWBSUtils::createErrorMessageData(
             data, 195, false, "",
             "<SystemRequirement><FailingDescription>8 GB of memory</FailingDescription>"
             "<LearnMoreUrl><Prod>https://help.test/requirements</Prod><Stage>https://help.test/requirements</Stage>"
             "</LearnMoreUrl></SystemRequirement>");
         workflow("fwInstallError", data);
       },
       "showErrorAlert", "errorLearnMore,errorQuit*",
       {Text("#errorTitle", L("InstallationFailedTitle")),
        Text("#errorText", L("InitErrorIncompatibleHardware", {"8 GB of memory"})), Text("#errorLearnMore", L("LearnMore")),
        Shown("#errorMoreInfo", false)},
       [=, this] {
         // The Learn More address gets a query added on its way to the browser, while the help
         // address of the file-exists step is opened as given.
         EXPECT_EQ(openedBy("#errorLearnMore"), "https://help.test/requirements?mv=product&mv2=znbc");
       }},
      {"path-disk-space",
       [=, this] {
         // The path alert shows the configured install folder, and the recording gateway has not
         // stored the page's earlier answer there, so the step sets it.
         config_.setProductInstallLocation(chosen);
         std::string data;
         FWBSUtils::createErrorMessageData(data, 133, false, "https://help.test/space", "2.5 GB");
         workflow("fwInstallError", data);
       },
       "showErrorAlertForPath", "pathLeftButton,locationRetry*",
       {Text("#pathErrorTitle", L("ProductInstallationTitlediskSpaceErr")),
        Text("#pathErrorText", L("ProductInstallationdiskSpaceErr3", {"2.5 GB"})), Value("#pathErrorLocation", chosen),
        Text("#pathLeftButton", L("Quit")), Text("#locationRetry", L("Retry")), Text("#locationChange", L("Change")),
        Text("#pathMoreInfo", L("MoreInformation")), Shown("#pathAlertIcon"), Shown("#pathSkip", false)}},
      {"path-changed",
       [=, this] {
         ::mkdir(later.c_str(), 0755);
         panel_.setAnswer(later);
         click("#locationChange");
       },
       "showErrorAlertForPath", "pathLeftButton,locationRetry*", {Value("#pathErrorLocation", later)},
       [=, this] {
         click("#locationRetry");
         // The retry must carry the folder just picked, not the one the alert opened with.
         EXPECT_EQ(answered("locationRetryClicked").data, Converted(R"({"installLocation":)" + Quoted(later) + "}"));
       }},
      {"no-network", [=, this] { workflow("fwInstallError", "<messageData><errorData><errorCode>118</errorCode></errorData></messageData>"); },
       "showNoNetworkScreen", "noNetworkQuit,noNetworkRetry*",
       {Text("#noNetworkTitle", L("NoNetworkTitle")), Text("#noNetworkText", L("NoNetwork"))}},
      {"no-network-retried", [=, this] { key("Enter"); }, "showMainScreen", "quitButton", {Value("#progressBar", "58")},
       [=, this] { answered("retryClicked"); }},
      {"proxy", [=, this] { workflow("fwInstallError", "<messageData><errorData><errorCode>124</errorCode></errorData></messageData>"); },
       "showProxyAlert", "proxyCancel,proxyLogin*",
       {Text("#proxyTitle", L("ProxyTitle")), Text("#proxyText", L("ProxyAlert")),
        {"#proxyUserName", Check::LabelText, L("ProxyUserName")}, {"#proxyPassword", Check::LabelText, L("ProxyPassword")},
        {"#proxyRememberMe", Check::LabelText, L("ProxyRememberMe")}, {"#proxyPassword", Check::Attribute, "password", "type"}},
       [=, this] {
         type("proxyUserName", "kim");
         // The "&" has to survive the conversion of the answer. The log is searched for the part
         // before it, so the password would be found there whether or not the "&" had been
         // escaped.
         type("proxyPassword", "s3cret&");
         click("#proxyLogin");
         EXPECT_EQ(answered("proxyAlertLoginButtonClicked").data,
                   Converted(R"({"userName":"kim","password":"s3cret&","rememberMe":"false"})"));
         EXPECT_EQ(sink_.all().find("s3cret"), std::string::npos) << "the proxy password never reaches the log";
       }},
      {"proxy-answered", nullptr, "showMainScreen", "quitButton", {Value("#proxyPassword", "")}},
      {"quit-confirmation", [=, this] { click("#quitButton"); }, "showQuitConfirmation", "quitYes,quitNo*",
       {Text("#quitTitle", L("QuitConfirmationTitle")), Text("#quitText", L("QuitConfirmation")),
        Text("#quitYes", L("Yes")), Text("#quitNo", L("No"))}},
      {"quit-declined", [=, this] { key("Escape"); }, "showMainScreen", "quitButton", {Value("#progressBar", "58")},
       [=, this] { EXPECT_TRUE(handled("quitConfirmationNoClicked")); }},
      {"messages-without-a-screen",
       [=, this] {
         // The page takes its messages in order: its word on the last one comes after the others.
         workflow("updateCodexVersion", "<messageData><updatedCodexVersion>3.1.1</updatedCodexVersion></messageData>");
         // Changes the location field while its screen is not on show. The install-finished step
         // depends on it, because the finish screen is expected to name this folder.
         toPage("pathSelectedInFileBrowser", "{\"selectedPath\":" + Quoted(picked) + "}");
         toPage("somethingTheWorkflowMayAddLater", "{\"x\":\"1\"}");
         ASSERT_TRUE(waitFor([&] {
           return sink_.has(40, "JS", "The page has no screen for the message: somethingTheWorkflowMayAddLater");
         })) << sink_.all();
       },
       "showMainScreen", "quitButton", {Value("#progressBar", "58"), Value("#installLocation", picked)}},
      quitQuestion("quit-asked-near-the-end", [=, this] { closeWindow(); }, "QuitConfirmationTitle", "QuitConfirmation"),
      // The person leaves the question unanswered and the install ends: the finish screen takes its place.
      {"install-finished", [=, this] { workflow("showInstallFinishScreen"); }, "showInstallFinishScreen",
       "installFinishClose,installFinishLaunch*",
       {Text("#installFinishTitle", L("InstallCompleteTitle")), Text("#installFinishText", L("InstallCompleteText", {"Kivo Sketch"})),
        Text("#installFinishWhere", L("InstalledIn", {picked}))},
       [=, this] {
         // The question is gone, and so is what it turned off: the window's close ends the run.
         closeEndsTheRun("showInstallFinishScreen");
         // The gateway only recorded the close above, so the finish screen is still there and
         // Enter can be tried on its primary button, Launch.
         key("Enter");
         answered("fwLaunchProduct");
       }},
      {"install-finished-without-launch",
       [=, this] {
         // With Launch hidden, Close becomes the primary button, and the same Enter key now ends
         // the run instead of starting the product.
         config_.setProperty(ConfigXml::kHideProductLaunch, "true");
         workflow("showInstallFinishScreen");
       },
       "showInstallFinishScreen", "installFinishClose*", {Shown("#installFinishLaunch", false)},
       [=, this] {
         key("Enter");
         answered("cancelClicked");
       }},
      quitQuestion("quit-when-finished", [=, this] { quitCommand(); }, "QuitConfirmationTitle", "QuitConfirmationDone"),
      quitDeclined("quit-when-finished-declined", "showInstallFinishScreen", "installFinishClose*", {},
                   [=, this] { closeEndsTheRun("showInstallFinishScreen"); }),
      {"launching", [=, this] { workflow("showLaunchingProductScreen"); }, "showLaunchingProductScreen", "",
       {Text("#launchingText", L("LaunchingProduct", {"Kivo Sketch"}))}},
      {"quitting", [=, this] { workflow("showQuittingScreen"); }, "showQuittingScreen", "", {Text("#quittingText", L("Quitting"))}},
  };
}

// Walks a two-product set in which the first product fails and is skipped while the second goes
// through. The recording gateway applies no answers, so the steps update the products themselves,
// and the finish list depends on those changes.
std::vector<Step> InstallerPageTest::suiteSteps() {
  const std::string apps = kivo::platform::UnderSystemRoot("/Applications");
  // Names an icon file that these tests never create, so the suite list has to cope with an icon
  // it cannot load.
  sketch_->icons = {{"Size20x19", sandbox_.base() + "/no-such-icon.png"}};
  return {
      {"suite-options", [=, this] { workflow("showSuiteOptionsScreen"); }, "showSuiteOptionsScreen",
       "suiteOptionsCancel,suiteOptionsContinue*",
       {Text("#suiteOptionsText", L("SuiteOptionsText", {"Kivo Studio"})),
        {"#suiteProductList .product-name", Check::AllText, "Kivo Sketch|Kivo Paint"},
        {"#suiteProductList input", Check::AllChecked, "true|false"},
        english() ? Check{"#suiteProductList .product-size", Check::AllText, "1,200 MB|800 MB"}
                  : Check{"#suiteProductList .product-size", Check::AllText, "\u00a0Mo", "", true},
        {"#suiteProductList input", Check::LabelText, "Kivo Sketch"}, Value("#suiteInstallLocation", apps),
        Value("#suiteInstallLanguage", "fr_FR"), Shown("#suiteNothingSelected", false)}},
      {"suite-nothing-selected", [=, this] { click("#suiteProductList li:first-child input"); }, "showSuiteOptionsScreen",
       "suiteOptionsCancel,suiteOptionsContinue*!",
       {{"#suiteProductList input", Check::AllChecked, "false|false"}, Shown("#suiteNothingSelected")}},
      {"suite-all-selected",
       [=, this] {
         // The step before unticked the first product and the second was unticked from the start,
         // so one click on each turns "false|false" into "true|true".
         click("#suiteProductList li:first-child input");
         click("#suiteProductList li:last-child input");
       },
       "showSuiteOptionsScreen", "suiteOptionsCancel,suiteOptionsContinue*",
       {{"#suiteProductList input", Check::AllChecked, "true|true"}},
       [=, this] {
         key("Enter");
         // Each product's element name joins code, platform and version, and the products come in
         // the order of the list.
         EXPECT_EQ(answered("suiteOptionsContinueClicked").data,
                   "<messageData><installLocation>" + apps + "</installLocation><installLanguage>fr_FR</installLanguage>"
                   "<productDetails><KSKT-osx10-64-3.1.0><isSelected>true</isSelected></KSKT-osx10-64-3.1.0>"
                   "<KPNT-osx10-64-2.0.0><isSelected>true</isSelected></KPNT-osx10-64-2.0.0></productDetails>"
                   "</messageData>");
         paint_->isSelected = "true";  // as the workflow takes the answer
         // The weights follow the selection, so they are worked out again once the second product
         // is in and before the first progress report.
         metaData_.computeProductInstallWeights();
       }},
      {"suite-progress",
       [=, this] {
         workflow("showMainScreen");
         progress(0, -1, 100);
         progress(40, 50, -1);
       },
       "showMainScreen", "quitButton", {Text("#progressTitle", L("InstallingSuiteProduct", {"Kivo Sketch", "1", "2"}))}},
      {"suite-error-with-skip",
       [=, this] {
         // Skip appears because other products can still be installed; this resumable error in a
         // suite offers Quit, Skip and Retry together.
         workflow("fwInstallError",
                  "<messageData><errorData><errorCode>113</errorCode><isResumable>true</isResumable></errorData></messageData>");
       },
       "showErrorAlert", "errorQuit,errorSkip,errorRetry*",
       {Text("#errorTitle", L("ProductInstallationTitlegenericHTTPError")),
        Text("#errorText", L("ProductInstallationgenericHTTPError")), Text("#errorSkip", L("Skip"))}},
      {"suite-skipped", [=, this] { click("#errorSkip"); }, "showMainScreen", "quitButton", {},
       [=, this] { answered("skipClicked"); }},
      {"suite-skipped-without-asking",
       [=, this] {
         std::string data;
         FWBSUtils::createErrorMessageData(data, 145, false, "https://help.test/145", "");
         workflow("fwInstallError", data);
         // Read without a wait, so the mediator has to post the skip before handleGatewayMessage
         // returns. It must also come before progress(), which empties the gateway. The exact list
         // proves that nothing else was sent.
         EXPECT_EQ(gateway_.names(), std::vector<std::string>{"T1 skipClicked"});
         metaData_.currentProduct = paint_;  // the workflow moves on
         // Its progress comes after the error: once the page shows it, it had the error's messages.
         progress(30, 10, -1);
       },
       "showMainScreen", "quitButton", {{"#progressTitle", Check::Text, "Kivo Paint", "", true}}},
      {"suite-finished", [=, this] { workflow("showSuiteInstallFinishScreen"); }, "showSuiteInstallFinishScreen",
       "suiteFinishClose*",
       {Text("#suiteFinishTitle", L("SuiteInstallPartialTitle")),
        {"#suiteFinishList .product-name", Check::AllText, "Kivo Sketch|Kivo Paint"},
        {"#suiteFinishList .status", Check::AllText, L("SuiteProductFailed") + "|" + L("SuiteProductInstalled")},
        {"#suiteFinishList .error-text", Check::AllText, L("ProductInstallationFileAlreadyExist")},
        {"#suiteFinishList .error-code", Check::AllText, L("ErrorCodeDetail", {"145"})},
        {"#suiteFinishList .link-button", Check::AllText, L("MoreInformation")},
        {"#suiteFinishList button[data-action=suiteLaunch]", Check::AllText, L("Launch")},
        Text("#suiteFinishWhere", L("InstalledIn", {apps}))},
       [=, this] {
         // Only the installed product has a Launch button, so the selector meets Kivo Paint, whose
         // code and version the answer carries.
         click("#suiteFinishList button[data-action=suiteLaunch]");
         EXPECT_EQ(answered("suiteProductLaunchClicked").data,
                   Converted(R"({"SapCode":"KPNT","Platform":"osx10-64","CodexVersion":"2.0.0"})"));
         // This link belongs to the failed product and carries the address from its skipped error,
         // so the error must be remembered until the end of the run.
         EXPECT_EQ(openedBy("#suiteFinishList .link-button"), "https://help.test/145");
         click("#suiteFinishClose");
         answered("cancelClicked");
         closeEndsTheRun("showSuiteInstallFinishScreen");
       }},
  };
}

std::vector<Step> InstallerPageTest::updateSteps() {
  // The descriptions are HTML escaped inside XML: "&amp;amp;" becomes "&amp;" when the XML is read
  // and "&" when the HTML is shown. The script element must leave no trace in the shown text, and
  // the dependency with an empty description must add no paragraph. The expected text has no
  // spaces between the parts because textContent simply joins them.
  const std::string driver =
      "<DriverInfo><ProductInfo><CodexVersion>3.2.0</CodexVersion>"
      "<Description>&lt;p&gt;Faster brushes &amp;amp; pens&lt;/p&gt;&lt;script&gt;document.title='x'&lt;/script&gt;"
      "</Description><Dependencies>"
      "<Dependency><Description>&lt;p&gt;A new colour engine&lt;/p&gt;&lt;a href='https://help.test/notes'&gt;the notes"
      "&lt;/a&gt;</Description></Dependency>"
      "<Dependency><Description></Description></Dependency></Dependencies></ProductInfo></DriverInfo>";
  return {
      {"checking", [=, this] { workflow("showCheckingUpdateScreen"); }, "showCheckingUpdateScreen", "",
       {Text("#checkingText", L("CheckingForUpdates"))}},
      {"update-available", [=, this] { workflow("showUpdateAvailableScreen", driver); }, "showUpdateAvailableScreen",
       "updateCancel,updateNow*",
       {Text("#updateAvailableTitle", L("UpdateAvailableTitle")),
        Text("#updateVersionText", L("UpdateAvailableVersion", {"Kivo Sketch", "3.2.0"})),
        {"#updateDescription section p", Check::AllText, "Faster brushes & pens|A new colour engine"},
        Text("#updateDescription", "Faster brushes & pensA new colour enginethe notes"),
        Text("#updateDescription a", "the notes"),
        {"#updateDescription", Check::Attribute, L("UpdateDescriptionLabel"), "aria-label"}},
       [=, this] {
         EXPECT_EQ(see({Text("#updateDescription", "")}).values[0].find("#@##@#"), std::string::npos);
         EXPECT_EQ(openedBy("#updateDescription a"), "https://help.test/notes");
         click("#updateNow");
         answered("updateNowClicked");
       }},
      {"update-progress",
       [=, this] {
         workflow("showMainScreen");
         // In an update the product's figure is expected on the bar as it is, 30 for 30, with no
         // share for the other figure as in the install run.
         progress(0, 30, -1);
       },
       "showMainScreen", "quitButton",
       {Text("#progressTitle", L("UpdatingProduct", {"Kivo Sketch"})), Value("#progressBar", "30")}},
      quitQuestion("update-quit-question", [=, this] { click("#quitButton"); }, "QuitConfirmationTitleUpdater",
                   "QuitConfirmationUpdate"),
      quitDeclined("update-quit-declined", "showMainScreen", "quitButton", {Value("#progressBar", "30")}),
      {"update-finished", [=, this] { workflow("showUpdateFinishScreen"); }, "showUpdateFinishScreen",
       "updateFinishClose,updateFinishLaunch*",
       {Text("#updateFinishTitle", L("UpdateCompleteTitle")),
        Text("#updateFinishText", L("UpdatedToVersion", {"Kivo Sketch", "3.2.0"}))},
       [=, this] {
         click("#updateFinishClose");
         answered("cancelClicked");
       }},
      quitQuestion("update-finished-quit-question", [=, this] { quitCommand(); }, "QuitConfirmationTitleUpdater",
                   "QuitConfirmationDone"),
      quitDeclined("update-finished-quit-declined", "showUpdateFinishScreen", "updateFinishClose,updateFinishLaunch*", {},
                   [=, this] { closeEndsTheRun("showUpdateFinishScreen"); }),
      {"update-error",
       [=, this] {
         std::string data;
         // The title speaks of the update because of the run's mode, while the text for the code
         // is shared with the install run.
         FWBSUtils::createErrorMessageData(data, 146, false, "", "");
         workflow("fwInstallError", data);
       },
       "showErrorAlert", "errorQuit*",
       {Text("#errorTitle", L("UpdateFailedTitle")), Text("#errorText", L("ProductInstallationFileMoveError"))}},
      {"check-failed",
       [=, this] {
         std::string data;
         FWBSUtils::createErrorMessageData(data, 119, true, "", "");
         workflow("fwCheckForUpdateError", data);
       },
       "showErrorAlert", "errorQuit,errorRetry*",
       {Text("#errorTitle", L("CheckForUpdateFailedTitle")), Text("#errorText", L("CheckForUpdateFailed"))}},
      {"no-update", [=, this] { workflow("showNoUpdateAvailableScreen"); }, "showNoUpdateAvailableScreen", "noUpdateClose*",
       {Text("#noUpdateTitle", L("NoUpdateTitle")), Text("#noUpdateText", L("NoUpdateAvailable", {"Kivo Sketch"}))},
       [=, this] {
         click("#noUpdateClose");
         answered("cancelClicked");
       }},
  };
}

// Covers the removal from the preferences question to the finish screen. The quit question is
// asked twice, by the window's close and by the button, and each time the screen beneath must
// return.
std::vector<Step> InstallerPageTest::uninstallSteps() {
  return {
      {"uninstall-preferences", [=, this] { workflow("showUninstallPreferencesScreen"); }, "showUninstallPreferencesScreen",
       "uninstallPreferencesCancel,removePreferences,keepPreferences*",
       {Text("#uninstallPreferencesTitle", L("UninstallPreferences")),
        Text("#uninstallPreferencesText", L("UninstallPreferencesText", {"Kivo Sketch"}))}},
      quitQuestion("uninstall-quit-question", [=, this] { closeWindow(); }, "QuitConfirmationTitleUninstaller",
                   "QuitConfirmationUninstall"),
      quitDeclined("uninstall-quit-declined", "showUninstallPreferencesScreen",
                   "uninstallPreferencesCancel,removePreferences,keepPreferences*", {},
                   [=, this] {
                     // Pressed after the declined question, which proves that the controls under
                     // it work again and not merely that the screen is back.
                     click("#removePreferences");
                     answered("removeUninstallPreferencesClicked");
                   }),
      {"uninstall-progress",
       [=, this] {
         workflow("showMainScreen");
         progress(0, 30, -1);
       },
       "showMainScreen", "quitButton", {Text("#progressTitle", L("UninstallingProduct", {"Kivo Sketch"}))}},
      quitQuestion("uninstall-progress-quit-question", [=, this] { click("#quitButton"); },
                   "QuitConfirmationTitleUninstaller", "QuitConfirmationUninstall"),
      quitDeclined("uninstall-progress-quit-declined", "showMainScreen", "quitButton"),
      {"uninstall-error", [=, this] { workflow("fwUninstallError", "<messageData><errorData><errorCode>105</errorCode></errorData></messageData>"); },
       "showErrorAlert", "errorQuit*",
       {Text("#errorTitle", L("UninstallationFailedTitle")),
        Text("#errorText", L("ProductUninstallationInvalidFile", {"Kivo Sketch"}))}},
      {"uninstall-finished", [=, this] { workflow("showUninstallFinishScreen"); }, "showUninstallFinishScreen",
       "uninstallFinishClose*",
       {Text("#uninstallFinishTitle", L("UninstallCompleteTitle")),
        Text("#uninstallFinishText", L("UninstallCompleteText", {"Kivo Sketch"}))},
       [=, this] {
         key("Escape");
         answered("cancelClicked");
         // The close button, off while the uninstall worked, works on its finish screen.
         closeEndsTheRun("showUninstallFinishScreen");
       }},
  };
}

std::vector<Step> InstallerPageTest::packageSteps() {
  // Built through the same map-to-message helper family as real message data and copied into the
  // step that sends it, since this local is gone by then.
  std::string finished;
  FWBSUtils::createMessageDataFromMap(finished, {{"packageName", "Team Pack"}});
  return {
      {"download-options", [=, this] { workflow("showDownloadOptionScreen"); }, "showDownloadOptionScreen",
       "downloadOptionsCancel,downloadOptionsContinue*",
       {Text("#downloadOptionsText", L("DownloadOptionsText", {"Team Pack"})),
        {"#downloadLocation", Check::Attribute, L("DownloadLocationDefault"), "placeholder"},
        {"#downloadLocation", Check::LabelText, L("DownloadLocation")}},
       [=, this] {
         // The "&" must arrive escaped in the answer. The typed folder is not taken into the
         // config, so the finish step still expects the download location set in the constructor.
         type("downloadLocation", "/Users/kim/Downloads & more");
         click("#downloadOptionsContinue");
         EXPECT_EQ(answered("downloadOptionsContinueClicked").data,
                   "<messageData><downloadLocation>/Users/kim/Downloads &amp; more</downloadLocation></messageData>");
       }},
      {"download-progress",
       [=, this] {
         workflow("showMainScreen");
         progress(0, 25, -1);
       },
       "showMainScreen", "quitButton",
       {Text("#progressTitle", L("DownloadingPackage", {"Team Pack"})), Value("#progressBar", "25")}},
      quitQuestion("download-quit-question", [=, this] { click("#quitButton"); }, "QuitConfirmationTitleDownloader",
                   "QuitConfirmationDownload"),
      quitDeclined("download-quit-declined", "showMainScreen", "quitButton", {Value("#progressBar", "25")}),
      {"download-finished", [=, this] { workflow("showDownloadFinishScreen", finished); }, "showDownloadFinishScreen",
       "downloadFinishClose,openInFinder*",
       {Text("#downloadFinishText", L("DownloadCompleteText", {"Team Pack"})), Text("#openInFinder", L("ShowFile"))},
       [=, this] {
         click("#openInFinder");
         ASSERT_TRUE(waitFor([&] {
           // The lock is released on each return of the condition and taken anew after the wait; a
           // std::mutex cannot be locked twice by one thread.
           std::lock_guard<std::mutex> lock(mutex_);
           return !revealed_.empty();
         }));
         std::lock_guard<std::mutex> lock(mutex_);
         EXPECT_EQ(revealed_.back(), sandbox_.base() + "/downloads/pack.zip");
       }},
      quitQuestion("download-finished-quit-question", [=, this] { quitCommand(); }, "QuitConfirmationTitleDownloader",
                   "QuitConfirmationDone"),
      quitDeclined("download-finished-quit-declined", "showDownloadFinishScreen", "downloadFinishClose,openInFinder*", {},
                   [=, this] { closeEndsTheRun("showDownloadFinishScreen"); }),
      {"download-error",
       [=, this] {
         std::string data;
         // Not marked as resumable, yet Retry is expected: for a package download a full disk can
         // be freed and tried again.
         FWBSUtils::createErrorMessageData(data, 120, false, "", "");
         workflow("downloadPackageError", data);
       },
       "showErrorAlert", "errorQuit,errorRetry*",
       {Text("#errorTitle", L("PackageDownloadDiskSpaceTitle")), Text("#errorText", L("PackageDownloadDiskSpaceError"))}},
      {"package-expired", [=, this] { workflow("showPackageExpiredScreen"); }, "showPackageExpiredScreen",
       "packageExpiredQuit,openAdminConsole*",
       {Text("#packageExpiredTitle", L("PackageExpiredTitle")), Text("#packageExpiredText", L("PackageExpired"))},
       [=, this] {
         EXPECT_EQ(openedBy("#openAdminConsole"), "https://admin.test/console?mv=product&mv2=znbc");
       }},
      {"desktop-manager-error", [=, this] { workflow("znbInstallError", "<messageData><errorData><errorCode>23</errorCode></errorData></messageData>"); },
       "showErrorAlert", "errorQuit*",
       {Text("#errorTitle", L("InstallationFailedTitle")), Text("#errorText", L("ZNBInstallErrorDiskSpace"))}},
  };
}

TEST_P(InstallerPageTest, EveryMessageShowsWhatItsDataCarries) {
  start();
  // A failed ASSERT in start() leaves only start(), so without this check the test would go on to
  // use a page that never loaded.
  if (HasFatalFailure()) return;
  // The colour scheme of the run is the page's.
  const std::string scheme = GetParam().scheme;
  // Proves that the wrapper's flag took effect. Otherwise a dark or forced run would pass while
  // repeating the light one.
  EXPECT_EQ(js("String(matchMedia('(prefers-color-scheme: dark)').matches)"), scheme == "dark" ? "true" : "false");
  EXPECT_EQ(js("String(matchMedia('(forced-colors: active)').matches)"), scheme == "forced" ? "true" : "false");
  // In forced colours the background comes from the browser's palette and not from the page, so no
  // fixed value is expected.
  if (scheme != "forced") {
    EXPECT_EQ(js("getComputedStyle(document.body).backgroundColor"),
              scheme == "dark" ? "rgb(30, 31, 34)" : "rgb(255, 255, 255)");
  }
  // The page takes its language from the initialize message, which may still be on its way.
  const std::string lang = std::string(GetParam().locale) == "en_US" ? "en-US" : "fr-FR";
  EXPECT_TRUE(waitFor([&] { return js("document.documentElement.lang") == lang; }))
      << js("document.documentElement.lang");
  // The installer's own page, in any language: no browser offers to translate it.
  EXPECT_EQ(js("String(document.documentElement.translate)"), "false");
  // If the tag is absent the expression yields "null", which fails the comparison instead of
  // raising a script error.
  EXPECT_EQ(js("String(document.querySelector('meta[name=google]') && "
               "document.querySelector('meta[name=google]').content)"),
            "notranslate");
  // The window's title is the one the installer gives a run of its kind.
  EXPECT_EQ(js("document.title"), mediator_->getWindowTitle());
  // A mode without a case would run only the checks above and still pass, so a new mode needs an
  // entry here as well as in Runs() and ModeName().
  switch (GetParam().mode) {
    case 0: run(installSteps()); break;
    case 4: run(suiteSteps()); break;
    case 2: run(updateSteps()); break;
    case 1: run(uninstallSteps()); break;
    case 6: run(packageSteps()); break;
  }
}

// Two languages, two schemes and five modes make 20 runs, and the forced-colours run is the 21st.
// Each one starts its own browser, so another language or scheme in the loops adds ten more.
std::vector<PageRun> Runs() {
  std::vector<PageRun> runs;
  for (const char* locale : {"en_US", "fr_FR"}) {
    for (const char* scheme : {"light", "dark"}) {
      for (int32_t mode : {0, 4, 2, 1, 6}) runs.push_back({locale, scheme, mode});
    }
  }
  runs.push_back({"en_US", "forced", 0});
  return runs;
}

INSTANTIATE_TEST_SUITE_P(Screens, InstallerPageTest, ::testing::ValuesIn(Runs()), RunName);

}  // namespace
