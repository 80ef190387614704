// Runs of the installer with its page, as a person walks them: the page tester (HTMLViewTester.dylib
// in the tester folder) clicks through the headless page and records what the page shows. A slow
// install into a folder chosen with Change, an install whose engine fails, and an update; and what
// the helper copy of a run as root holds of its front. Pictures of the walks land in the build folder.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "InstallerBundle.h"
#include "ProcessCapture.h"
#include "ShippedDictionary.h"
#include "support/KivoServices.h"
#include "support/OpenDescriptors.h"
#include "support/PackageFixtures.h"
#include "support/PrivateLockFolder.h"
#include "support/Sandbox.h"

#ifdef KIVO_HTMLVIEW_TESTER_LIBRARY
namespace {

using e2e::CountOf;

constexpr const char* kEndBanner = "Workflow end. Version: 5.6.0.788";

// What a walk did: its result lines, and the values it recorded ("record ID: TEXT"), per id in order.
struct Walk {
  std::string text;
  std::map<std::string, std::vector<std::string>> records;
  bool done() const { return text.find("\ndone") != std::string::npos && text.find("failed") == std::string::npos; }
  std::string last(const std::string& id) const {
    auto it = records.find(id);
    return it == records.end() || it->second.empty() ? "(not recorded)" : it->second.back();
  }
};

Walk ReadWalk(const std::string& path) {
  Walk walk;
  walk.text = e2e::ReadFile(path);
  std::istringstream in(walk.text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("record ", 0) != 0) continue;
    const size_t colon = line.find(": ", 7);
    if (colon == std::string::npos) continue;
    walk.records[line.substr(7, colon - 7)].push_back(line.substr(colon + 2));
  }
  return walk;
}

class PageRunsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::PlaceInstallEngine(sandbox_.root());
    engineRecord_ = sandbox_.base() + "/fwim.jsonl";
    const std::string testerFolder = sandbox_.root() + "/Library/Application Support/Zubro";
    e2e::MakeDirs(testerFolder);
    e2e::CopyFile(KIVO_HTMLVIEW_TESTER_LIBRARY, testerFolder + "/HTMLViewTester.dylib", 0755);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    shots_ = std::string(KIVO_BINARY_DIR) + "/screenshots/page-runs/" + info->name();
    e2e::MakeDirs(shots_);
    english_ = ParseDictionary(std::string(KIVO_SOURCE_DIR) + "/resources/Dictionary/en_US.json");
  }

  static Json::Value ParseDictionary(const std::string& path) {
    Json::Value v;
    std::ifstream in(path);
    Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr);
    return v;
  }
  // An English text of the page with its first value filled in ("[...]" parts kept when the value
  // is there).
  std::string english(const std::string& key, const std::string& value = "") const {
    std::string text = english_[key]["message"].asString();
    EXPECT_FALSE(text.empty()) << key;
    for (size_t open; (open = text.find('[')) != std::string::npos;) {
      const size_t close = text.find(']', open);
      if (close == std::string::npos) break;
      text = text.substr(0, open) + (value.empty() ? "" : text.substr(open + 1, close - open - 1)) + text.substr(close + 1);
    }
    for (size_t at; (at = text.find("{0}")) != std::string::npos;) text.replace(at, 3, value);
    return text;
  }
  std::string screenshot(const std::string& name) const {
    const std::string png = shots_ + "/" + name + ".png";
    ::unlink(png.c_str());
    return "screenshot " + png + "\n";
  }

  // The bundle's deployment values with the given changes, in a file of the sandbox.
  std::string deployment(const std::string& bundle, const std::map<std::string, std::string>& changes) {
    Json::Value values;
    std::ifstream in(bundle + "/Contents/Resources/deployment.json");
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &values, nullptr)) values = Json::objectValue;
    for (const auto& [key, value] : changes) values[key] = value;
    const std::string path = sandbox_.base() + "/deployment-" + std::to_string(++files_) + ".json";
    std::ofstream(path, std::ios::trunc) << values.toStyledString();
    return path;
  }

  std::map<std::string, std::string> baseEnv() const {
    return {{"KIVO_SYSTEM_ROOT", sandbox_.root()},
            {"KIVO_HOME", sandbox_.home()},
            {"KIVO_FWIM_RECORD", engineRecord_},
            {"KIVO_LOCK_FOLDER", locks_.path()}};
  }

  // Every service address names the stand-in `services`; the installer's intercept address is its
  // "/oobe/" folder, where the sign-in pages end. The sign-in library's key stays in the sandbox; the
  // system browser a browser sign-in opens beside the page is a program that does nothing.
  std::map<std::string, std::string> servicesEnv(const std::string& bundle, kivo::test::KivoServices& services) {
    const std::string host = "127.0.0.1:" + std::to_string(services.port());
    std::map<std::string, std::string> changes{{"reachabilityURL", services.base() + "/"},
                                               {"vekRedirectOrigin", services.base()},
                                               {"signinInterceptOrigin", services.base()},
                                               {"installerInterceptUrl", services.base() + "/oobe/"}};
    for (const char* key : kivo::test::kServiceHostKeys) {
      changes[key] = host;
    }
    for (const auto& [key, value] : e2e::SignInKeysAt(host)) changes[key] = value;
    std::map<std::string, std::string> env = baseEnv();
    env["KIVO_DEPLOYMENT_CONFIG"] = deployment(bundle, changes);
    env["KIVO_CA_FILE"] = services.caFile();
    env["KIVO_KEYCHAIN_KEY_STORE"] = "file";
    env["BROWSER"] = "true";
    return env;
  }

  // No network: the reachability page and every service on a loopback port that refuses, the rest
  // through a proxy that refuses too. The product installs from its bundle without signing in.
  std::map<std::string, std::string> offlineEnv(const std::string& bundle) {
    const std::string refusing = "127.0.0.1:" + std::to_string(kivo::test::RefusingLoopbackPort());
    std::map<std::string, std::string> changes{{"reachabilityURL", "https://" + refusing + "/"}};
    for (const char* key : kivo::test::kServiceHostKeys) {
      changes[key] = refusing;
    }
    std::map<std::string, std::string> env = baseEnv();
    env["KIVO_DEPLOYMENT_CONFIG"] = deployment(bundle, changes);
    env["https_proxy"] = "http://127.0.0.1:" + std::to_string(kivo::test::RefusingLoopbackPort());
    env["no_proxy"] = "127.0.0.1,localhost";
    return env;
  }

  // The installer run with its page, headless, walked by `steps`; returns what the walk did.
  Walk walk(const std::string& executable, const std::vector<std::string>& args, std::map<std::string, std::string> env,
            const std::string& steps, e2e::ProcessResult* result) {
    const std::string walked = prepareWalk(env, steps);
    *result = e2e::Run(executable, args, env, std::chrono::seconds(240));
    return ReadWalk(walked);
  }
  // The same, with the run's standard output and standard error apart; with `tmpfs` set, the run
  // sees a tmpfs of `tmpfsKiB` KiB there (e2e::RunCapturing).
  Walk walk(const std::string& executable, const std::vector<std::string>& args, std::map<std::string, std::string> env,
            const std::string& steps, e2e::Captured* result, const std::string& tmpfs = "", unsigned tmpfsKiB = 0) {
    const std::string walked = prepareWalk(env, steps);
    *result = e2e::RunCapturing(executable, args, env, std::chrono::seconds(240), tmpfs, tmpfsKiB);
    return ReadWalk(walked);
  }
  // Writes the walk's script and points the run's environment at it; returns the result file's path.
  std::string prepareWalk(std::map<std::string, std::string>& env, const std::string& steps) {
    const std::string script = sandbox_.base() + "/walk-" + std::to_string(++files_) + ".txt";
    const std::string walked = sandbox_.base() + "/walked-" + std::to_string(files_) + ".txt";
    e2e::WriteFile(script, steps);
    env["KIVO_WEBVIEW_HEADLESS"] = "1";
    env["KIVO_HTMLVIEW_TESTER_SCRIPT"] = script;
    env["KIVO_HTMLVIEW_TESTER_RESULT"] = walked;
    return walked;
  }

  std::string logText() const { return e2e::InstallerLogText(sandbox_.home()); }

  // The product fixture's bundle; with `skipLaunch` its settings leave the product unlaunched after
  // the install, so that a run with the page ends on the finish screen. `driverName` replaces the
  // product's name element in its driver file (as the driver writes it, entities and all).
  std::string productBundle(bool skipLaunch, const std::string& driverName = "") {
    std::string fixture = "product";
    if (skipLaunch || !driverName.empty()) {
      fixture = sandbox_.base() + "/fixture";
      const e2e::ProcessResult copied =
          e2e::Run("/bin/cp", {"-R", std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/bundles/product", fixture}, {});
      EXPECT_EQ(copied.status, 0) << copied.output;
      if (skipLaunch) replaceIn(fixture + "/resources/Config.xml", "<SkipLaunch>false</SkipLaunch>", "<SkipLaunch>true</SkipLaunch>");
      if (!driverName.empty()) {
        replaceIn(fixture + "/products/Driver.xml", "<Name>Kivo Sketch</Name>", "<Name>" + driverName + "</Name>");
      }
    }
    return e2e::AssembleFixtureBundle(sandbox_.base() + "/dist", fixture, KIVO_ZUBROPIM_LIBRARY);
  }
  static void replaceIn(const std::string& path, const std::string& from, const std::string& to) {
    std::string text = e2e::ReadFile(path);
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << path;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    ::unlink(path.c_str());
    e2e::WriteFile(path, text);
  }

  kivo::test::PrivateLockFolder locks_{36875944, 1133816989, 19791198};
  kivo::test::Sandbox sandbox_;
  std::string engineRecord_, shots_;
  Json::Value english_;
  int files_ = 0;
};

// The person changes the install folder with Change (the folder panel answers a folder of the
// sandbox) and installs into it while the engine reports its progress slowly: the progress screen
// names the product, its bar moves, the time left shows once the installer can tell, and the finish
// screen names the product and its own folder inside the chosen one. The product is in that folder.
TEST_F(PageRunsProcessTest, SlowInstallIntoAChosenFolderShowsItsProgressAndEndsOnTheFinishScreen) {
  const std::string bundle = productBundle(true);
  const std::string chosen = sandbox_.base() + "/Chosen Apps";
  e2e::MakeDirs(chosen);
  const std::string panel = sandbox_.base() + "/panel";
  e2e::WriteFile(panel, "#!/bin/sh\nprintf '%s\\n' '" + chosen + "'\n", 0700);
  std::map<std::string, std::string> env = offlineEnv(bundle);
  env["KIVO_FOLDER_PANEL"] = panel;
  // About 45 seconds of progress: long enough for the installer to estimate the time left.
  env["KIVO_FWIM_SCRIPT"] = R"({"progressCount": 60, "delayMs": 750})";
  e2e::ProcessResult run;
  const Walk walked = walk(bundle + "/Contents/MacOS/Install", {}, env,
                           "wait showInstallOptionScreen 90\n"
                           "record installLocation\n"
                           "click changeLocation\n"
                           "waitselector #installLocation[title*=\"Chosen\"] 30\n"
                           "record installLocation\n" +
                               screenshot("options") +
                               "click installOptionsContinue\n"
                               "wait showMainScreen 60\n"
                               "waitselector #progressBar:not([value=\"0\"]) 60\n"
                               "record progressBar\n"
                               "record progressTitle\n" +
                               screenshot("progress") +
                               "waitselector #timeLeft[data-minutes*=\"-\"] 120\n"
                               "record timeLeft\n"
                               "record progressBar\n"
                               "record progressTitle\n" +
                               screenshot("time-left") +
                               "wait showInstallFinishScreen 120\n"
                               "record installFinishText\n"
                               "record installFinishWhere\n"
                               "record installFinishLaunch\n" +
                               screenshot("finish") + "click installFinishClose\n",
                           &run);
  ASSERT_TRUE(walked.done()) << walked.text << logText();
  EXPECT_EQ(run.status, 0) << walked.text;
  EXPECT_EQ(walked.records.at("installLocation").front(), sandbox_.root() + "/Applications")
      << "the Applications folder when nothing else is known";
  EXPECT_EQ(walked.last("installLocation"), chosen);
  EXPECT_EQ(walked.last("progressTitle"), english("InstallingProduct", "Kivo Sketch"));
  const std::vector<std::string>& bar = walked.records.at("progressBar");
  ASSERT_EQ(bar.size(), 2u);
  EXPECT_GT(std::atoi(bar[0].c_str()), 0);
  EXPECT_GT(std::atoi(bar[1].c_str()), std::atoi(bar[0].c_str())) << "the bar moves";
  EXPECT_NE(walked.last("timeLeft").find("minutes left"), std::string::npos) << walked.last("timeLeft");
  EXPECT_EQ(walked.last("installFinishText"), english("InstallCompleteText", "Kivo Sketch"));
  EXPECT_EQ(walked.last("installFinishWhere"), english("InstalledIn", chosen + "/Kivo Sketch"))
      << "the product's own folder, inside the folder chosen";
  EXPECT_TRUE(e2e::Exists(chosen + "/Kivo Sketch/Application.json")) << "installed where the person chose";
  EXPECT_FALSE(e2e::Exists(sandbox_.root() + "/Applications/Kivo Sketch"));
}

// The engine reports that the disk is full: the page says so in words, offers no retry for an error
// that cannot be resumed and no Skip (nothing was skipped in a single-product run), and Quit ends
// the run without a finish screen. The product's name holds "&", "<" and ">": the header shows it
// as the person reads it, not as the driver file escapes it.
TEST_F(PageRunsProcessTest, FailingInstallShowsTheErrorInWordsWithoutSkip) {
  const std::string bundle = productBundle(true, "Kivo Sketch &amp; Paint &lt;Pro&gt;");
  std::map<std::string, std::string> env = offlineEnv(bundle);
  // The engine reports the error and waits for the person's answer.
  env["KIVO_FWIM_SCRIPT"] =
      R"({"progress": [30, 60], "errors": [{"errorCode": 120, "resumable": false}], "withholdFinished": true})";
  e2e::ProcessResult run;
  const Walk walked = walk(bundle + "/Contents/MacOS/Install", {}, env,
                           "wait showInstallOptionScreen 90\n"
                           "click installOptionsContinue\n"
                           "wait showErrorAlert 120\n"
                           "record entityName\n"
                           "record errorTitle\n"
                           "record errorText\n"
                           "record errorCode\n"
                           "record errorRetry\n"
                           "record errorSkip\n"
                           "record errorQuit\n" +
                               screenshot("error") + "click errorQuit\n",
                           &run);
  ASSERT_TRUE(walked.done()) << walked.text << logText();
  EXPECT_EQ(run.status, 0) << walked.text;
  EXPECT_EQ(walked.last("entityName"), "Kivo Sketch & Paint <Pro>");
  EXPECT_EQ(walked.last("errorTitle"), "Not enough disk space");
  EXPECT_EQ(walked.last("errorText"), english("ProductInstallationdiskSpaceErr"));
  EXPECT_EQ(walked.last("errorCode"), "Error code: 120");
  EXPECT_EQ(walked.last("errorRetry"), "(hidden)");
  EXPECT_EQ(walked.last("errorSkip"), "(hidden)");
  EXPECT_EQ(walked.last("errorQuit"), "Quit");
  const std::string log = logText();
  EXPECT_EQ(log.find("Message: 'showInstallFinishScreen'"), std::string::npos) << "no finish screen after a failure";
  EXPECT_GE(CountOf(log, kEndBanner), 1u);
}

// Without the install engine, the alert after Continue says which library is missing and where it
// was looked for, before the generic words (opening the installer again would not help). Quit ends
// the run with 0, as every page run the person closes, and the run's line on standard error says
// the same as the alert, with the log's path, as a silent run's line does.
TEST_F(PageRunsProcessTest, AMissingInstallEngineIsNamedInTheAlertAndOnStandardError) {
  const std::string library =
      sandbox_.root() + "/Library/Application Support/Zubro/Zubro Desktop Common/FWBox/FWIM.dylib";
  ASSERT_EQ(::unlink(library.c_str()), 0);
  const std::string bundle = productBundle(true);
  e2e::Captured run;
  const Walk walked = walk(bundle + "/Contents/MacOS/Install", {}, offlineEnv(bundle),
                           "wait showInstallOptionScreen 90\n"
                           "click installOptionsContinue\n"
                           "wait showErrorAlert 120\n"
                           "record errorText\n"
                           "record errorCause\n" +
                               screenshot("engine-missing") + "click errorQuit\n",
                           &run);
  ASSERT_TRUE(walked.done()) << walked.text << logText();
  EXPECT_EQ(run.status, 0) << walked.text << run.err;
  const std::string cause = english("InstallEngineMissing", library);
  EXPECT_EQ(walked.last("errorCause"), cause);
  EXPECT_EQ(walked.last("errorText"), english("InitErrorGeneric"));
  EXPECT_EQ(run.err, cause + " " + english("InitErrorGeneric") + " Installer log: " + sandbox_.home() +
                         "/Library/Logs/Nimbrel/ZNB/ZubroDownload/FWInstaller.log\n");
  EXPECT_EQ(run.out.find("Exit Code"), std::string::npos) << "the exit-code line is the silent run's";
}

// The product is its payload alone (the README's sample bundle, here with a file of 5 MiB in it), and
// the install folder is a 4 MiB tmpfs: the engine's copy of the payload meets the full volume. The
// alert says, below its words, how much more to free, in the run's language, with the figure and
// the sentence of the run's line on standard error.
TEST_F(PageRunsProcessTest, AFullVolumesAlertSaysHowMuchMoreToFreeInTheWordsOfTheLine) {
  const std::string folder = sandbox_.base() + "/small";
  e2e::MakeDirs(folder);
  if (!e2e::CanMountPrivateTmpfs(folder)) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  const std::string fixture = sandbox_.base() + "/large-payload";
  const e2e::ProcessResult copied =
      e2e::Run("/bin/cp", {"-R", std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/bundles/product", fixture}, {});
  ASSERT_EQ(copied.status, 0) << copied.output;
  replaceIn(fixture + "/resources/Config.xml", "<SkipLaunch>false</SkipLaunch>", "<SkipLaunch>true</SkipLaunch>");
  e2e::WriteFile(fixture + "/products/KSKT/large.bin", std::string(5u << 20, 'k'));
  const std::string bundle = e2e::AssembleFixtureBundle(sandbox_.base() + "/dist", fixture, KIVO_ZUBROPIM_LIBRARY);
  // A text of the shipped dictionary with its value, the optional part around it kept.
  const auto words = [](const std::string& locale, const std::string& key, const std::string& value) {
    std::string text = e2e::ShippedWords(locale, key, {value});
    std::erase(text, '[');
    std::erase(text, ']');
    return text;
  };
  for (const bool french : {false, true}) {
    const std::string locale = french ? "fr_FR" : "en_US";
    SCOPED_TRACE(locale);
    e2e::Captured run;
    // A folder on the small volume (its top level is no install folder).
    const Walk walked = walk(bundle + "/Contents/MacOS/Install", {"--installDir=" + folder + "/Apps"},
                             e2e::InLanguage(offlineEnv(bundle), french),
                             "wait showInstallOptionScreen 90\n"
                             "click installOptionsContinue\n"
                             "wait showErrorAlert 120\n"
                             "record errorText\n"
                             "record errorCause\n" +
                                 screenshot("full-volume-" + locale) + "click errorQuit\n",
                             &run, folder, 4096);
    ASSERT_TRUE(walked.done()) << walked.text << run.err << logText();
    EXPECT_EQ(run.status, 0) << walked.text << run.err;
    // The figure of the line, in the sentence of the run's language.
    const std::string shortfall = e2e::ShippedWords(locale, "DiskSpaceShortfall", {"0"});
    const std::string before = shortfall.substr(0, shortfall.find('0'));
    const size_t at = run.err.find(before);
    ASSERT_NE(at, std::string::npos) << run.err;
    const size_t digits = run.err.find_first_not_of("0123456789", at + before.size());
    const std::string megabytes = run.err.substr(at + before.size(), digits - at - before.size());
    ASSERT_FALSE(megabytes.empty()) << run.err;
    EXPECT_GT(std::stoul(megabytes), 0u) << run.err;
    const std::string cause = e2e::ShippedWords(locale, "DiskSpaceShortfall", {megabytes});
    // The page's text as the walk records it: every run of blanks (a no-break space too) one blank.
    EXPECT_EQ(walked.last("errorCause"), std::regex_replace(cause, std::regex("\u00a0"), " "));
    const std::string message = words(locale, "ProductInstallationdiskSpaceErr", folder + "/Apps");
    EXPECT_EQ(walked.last("errorText"), message);
    EXPECT_NE(run.err.find(message + " " + cause + e2e::LogEnding(locale, sandbox_.home() +
                                                                              "/Library/Logs/Nimbrel/ZNB/ZubroDownload/"
                                                                              "FWInstaller.log")),
              std::string::npos)
        << run.err;
  }
}

// An update with the page, after the person signed in on the stand-in's sign-in page: the installed
// product's update (the engine names it, with its package on the stand-in) is offered with its new version and
// both parts of its description, installed on "Update now", and the finish screen says which
// version the product has now and names its folder.
TEST_F(PageRunsProcessTest, UpdateShowsTheNewVersionAndItsDescriptionAndEndsOnTheFinishScreen) {
  const std::string bundle = productBundle(true);
  e2e::MakeDirs(sandbox_.base() + "/services");
  e2e::MakeDirs(sandbox_.base() + "/server");
  kivo::test::KivoServices services(sandbox_.base() + "/services", sandbox_.base() + "/server");
  std::map<std::string, std::string> env = servicesEnv(bundle, services);
  const e2e::ProcessResult installed = e2e::Run(bundle + "/Contents/MacOS/Install", {"--silent=1"}, env, std::chrono::seconds(150));
  ASSERT_EQ(installed.status, 0) << installed.output;
  ASSERT_EQ(e2e::InstalledProducts(sandbox_.root()), "KSKT 3.1.0\n");

  const std::string source = sandbox_.base() + "/update/KSKT";
  e2e::MakeDirs(source);
  e2e::WriteFile(source + "/Application.json", "{\"version\": \"3.2.0\"}\n");
  kivo::test::PackageFiles files;
  ASSERT_TRUE(kivo::test::WritePackage(sandbox_.base() + "/server/update", "KSKTCore", kivo::test::AssetKind::Zip,
                                       source, services.base() + "/update", 64 * 1024, files));
  Json::Value script;
  script["availableUpdates"] =
      "<DriverInfo><ProductInfo><Name>Kivo Sketch</Name><SAPCode>KSKT</SAPCode><CodexVersion>3.2.0</CodexVersion>"
      "<Platform>osx10-64</Platform><BaseVersion>3.0</BaseVersion><Packages><Package><PackageName>KSKTCore"
      "</PackageName><PackageVersion>3.2.0</PackageVersion><ManifestURL>" + files.manifestURL + "</ManifestURL>"
      "</Package></Packages><Description>&lt;p&gt;Faster brushes&lt;/p&gt;</Description><Dependencies><Dependency>"
      "<Description>&lt;p&gt;A new colour engine&lt;/p&gt;</Description></Dependency></Dependencies>"
      "</ProductInfo></DriverInfo>";
  env["KIVO_FWIM_SCRIPT"] = Json::writeString(Json::StreamWriterBuilder(), script);
  e2e::ProcessResult run;
  const Walk walked = walk(bundle + "/Contents/MacOS/Install",
                           {"--update=1", "--sapCode=KSKT", "--baseVersion=3.0", "--productPlatform=osx10-64"}, env,
                           "view tyx\nwaitfor outcome 90\ntype outcome code\nclick signin-continue\nview main\n"
                           "wait showUpdateAvailableScreen 120\n"
                           "record updateVersionText\n"
                           "record updateDescription\n" +
                               screenshot("update-available") +
                               "click updateNow\n"
                               "wait showUpdateFinishScreen 120\n"
                               "record updateFinishText\n"
                               "record updateFinishWhere\n" +
                               screenshot("update-finished") + "click updateFinishClose\n",
                           &run);
  ASSERT_TRUE(walked.done()) << walked.text << logText();
  EXPECT_EQ(walked.last("updateVersionText"), "Version 3.2.0 of Kivo Sketch is available.");
  EXPECT_EQ(walked.last("updateDescription"), "Faster brushesA new colour engine") << "both parts, without their separator";
  EXPECT_EQ(walked.last("updateFinishText"), "Kivo Sketch is updated to version 3.2.0.");
  EXPECT_EQ(walked.last("updateFinishWhere"), english("InstalledIn", sandbox_.root() + "/Applications/Kivo Sketch"))
      << "the product's own folder, in the default location";
  EXPECT_EQ(e2e::ReadFile(sandbox_.root() + "/Applications/Kivo Sketch/Application.json"), "{\"version\": \"3.2.0\"}\n");
  EXPECT_EQ(e2e::InstalledProducts(sandbox_.root()), "KSKT 3.2.0\n");
}

// The update check fails (the engine reports error 125, resumable, and ends the check as usual):
// the page keeps the error alert and never shows "No update available". Retry checks again, and
// Quit (confirmed, as for every alert that offers Retry) on the second error ends the run without
// any update screen. A silent run of the same check
// ends with the error's code.
TEST_F(PageRunsProcessTest, FailedUpdateCheckKeepsItsErrorAndRetryChecksAgain) {
  const std::string bundle = productBundle(true);
  e2e::MakeDirs(sandbox_.base() + "/services");
  e2e::MakeDirs(sandbox_.base() + "/server");
  kivo::test::KivoServices services(sandbox_.base() + "/services", sandbox_.base() + "/server");
  std::map<std::string, std::string> env = servicesEnv(bundle, services);
  const e2e::ProcessResult installed = e2e::Run(bundle + "/Contents/MacOS/Install", {"--silent=1"}, env, std::chrono::seconds(150));
  ASSERT_EQ(installed.status, 0) << installed.output;

  // Every check reports the error, then finishes and finds no update.
  env["KIVO_FWIM_SCRIPT"] = R"({"availableUpdates": "", "errors": [{"errorCode": 125, "resumable": true}]})";
  const std::vector<std::string> update = {"--update=1", "--sapCode=KSKT", "--baseVersion=3.0",
                                           "--productPlatform=osx10-64"};
  ::unlink(engineRecord_.c_str());
  e2e::ProcessResult run;
  const Walk walked = walk(bundle + "/Contents/MacOS/Install", update, env,
                           "view tyx\nwaitfor outcome 90\ntype outcome code\nclick signin-continue\nview main\n"
                           "waitselector #errorAlert:not([hidden]) 120\n"
                           "record errorCode\n"
                           "record errorRetry\n"
                           "record errorQuit\n" +
                               screenshot("check-error") +
                               "click errorRetry\n"
                               "waitselector #errorAlert:not([hidden]) 120\n"
                               "record errorCode\n"
                               "record noUpdateAvailableScreen\n"
                               "click errorQuit\n"
                               "waitselector #quitConfirmation:not([hidden]) 30\n"
                               "click quitYes\n",
                           &run);
  ASSERT_TRUE(walked.done()) << walked.text << logText();
  EXPECT_EQ(run.status, 0) << "a page run ends with 0 once the person quits: " << walked.text;
  ASSERT_EQ(walked.records.at("errorCode").size(), 2u) << walked.text;
  for (const std::string& code : walked.records.at("errorCode")) EXPECT_EQ(code, "Error code: 125");
  EXPECT_EQ(walked.records.at("errorRetry").front(), english("Retry"));
  EXPECT_EQ(walked.last("errorQuit"), "Quit");
  EXPECT_EQ(walked.last("noUpdateAvailableScreen"), "(hidden)");
  const std::string log = logText();
  EXPECT_EQ(log.find("Message: 'showNoUpdateAvailableScreen'"), std::string::npos) << "the failed check shows no result";
  EXPECT_EQ(log.find("Message: 'showUpdateAvailableScreen'"), std::string::npos);
  EXPECT_GE(CountOf(log, kEndBanner), 1u);
  EXPECT_EQ(CountOf(e2e::ReadFile(engineRecord_), "\"checkForUpdate\""), 2u) << "the retry checked again";

  const e2e::ProcessResult silent = e2e::Run(bundle + "/Contents/MacOS/Install", {update[0], update[1], update[2],
                                             update[3], "--silent=1"}, env, std::chrono::seconds(150));
  EXPECT_NE(silent.output.find("Exit Code: 125"), std::string::npos) << silent.output;
  EXPECT_EQ(e2e::InstalledProducts(sandbox_.root()), "KSKT 3.1.0\n");
}

// A run as root starts its elevated helper copy itself, while the page server holds the browser's
// connections and the transfers hold theirs: the copy holds none of the front's open files but the
// standard streams it is handed, not even one the front was itself started with (at 3, without
// close-on-exec); what waits for the copy (its keeper) holds its standard streams and nothing else.
TEST_F(PageRunsProcessTest, TheHelperCopyOfARunAsRootHoldsNoOpenFileOfTheFront) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a run as root starts its helper copy itself";
  const std::string bundle = productBundle(true);
  std::map<std::string, std::string> env = offlineEnv(bundle);
  // The engine installs until it is cancelled: the helper copy stays while it is looked at.
  env["KIVO_FWIM_SCRIPT"] = R"({"withholdFinished": true, "progress": [10]})";
  const std::string executable = bundle + "/Contents/MacOS/Install";
  const kivo::test::LeakedPipe startedWith;  // without close-on-exec: the front gets it
  ASSERT_TRUE(startedWith.ok());
  e2e::ProcessResult run;
  Walk walked;
  std::thread person([&] {
    walked = walk(executable, {}, env,
                  "wait showInstallOptionScreen 90\n"
                  "click installOptionsContinue\n"
                  "wait showMainScreen 60\n"
                  "waitfor kivoNeverShown 600\n",
                  &run);
  });
  std::vector<pid_t> helpers, fronts;
  bool installing = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
       !installing && std::chrono::steady_clock::now() < deadline;) {
    helpers = e2e::HelpersOf(bundle);
    fronts.clear();
    for (pid_t pid : e2e::ProcessesWith(executable)) {
      if (e2e::ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline").find("--pipename") == std::string::npos)
        fronts.push_back(pid);
    }
    installing = helpers.size() == 1 && fronts.size() == 1 &&
                 e2e::ReadFile(engineRecord_).find("\"install\"") != std::string::npos;
    if (!installing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The front's standard streams are handed on on purpose (the copy keeps its caller's standard
  // error aside under another number): they are not compared.
  std::vector<std::string> shared, sharedWithUs;
  std::map<int, std::string> kept;
  size_t frontFiles = 0;
  if (installing) {
    frontFiles = kivo::test::DescriptorsOf(fronts[0]).size();
    shared = kivo::test::SharedOpenFiles(helpers[0], fronts[0]);
    sharedWithUs = kivo::test::SharedOpenFiles(helpers[0], ::getpid());
    const std::string stat = e2e::ReadProcFile("/proc/" + std::to_string(helpers[0]) + "/stat");
    const pid_t keeper = std::atoi(stat.substr(stat.rfind(')') + 4).c_str());  // ") S <parent>"
    if (keeper > 1) kept = kivo::test::DescriptorsOf(keeper);
  }
  // The walk waits for what never shows: the run ends here.
  if (!installing) {
    for (pid_t pid : e2e::ProcessesWith(executable)) helpers.push_back(pid);
  }
  for (pid_t pid : helpers) {
    e2e::RemovePipesOf(pid);
    ::kill(pid, SIGKILL);
  }
  for (pid_t pid : fronts) ::kill(pid, SIGKILL);
  person.join();
  e2e::RemoveTemporaryResourcesOf(bundle);
  ASSERT_TRUE(installing) << walked.text << logText();
  EXPECT_GT(frontFiles, 3u);
  EXPECT_EQ(shared, std::vector<std::string>{});
  EXPECT_EQ(sharedWithUs, std::vector<std::string>{});
  std::set<int> keeperHolds;
  std::string keeperNames;
  for (const auto& [fd, name] : kept) {
    keeperHolds.insert(fd);
    keeperNames += std::to_string(fd) + " " + name + "\n";
  }
  EXPECT_EQ(keeperHolds, kivo::test::StandardStreamsAnd()) << keeperNames;
}

// A headless page run has nobody to answer a question: SIGTERM, and SIGINT alike, end it in the
// middle of its install within seconds, as they end a silent run: the status and line of an
// interrupted run, its helper gone, and nothing of it left in /tmp (its page folder, the browser's
// profile folder).
TEST_F(PageRunsProcessTest, HeadlessPageRunEndsSoonAfterSigtermOrSigint) {
  const std::string bundle = productBundle(true);
  const std::string executable = bundle + "/Contents/MacOS/Install";
  const std::string ours = e2e::ReadFile(bundle + "/Contents/Resources/deployment.json");
  // The browser profile folders of a process that are still there (their lock file names it).
  const auto browserFoldersOf = [](pid_t pid) {
    std::vector<std::string> found;
    DIR* tmp = ::opendir("/tmp");
    while (tmp != nullptr) {
      const dirent* entry = ::readdir(tmp);
      if (entry == nullptr) break;
      const std::string name = entry->d_name;
      if (name.rfind("kivo-browser-", 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0 &&
          e2e::ReadFile("/tmp/" + name) == std::to_string(pid) + "\n")
        found.push_back("/tmp/" + name);
    }
    if (tmp != nullptr) ::closedir(tmp);
    return found;
  };
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    std::map<std::string, std::string> env = offlineEnv(bundle);
    env["KIVO_FWIM_SCRIPT"] = R"({"progressCount": 600, "delayMs": 500})";  // five minutes of install
    const std::string walked = prepareWalk(env,
                                           "wait showInstallOptionScreen 90\n"
                                           "click installOptionsContinue\n"
                                           "waitselector #progressBar:not([value=\"0\"]) 90\n"
                                           "wait showInstallFinishScreen 900\n");
    e2e::Captured run;
    std::chrono::steady_clock::time_point ended;
    std::thread person([&] {
      run = e2e::RunCapturing(executable, {}, env, std::chrono::seconds(600));
      ended = std::chrono::steady_clock::now();
    });
    // The install goes on: the progress moved on the page.
    std::vector<pid_t> fronts;
    bool installing = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
         !installing && std::chrono::steady_clock::now() < deadline;) {
      fronts.clear();
      for (pid_t pid : e2e::ProcessesWith(executable)) {
        if (e2e::ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline").find("--pipename") == std::string::npos)
          fronts.push_back(pid);
      }
      installing = fronts.size() == 1 && e2e::ReadFile(walked).find("ok waitselector") != std::string::npos;
      if (!installing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto sent = std::chrono::steady_clock::now();
    if (installing) {
      EXPECT_FALSE(browserFoldersOf(fronts[0]).empty()) << "the browser's profile folder is not known by its lock";
      ::kill(fronts[0], signal);
    }
    if (!installing) {
      for (pid_t pid : e2e::ProcessesWith(executable)) {
        e2e::RemovePipesOf(pid);
        ::kill(pid, SIGKILL);
      }
    }
    person.join();
    ASSERT_TRUE(installing) << e2e::ReadFile(walked) << logText();
    EXPECT_LT(ended - sent, std::chrono::seconds(20)) << "the run went on";
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(english("RunInterrupted")), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(sandbox_.home() + "/Library/Logs/"), std::string::npos) << "the log's path: " << run.err;
    EXPECT_EQ(e2e::ReadFile(walked).find("ok wait showInstallFinishScreen"), std::string::npos);
    EXPECT_EQ(browserFoldersOf(fronts[0]), std::vector<std::string>{});
    EXPECT_TRUE(e2e::ProcessesWith(executable).empty()) << "a process of the run is left";
    for (const std::string& folder : e2e::TemporaryCopiesOf("deployment.json"))
      EXPECT_NE(e2e::ReadFile(folder + "/deployment.json"), ours) << "the page folder is left: " << folder;
    e2e::RemoveTemporaryResourcesOf(bundle);
  }
}

}  // namespace
#endif
