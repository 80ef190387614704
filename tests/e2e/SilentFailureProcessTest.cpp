// Silent installs that fail, as real processes in a sandbox: onto a volume that is full (a small
// tmpfs in a mount namespace of the test's own, where the test may mount one), from a package server
// that drops every connection, without the install engine, and into a folder the engine cannot use.
// Standard output is what a silent run prints (its progress and the exit-code line); standard error
// holds one line: why, in the words of the installer's dictionary for the run's language, and where
// the installer log is. An option the installer does not know is named on a line of its own.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>


#include "InstalledSketch.h"
#include "KivoUtils/NativeLock.h"
#include "InstallerBundle.h"
#include "ProcessCapture.h"
#include "ShippedDictionary.h"
#include "bootstrap/DictionaryText.h"
#include "platform/ConsoleUser.h"
#include "support/KivoServices.h"
#include "support/PrivateLockFolder.h"
#include "support/SampleProduct.h"
#include "support/Sandbox.h"

namespace {

// A dictionary text as a terminal line shows it: markup gone, blanks single.
std::string Plain(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<' && text.find('>', i) != std::string::npos) {
      i = text.find('>', i);
      out += ' ';
      continue;
    }
    out += static_cast<unsigned char>(text[i]) < 0x20 ? ' ' : text[i];
  }
  std::string collapsed;
  for (char c : out) {
    if (c == ' ' && (collapsed.empty() || collapsed.back() == ' ')) continue;
    collapsed += c;
  }
  while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
  return collapsed;
}

class SilentFailureProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::MakeDirs(sandbox_.base() + "/services");
    e2e::MakeDirs(sandbox_.base() + "/server");
    services_ = std::make_unique<kivo::test::KivoServices>(sandbox_.base() + "/services", sandbox_.base() + "/server");
    sample_ = kivo::test::MakeSampleProduct(sandbox_.base() + "/sample", sandbox_.base() + "/server",
                                            services_->base());
    bundle_ = e2e::AssembleFixtureBundle(sandbox_.base() + "/sample-dist", sample_.fixture, KIVO_ZUBROPIM_LIBRARY);
    Json::Value values;
    std::ifstream in(bundle_ + "/Contents/Resources/deployment.json");
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &values, nullptr)) values = Json::objectValue;
    values["reachabilityURL"] = services_->base() + "/";
    const std::string host = "127.0.0.1:" + std::to_string(services_->port());
    for (const char* key : kivo::test::kServiceHostKeys) {
      values[key] = host;
    }
    const std::string deployment = sandbox_.base() + "/deployment.json";
    std::ofstream(deployment, std::ios::trunc) << values.toStyledString();
    env_ = {{"KIVO_SYSTEM_ROOT", sandbox_.root()},
            {"KIVO_HOME", sandbox_.home()},
            {"KIVO_FWIM_RECORD", sandbox_.base() + "/fwim.jsonl"},
            {"KIVO_LOCK_FOLDER", locks_.path()},
            {"KIVO_DEPLOYMENT_CONFIG", deployment},
            {"KIVO_CA_FILE", services_->caFile()},
            {"https_proxy", "http://127.0.0.1:" + std::to_string(kivo::test::RefusingLoopbackPort())},
            {"no_proxy", "127.0.0.1,localhost"},
            {"LANGUAGE", ""},
            {"LC_ALL", "en_US.UTF-8"},
            // The same retries and launch as a real run, without its pauses of up to 40 s between
            // them and of 5 s after the product's launch.
            {"KIVO_TEST_RETRY_PAUSE_MS", "10"},
            {"KIVO_TEST_LAUNCH_PAUSE_MS", "10"}};
  }

  // The words the dictionary of the bundle gives for the alert: "<title>: <message>" (joined as the
  // language joins them) up to the message's parameter; its generic text when it lacks the message;
  // the plain sentence without one.
  std::string expectedWords(const std::string& titleKey, const std::string& messageKey, int code,
                            const std::string& locale = "en_US") const {
    Json::Value dictionary;
    std::istringstream in(
        kivo::DictionaryText(e2e::ReadFile(bundle_ + "/Contents/Resources/Dictionary/" + locale + ".json")));
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &dictionary, nullptr)) dictionary = Json::objectValue;
    auto text = [&](const std::string& key) {
      const Json::Value& entry = dictionary[key];
      return entry.isObject() && entry["message"].isString() ? entry["message"].asString() : std::string();
    };
    std::string message = text(messageKey);
    if (message.empty()) {
      const std::string generic = text("InitErrorGeneric");
      return generic.empty() ? "The installer ended with error " + std::to_string(code) : Plain(generic);
    }
    message = message.substr(0, message.find("{0}"));
    // An optional part in brackets around the parameter starts where its bracket opens.
    const size_t open = message.rfind('[');
    if (open != std::string::npos && message.find(']', open) == std::string::npos) message.resize(open);
    const std::string title = titleKey.empty() ? "" : Plain(text(titleKey));
    if (title.empty()) return Plain(message);
    std::string joined = text("ErrorTitleAndMessage");
    joined.replace(joined.find("{0}"), 3, title);
    return joined.substr(0, joined.find("{1}")) + Plain(message);
  }

  // The words of an alert as the line gives them, from the bundle's own (shipped) dictionary of
  // `locale`: "<title>: <message>", the value in the place of "{0}".
  std::string filledWords(const std::string& locale, const std::string& titleKey, const std::string& messageKey,
                          const std::string& value) const {
    Json::Value dictionary;
    const std::string text =
        kivo::DictionaryText(e2e::ReadFile(bundle_ + "/Contents/Resources/Dictionary/" + locale + ".json"));
    std::istringstream in(text);
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &dictionary, nullptr) || !dictionary.isObject()) {
      return "(no dictionary " + locale + ")";
    }
    auto words = [&](const std::string& key) { return dictionary[key]["message"].asString(); };
    std::string message = words(messageKey);
    const size_t slot = message.find("{0}");
    if (slot != std::string::npos) message.replace(slot, 3, value);
    // Title and message joined as the language joins them ("{0}: {1}", French "{0} : {1}").
    std::string joined = words("ErrorTitleAndMessage");
    joined.replace(joined.find("{0}"), 3, Plain(words(titleKey)));
    joined.replace(joined.find("{1}"), 3, Plain(message));
    return joined;
  }

  static std::map<std::string, std::string> InLanguage(std::map<std::string, std::string> env, bool french) {
    return e2e::InLanguage(std::move(env), french);
  }

  // A bundle assembled at "<sandbox>/<name>-dist" from the bundle fixture `fixture` (a copy of it
  // when `largeFile` is not 0: its product's payload then holds a file of that many bytes more),
  // and the run's environment for it: env_ with the key its member files are signed with.
  struct OtherBundle {
    std::string bundle;
    std::map<std::string, std::string> env;
  };
  OtherBundle otherBundle(const std::string& name, const std::string& fixture, uint64_t largeFile = 0) {
    std::string source = fixture;
    if (largeFile > 0) {
      source = sandbox_.base() + "/" + name + "-fixture";
      const e2e::ProcessResult copied = e2e::Run("/bin/cp", {"-R", fixture, source}, {});
      EXPECT_EQ(copied.status, 0) << copied.output;
      e2e::WriteFile(source + "/products/KSKT/large.bin", std::string(largeFile, 'k'));
    }
    OtherBundle made;
    made.bundle = e2e::AssembleFixtureBundle(sandbox_.base() + "/" + name + "-dist", source, KIVO_ZUBROPIM_LIBRARY);
    Json::Value own, values;
    std::istringstream ownText(e2e::ReadFile(made.bundle + "/Contents/Resources/deployment.json"));
    std::istringstream valuesText(e2e::ReadFile(env_.at("KIVO_DEPLOYMENT_CONFIG")));
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), ownText, &own, nullptr));
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), valuesText, &values, nullptr));
    values["metadataPublicKey"] = own["metadataPublicKey"];
    made.env = env_;
    made.env["KIVO_DEPLOYMENT_CONFIG"] = sandbox_.base() + "/" + name + "-deployment.json";
    e2e::WriteFile(made.env["KIVO_DEPLOYMENT_CONFIG"], values.toStyledString());
    return made;
  }

  kivo::test::PrivateLockFolder locks_{36875944, 1133816989, 19791198};
  kivo::test::Sandbox sandbox_;
  std::unique_ptr<kivo::test::KivoServices> services_;
  kivo::test::SampleProduct sample_;
  std::string bundle_;
  std::map<std::string, std::string> env_;
};

TEST_F(SilentFailureProcessTest, AFailedSilentRunKeepsItsOutputAndSaysWhyOnStandardError) {
  const std::string full = sandbox_.base() + "/full";
  e2e::MakeDirs(full);
  const bool canMount = e2e::CanMountPrivateTmpfs(full);
  std::string asset;
  for (const std::string& path : sample_.serverPaths("3.1.0")) {
    if (path.find("/KSKTCore/") != std::string::npos && path.ends_with(".zip")) asset = path;
  }
  ASSERT_FALSE(asset.empty());
  // Room for the product's downloads, not for what they unpack to.
  const unsigned fullKiB = static_cast<unsigned>((sample_.totalAssetBytes + 160 * 1024) / 1024);
  // The install engine's own copy of the product's payload meets the full volume: the payload holds
  // a file larger than the volume. Of a product that is its payload alone (the README's sample
  // bundle), the engine knows what the whole install needs; of one whose packages come after the
  // payload, it does not (their sizes are not known before they are downloaded), and the line asks
  // for no figure.
  const uint64_t largeFile = uint64_t{fullKiB} * 1024 + (1u << 20);
  const OtherBundle payloadOnly = otherBundle("payload-only", std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/bundles/product", largeFile);
  const OtherBundle packagesToCome = otherBundle("packages-to-come", sample_.fixture, largeFile);
  const std::string enough = "There is not enough free space on " + full + "/Applications. Free some space and try again.";
  const std::string enoughFrench = "L’espace disponible sur " + full + "/Applications est insuffisant. Libérez de l’espace et réessayez.";
  struct Case {
    const char* name;
    std::string scenario;  // the package server's
    std::string installDir;  // a small volume is mounted there: the install goes into a folder on it
    int code;
    const char* titleKey;
    const char* messageKey;
    std::string names;  // what the line names besides the words: the full volume
    std::string after;  // a pattern of what follows that, up to the log
    bool french = false;
    const OtherBundle* other = nullptr;  // the run's bundle and environment, when not bundle_'s
  } cases[] = {
      {"full disk", "", full, 120, "ProductInstallationTitlediskSpaceErr", "ProductInstallationdiskSpaceErr", enough,
       " Free at least [1-9][0-9]* MB more\\."},
      {"full disk, in French", "", full, 120, "ProductInstallationTitlediskSpaceErr", "ProductInstallationdiskSpaceErr",
       enoughFrench, " Libérez au moins [1-9][0-9]*\u00a0Mo de plus\\.", true},
      {"full disk met by the payload's copy", "", full, 120, "ProductInstallationTitlediskSpaceErr",
       "ProductInstallationdiskSpaceErr", enough, " Free at least [1-9][0-9]* MB more\\.", false, &payloadOnly},
      {"full disk met by the payload's copy, in French", "", full, 120, "ProductInstallationTitlediskSpaceErr",
       "ProductInstallationdiskSpaceErr", enoughFrench, " Libérez au moins [1-9][0-9]*\u00a0Mo de plus\\.", true,
       &payloadOnly},
      {"full disk met by the payload's copy, packages to come", "", full, 120, "ProductInstallationTitlediskSpaceErr",
       "ProductInstallationdiskSpaceErr", enough, "", false, &packagesToCome},
      {"server gone", R"({"rules": [{"prefix": ")" + asset + R"(", "dropAfter": 0}]})", "", 119,
       "ProductInstallationTitlegenericHTTPError", "ProductInstallationnetworkUnavailableRetry", "", ""},
  };
  const std::string log = sandbox_.home() + "/Library/Logs/Nimbrel/ZNB/ZubroDownload/FWInstaller.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.installDir.empty() && !canMount) {
      std::printf("[ SKIPPED  ] %s: no right to mount a tmpfs in a mount namespace\n", c.name);
      continue;
    }
    e2e::PlaceInstallEngine(sandbox_.root());
    ASSERT_TRUE(services_->setScenario(c.scenario.empty() ? R"({"rules": []})" : c.scenario));
    std::vector<std::string> args = {"--silent=1"};
    // A folder on the small volume (its top level is no install folder).
    if (!c.installDir.empty()) args.push_back("--installDir=" + c.installDir + "/Applications");
    const std::string bundle = c.other != nullptr ? c.other->bundle : bundle_;
    const e2e::Captured run =
        e2e::RunCapturing(bundle + "/Contents/MacOS/Install", args, InLanguage(c.other != nullptr ? c.other->env : env_, c.french),
                          std::chrono::seconds(180), c.installDir, fullKiB);
    EXPECT_EQ(run.status, c.code) << run.out << run.err << e2e::InstallerLogText(sandbox_.home());
    // Standard output as a silent run writes it: a line break, progress, the exit-code line. A run
    // that fails never reports 100 %, whatever the engine reported before its failure.
    EXPECT_TRUE(std::regex_match(run.out, std::regex("\n(\rProgress: [0-9]+%)*\r?Exit Code: " +
                                                     std::to_string(c.code) + " {10}\n")))
        << run.out;
    EXPECT_EQ(run.out.find("Progress: 100%"), std::string::npos) << run.out;
    // Standard error: one line, the words of the error and the log, in the run's language.
    const std::string locale = c.french ? "fr_FR" : "en_US";
    const std::string words = expectedWords(c.titleKey, c.messageKey, c.code, locale);
    EXPECT_EQ(run.err.rfind(words, 0), 0u) << run.err << "\nexpected: " << words;
    EXPECT_TRUE(run.err.ends_with(e2e::LogEnding(locale, log) + "\n")) << run.err;
    EXPECT_EQ(run.err.find("Installer log") == std::string::npos, c.french) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    if (!c.names.empty()) {
      const size_t named = run.err.find(c.names);
      ASSERT_NE(named, std::string::npos) << run.err << "\nexpected: " << c.names;
      const std::string rest = run.err.substr(named + c.names.size());
      // Up to the log's label (checked above).
      const std::string label = e2e::LogEnding(locale, log);
      ASSERT_TRUE(rest.ends_with(label + "\n")) << rest;
      EXPECT_TRUE(std::regex_match(rest.substr(0, rest.size() - label.size() - 1), std::regex(c.after))) << rest;
    }
    EXPECT_EQ(e2e::InstalledProducts(sandbox_.root()), "");
  }
}

// The line of a full volume asks for what the whole install needs there, not for what the package
// that stopped lacked: with the install folder on a 4 MiB tmpfs the product's first package alone
// does not fit, nor do the others after it. Of a product that is its payload alone (the README's
// sample bundle with a file of 5 MiB in it), the copy of the payload meets the full volume and the
// line asks for what that copy needs. With the line's figure added to that volume, the same install
// goes through, and its progress ends on 100 %; the figure is not far above what the product's files
// take beyond the 4 MiB (each file in whole pages of the tmpfs, each folder a page, rounded up to a
// whole MB).
TEST_F(SilentFailureProcessTest, AFullVolumeAsksForWhatTheWholeInstallNeedsAndThatMuchMoreLetsItThrough) {
  const std::string folder = sandbox_.base() + "/small";
  e2e::MakeDirs(folder);
  if (!e2e::CanMountPrivateTmpfs(folder)) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  constexpr uint64_t kMiB = 1 << 20;
  constexpr uint64_t kVolumeKiB = 4096;
  kivo::test::SampleSizes sizes;
  sizes.largeSize = 5u << 20;  // the first package's large file; the third package a quarter of it
  const kivo::test::SampleProduct sample = kivo::test::MakeSampleProduct(
      sandbox_.base() + "/large-sample", sandbox_.base() + "/server", services_->base(), sizes);
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    OtherBundle product;
    uint64_t files;  // the bytes of the product's files
    uint64_t pages;  // its small files and folders rounded up, the payload
  } cases[] = {
      {"packages", otherBundle("large-sample", sample.fixture),
       sizes.largeSize + sizes.largeSize / 4 + sizes.smallCount * sizes.smallSize, (sizes.smallCount + 64) * page},
      {"its payload alone",
       otherBundle("large-payload", std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/bundles/product", 5 * kMiB),
       5 * kMiB, 64 * page},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A system root of its own: the product is recorded in the folder of the other case's run.
    const std::string root = sandbox_.base() + "/root-" + std::to_string(&c - cases);
    e2e::MakeDirs(root);
    e2e::PlaceInstallEngine(root);
    c.product.env["KIVO_SYSTEM_ROOT"] = root;
    const auto install = [&](uint64_t volumeKiB) {
      return e2e::RunCapturing(c.product.bundle + "/Contents/MacOS/Install", {"--silent=1", "--installDir=" + folder + "/Apps"},
                               c.product.env, std::chrono::seconds(180), folder, static_cast<unsigned>(volumeKiB));
    };
    const e2e::Captured full = install(kVolumeKiB);
    ASSERT_EQ(full.status, 120) << full.out << full.err << e2e::InstallerLogText(sandbox_.home());
    EXPECT_EQ(full.out.find("Progress: 100%"), std::string::npos) << full.out;
    std::smatch figure;
    ASSERT_TRUE(std::regex_search(full.err, figure, std::regex(" Free at least ([0-9]+) MB more\\."))) << full.err;
    const uint64_t megabytes = std::stoull(figure[1].str());
    EXPECT_LE(megabytes * kMiB, c.files + c.pages - kVolumeKiB * 1024 + kMiB) << full.err;

    const e2e::Captured enough = install(kVolumeKiB + megabytes * 1024);
    EXPECT_EQ(enough.status, 0) << "with " << megabytes << " MB more\n"
                                << enough.out << enough.err << e2e::InstallerLogText(sandbox_.home());
    EXPECT_TRUE(enough.out.ends_with("\rProgress: 100%\r" + e2e::ExitCodeLine(0))) << enough.out;
  }
}

// The top level of a volume is no install folder: the install-location chooser refuses it, and a
// silent run refuses it too when --installDir names it, by the same rules, before anything is
// installed: the run ends with 179 (an invalid install location) and the chooser's warning as its
// line, in the run's language. The volume is a small tmpfs mounted for the run alone.
TEST_F(SilentFailureProcessTest, AnInstallFolderAtTheTopOfAVolumeIsRefusedAsTheChooserRefusesIt) {
  const std::string volume = sandbox_.base() + "/volume";
  e2e::MakeDirs(volume);
  if (!e2e::CanMountPrivateTmpfs(volume)) GTEST_SKIP() << "no right to mount a tmpfs in a mount namespace";
  e2e::PlaceInstallEngine(sandbox_.root());
  const std::string log = sandbox_.home() + "/Library/Logs/Nimbrel/ZNB/ZubroDownload/FWInstaller.log";
  for (const bool french : {false, true}) {
    SCOPED_TRACE(french ? "in French" : "in English");
    const std::string locale = french ? "fr_FR" : "en_US";
    const size_t logBefore = e2e::InstallerLogText(sandbox_.home()).size();
    const e2e::Captured run =
        e2e::RunCapturing(bundle_ + "/Contents/MacOS/Install", {"--silent=1", "--installDir=" + volume},
                          InLanguage(env_, french), std::chrono::seconds(180), volume, 4096);
    EXPECT_EQ(run.status, 179) << run.out << run.err << e2e::InstallerLogText(sandbox_.home());
    EXPECT_TRUE(run.out.ends_with(e2e::ExitCodeLine(179))) << run.out;
    EXPECT_EQ(run.out.find("Progress"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, filledWords(locale, "ProductInstallationTitleInvalidPath", "InstallLocationRootPathErr", "") +
                           e2e::LogEnding(locale, log) + "\n");
    const std::string logged = e2e::InstallerLogText(sandbox_.home()).substr(logBefore);
    EXPECT_NE(logged.find("The install folder " + volume + " is not suitable (1)"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("installFWProduct"), std::string::npos) << "the install started";
  }
  EXPECT_EQ(e2e::InstalledProducts(sandbox_.root()), "");
}

// An install folder that the install engine cannot use ends the run with 20 and a line that names
// the folder, says why and what to do, in the words of the shipped dictionary of the run's language
// (the French one is UTF-16): a folder given by a relative path ("rel", "."), and a folder or a file
// already where the product's folder goes (left as they are). The log names the folder and why too.
TEST_F(SilentFailureProcessTest, AnInstallFolderThatCannotBeUsedEndsWith20NamingItInTheRunsLanguage) {
  const std::string folderThere = sandbox_.base() + "/apps-with-folder";
  e2e::MakeDirs(folderThere + "/Kivo Sketch");
  e2e::WriteFile(folderThere + "/Kivo Sketch/notes.txt", "mine\n");
  const std::string fileThere = sandbox_.base() + "/apps-with-file";
  e2e::MakeDirs(fileThere);
  e2e::WriteFile(fileThere + "/Kivo Sketch", "mine\n");
  e2e::PlaceInstallEngine(sandbox_.root());
  const std::string log = sandbox_.home() + "/Library/Logs/Nimbrel/ZNB/ZubroDownload/FWInstaller.log";
  struct Case {
    const char* name;
    std::string installDir;
    std::string folder;  // the one the line names
    const char* messageKey;
    const char* reason;
    const char* french;  // a part of the French words
  } cases[] = {
      {"a relative folder", "rel", "rel", "ProductInstallationFolderNotFullPath", "notFullPath",
       "n’est pas un chemin complet"},
      {"the current folder", ".", ".", "ProductInstallationFolderNotFullPath", "notFullPath",
       "n’est pas un chemin complet"},
      {"a folder in the way", folderThere, folderThere + "/Kivo Sketch", "ProductInstallationFolderInTheWay",
       "folderInTheWay", "Déplacez-le ou choisissez un autre dossier"},
      {"a file in the way", fileThere, fileThere + "/Kivo Sketch", "ProductInstallationFileInTheWay", "fileInTheWay",
       "Un fichier se trouve déjà"},
  };
  for (const Case& c : cases) {
    for (const bool french : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (french ? ", in French" : ", in English"));
      const size_t logBefore = e2e::InstallerLogText(sandbox_.home()).size();
      const e2e::Captured run = e2e::RunCapturing(bundle_ + "/Contents/MacOS/Install",
                                                  {"--silent=1", "--installDir=" + c.installDir},
                                                  InLanguage(env_, french), std::chrono::seconds(180));
      EXPECT_EQ(run.status, 20) << run.out << run.err;
      EXPECT_TRUE(run.out.ends_with(e2e::ExitCodeLine(20))) << run.out;
      const std::string words =
          filledWords(french ? "fr_FR" : "en_US", "ProductInstallationTitleFolderUnusable", c.messageKey, c.folder);
      EXPECT_EQ(run.err, words + e2e::LogEnding(french ? "fr_FR" : "en_US", log) + "\n");
      EXPECT_EQ(run.err.find(c.french) != std::string::npos, french) << run.err;
      EXPECT_EQ(run.err.find("Installer log") == std::string::npos, french) << run.err;
      const std::string logged = e2e::InstallerLogText(sandbox_.home()).substr(logBefore);
      EXPECT_NE(logged.find("<path>" + c.folder + "</path><reason>" + c.reason + "</reason>"), std::string::npos)
          << logged;
      EXPECT_NE(logged.find("FWIM refusing to install KSKT in " + c.folder + ": "), std::string::npos) << logged;
    }
  }
  EXPECT_EQ(e2e::ReadFile(folderThere + "/Kivo Sketch/notes.txt"), "mine\n");
  EXPECT_EQ(e2e::ReadFile(fileThere + "/Kivo Sketch"), "mine\n");
  EXPECT_EQ(e2e::InstalledProducts(sandbox_.root()), "");
}

// A product installed in one folder is not installed again in another: the run ends with 20 and a
// line that names where the product is installed and what to do (install it there, or uninstall it
// first), in the run's language. The product stays where it is, and nothing is made in the other
// folder.
TEST_F(SilentFailureProcessTest, AProductInstalledInAnotherFolderEndsWith20NamingWhereItIs) {
  e2e::PlaceInstallEngine(sandbox_.root());
  const std::string installed = sandbox_.root() + "/Applications/Kivo Sketch";
  const e2e::Captured first =
      e2e::RunCapturing(bundle_ + "/Contents/MacOS/Install", {"--silent=1"}, env_, std::chrono::seconds(180));
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_EQ(e2e::InstalledProducts(sandbox_.root()), "KSKT 3.1.0\n");
  const std::string other = sandbox_.base() + "/Other Apps";
  e2e::MakeDirs(other);
  const std::string log = sandbox_.home() + "/Library/Logs/Nimbrel/ZNB/ZubroDownload/FWInstaller.log";
  for (const bool french : {false, true}) {
    SCOPED_TRACE(french ? "in French" : "in English");
    const std::string locale = french ? "fr_FR" : "en_US";
    const e2e::Captured run = e2e::RunCapturing(bundle_ + "/Contents/MacOS/Install",
                                                {"--silent=1", "--installDir=" + other}, InLanguage(env_, french),
                                                std::chrono::seconds(180));
    EXPECT_EQ(run.status, 20) << run.out << run.err;
    EXPECT_TRUE(run.out.ends_with(e2e::ExitCodeLine(20))) << run.out;
    EXPECT_EQ(run.err, filledWords(locale, "ProductInstallationTitleFolderUnusable",
                                   "ProductInstallationInstalledElsewhere", installed) +
                           e2e::LogEnding(locale, log) + "\n");
    EXPECT_NE(run.err.find(french ? "est d\u00e9j\u00e0 install\u00e9 dans " + installed + "."
                                  : "is already installed in " + installed + "."),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(french ? "d\u00e9sinstallez-le d\u2019abord" : "uninstall it first"), std::string::npos)
        << run.err;
  }
  EXPECT_EQ(e2e::InstalledProducts(sandbox_.root()), "KSKT 3.1.0\n");
  EXPECT_TRUE(e2e::Exists(installed));
  EXPECT_FALSE(e2e::Exists(other + "/Kivo Sketch"));
}

// A silent update hands over to a copy of the installer in a temporary folder; when that copy finds
// no network, its line reaches the caller's standard error, once (the first process waits for the
// copy, ends with its status and writes no line of its own). An option neither knows is named once,
// by the first process: the copy, which gets every option, does not name it again.
TEST_F(SilentFailureProcessTest, ARelaunchedSilentUpdateSaysWhyOnTheCallersStandardError) {
  ASSERT_NO_FATAL_FAILURE(e2e::RecordInstalledSketch());
  // Nothing answers: the network check and every service meet a refusing port.
  const std::string refusing = "127.0.0.1:" + std::to_string(kivo::test::RefusingLoopbackPort());
  Json::Value values;
  std::ifstream in(bundle_ + "/Contents/Resources/deployment.json");
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &values, nullptr)) values = Json::objectValue;
  values["reachabilityURL"] = "https://" + refusing + "/";
  for (const char* key : kivo::test::kServiceHostKeys) {
    values[key] = refusing;
  }
  const std::string deployment = sandbox_.base() + "/refused.json";
  std::ofstream(deployment, std::ios::trunc) << values.toStyledString();
  std::map<std::string, std::string> env = env_;
  env["KIVO_DEPLOYMENT_CONFIG"] = deployment;
  env["https_proxy"] = "http://" + refusing;
  e2e::PlaceInstallEngine(sandbox_.root());

  const e2e::Captured run = e2e::RunCapturing(
      bundle_ + "/Contents/MacOS/Install",
      {"--update=1", "--silent=1", "--sapCode=KSKT", "--baseVersion=3.0", "--productPlatform=osx10-64",
       "--skipUpdateInf=true"},
      env, std::chrono::seconds(180));
  EXPECT_EQ(run.status, 118) << "the first process ends with its copy's status";
  EXPECT_TRUE(run.out.ends_with("Exit Code: 118          \n")) << run.out;
  const std::string ignored = "ignored option: --skipUpdateInf\n";
  ASSERT_EQ(run.err.rfind(ignored, 0), 0u) << run.err;
  const std::string words = expectedWords("", "NoNetwork", 118);
  EXPECT_EQ(run.err.find(words, ignored.size()), ignored.size()) << run.err << "\nexpected: " << words;
  EXPECT_TRUE(run.err.ends_with(" Installer log: " + sandbox_.home() +
                                "/Library/Logs/Nimbrel/ZNB/ZubroDownload/FWInstaller.log\n"))
      << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
}

// Without the install engine library the run ends with 1 and a line that starts with the cause
// (which library, where it was looked for), in the run's language, before the generic advice to
// quit and open the installer again, which alone cannot help.
TEST_F(SilentFailureProcessTest, AMissingInstallEngineLeadsTheLineWithWhereItWasLookedFor) {
  const std::string library =
      sandbox_.root() + "/Library/Application Support/Zubro/Zubro Desktop Common/FWBox/FWIM.dylib";
  ::unlink(library.c_str());
  const std::string log = sandbox_.home() + "/Library/Logs/Nimbrel/ZNB/ZubroDownload/FWInstaller.log";
  for (const bool french : {false, true}) {
    SCOPED_TRACE(french ? "in French" : "in English");
    const std::string locale = french ? "fr_FR" : "en_US";
    const e2e::Captured run = e2e::RunCapturing(bundle_ + "/Contents/MacOS/Install", {"--silent=1"},
                                                InLanguage(env_, french), std::chrono::seconds(180));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(run.out.ends_with(e2e::ExitCodeLine(1))) << run.out;
    EXPECT_EQ(run.err, e2e::ShippedWords(locale, "InstallEngineMissing", {library}) + " " +
                           Plain(e2e::ShippedWords(locale, "InitErrorGeneric")) + e2e::LogEnding(locale, log) + "\n");
    EXPECT_EQ(run.err.find(french ? "La bibliothèque du moteur d’installation est introuvable"
                                  : "The install engine library is missing: " + library),
              0u)
        << run.err;
    EXPECT_EQ(e2e::InstalledProducts(sandbox_.root()), "");
  }
}

// The installer ignores an option it does not know and runs on, but names each one on a line of its
// own on standard error, in the run's language and in the option's name order, so that a misspelt
// option is seen: a misspelt --uninstall reinstalls the product, with status 0. An option it does
// not know is named without its value, whatever its name looks like (a misspelt credential far from
// its right name too), there and in the log, and no file of the run holds the value.
TEST_F(SilentFailureProcessTest, AnIgnoredOptionIsNamedOnStandardErrorAndTheRunGoesOn) {
  e2e::PlaceInstallEngine(sandbox_.root());
  const std::vector<std::string> secrets = {"n0t-f0r-y0u", "pswd-v4lue", "t0k-v4lue"};
  for (const bool french : {false, true}) {
    SCOPED_TRACE(french ? "in French" : "in English");
    const std::string locale = french ? "fr_FR" : "en_US";
    const size_t logBefore = e2e::InstallerLogText(sandbox_.home()).size();
    const e2e::Captured run = e2e::RunCapturing(
        bundle_ + "/Contents/MacOS/Install",
        {"--silent=1", "--uninstal=1", "--proxyPasword=" + secrets[0], "--proxyPswd=" + secrets[1],
         "--tok=" + secrets[2]},
        InLanguage(env_, french), std::chrono::seconds(180));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(run.out.ends_with(e2e::ExitCodeLine(0))) << run.out;
    EXPECT_EQ(run.err, e2e::ShippedWords(locale, "IgnoredOption", {"--proxyPasword"}) + "\n" +
                           e2e::ShippedWords(locale, "IgnoredOption", {"--proxyPswd"}) + "\n" +
                           e2e::ShippedWords(locale, "IgnoredOption", {"--tok"}) + "\n" +
                           e2e::ShippedWords(locale, "IgnoredOption", {"--uninstal"}) + "\n");
    EXPECT_EQ(run.err.find("ignored option") == std::string::npos, french) << run.err;
    EXPECT_EQ(e2e::InstalledProducts(sandbox_.root()), "KSKT 3.1.0\n");
    const std::string logged = e2e::InstallerLogText(sandbox_.home()).substr(logBefore);
    EXPECT_NE(logged.find("The option --uninstal is not known: it is ignored."), std::string::npos) << logged;
    EXPECT_NE(logged.find("The option --proxyPasword is not known"), std::string::npos) << logged;
    EXPECT_NE(logged.find("<tok>***</tok>"), std::string::npos) << logged;
  }
  // Every file of the sandbox: the logs, the installed product, the engine's record, the services'.
  size_t files = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(sandbox_.base(), error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
    ++files;
    const std::string text = e2e::ReadFile(it->path().string());
    for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << it->path();
  }
  EXPECT_GT(files, 0u);
}

// A home that can hold neither the installer log nor the run's locks (a file in its place, or, for
// root working for a user, no home at all): the run ends with the locks' status 81, but in the
// generic words, since no other installation holds them, and names no log, since none was written.
TEST_F(SilentFailureProcessTest, AHomeWithoutRoomForTheLogAndLocksEndsWith81InGenericWordsNamingNoLog) {
  const std::string file = sandbox_.base() + "/home-file";
  e2e::WriteFile(file, "x\n");
  const std::optional<kivo::platform::ConsoleUser> nobody = kivo::platform::LookupUser(std::string("nobody"));
  struct Case {
    const char* name;
    std::string home;
    bool forAUser;  // run as root for the user "nobody"
  } cases[] = {{"a file", file, false}, {"no home, root for a user", sandbox_.base() + "/no-such-home", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = env_;
    env["KIVO_HOME"] = c.home;
    env["KIVO_LOCK_FOLDER"] = "";  // the locks lie below the home, as without a test's own folder
    if (c.forAUser) {
      if (::geteuid() != 0 || !nobody || nobody->uid == 0) {
        std::printf("[ SKIPPED  ] %s: needs root and the user 'nobody'\n", c.name);
        continue;
      }
      env["SUDO_UID"] = std::to_string(nobody->uid);
      env["PKEXEC_UID"] = "";
      env["KIVO_CONSOLE_USER"] = "";
    }
    const e2e::Captured run = e2e::RunCapturing(bundle_ + "/Contents/MacOS/Install", {"--silent=1"}, env,
                                                std::chrono::seconds(180));
    EXPECT_EQ(run.status, 81) << run.out << run.err;
    EXPECT_TRUE(run.out.ends_with("Exit Code: 81          \n")) << run.out;
    EXPECT_EQ(run.err.find(expectedWords("", "InitErrorAnotherInstallerRunning", 81)), std::string::npos) << run.err;
    EXPECT_EQ(run.err, expectedWords("", "InitErrorGeneric", 81) + "\n");
    EXPECT_EQ(run.err.find("Installer log:"), std::string::npos) << run.err;
    EXPECT_TRUE(e2e::ReadFile(file) == "x\n") << "the file in the home's place is left as it is";
  }
}

// A file planted in the place of the installer's lock (a link, a second name of another file, a
// FIFO, a folder, another user's file) is no other installation: the run keeps the locks' status 81,
// but says in the generic words and on the same line which lock file cannot be used and why, and the
// log says it too. A lock that another process holds still gives the words of another installation,
// and the log names the holder.
TEST_F(SilentFailureProcessTest, AnUnusableLockFileEndsWith81SayingWhichFileAndWhy) {
  const std::string lockFile = locks_.path() + "/lock-" + std::to_string(36875944 & 0xff);
  const std::string victim = sandbox_.base() + "/victim";
  e2e::WriteFile(victim, "keep\n");
  ::chmod(victim.c_str(), 0600);
  const std::string log = sandbox_.home() + "/Library/Logs/Nimbrel/ZNB/ZubroDownload/FWInstaller.log";
  const std::optional<kivo::platform::ConsoleUser> nobody = kivo::platform::LookupUser(std::string("nobody"));
  struct Case {
    std::string what;
    std::function<int()> plant;
    std::string why;
  };
  std::vector<Case> cases = {
      {"a link", [&] { return ::symlink(victim.c_str(), lockFile.c_str()); }, "is a symbolic link"},
      {"a second name of another file", [&] { return ::link(victim.c_str(), lockFile.c_str()); },
       "has 2 links (a second name of another file)"},
      {"a FIFO", [&] { return ::mkfifo(lockFile.c_str(), 0600); }, "is a FIFO, not a regular file"},
      {"a folder", [&] { return ::mkdir(lockFile.c_str(), 0700); }, "is a folder, not a regular file"},
  };
  if (::geteuid() == 0 && nobody && nobody->uid != 0) {
    cases.push_back({"another user's file",
                     [&] {
                       e2e::WriteFile(lockFile, "");
                       return ::chown(lockFile.c_str(), nobody->uid, nobody->gid);
                     },
                     "is another user's file (uid " + std::to_string(nobody->uid) + ")"});
  } else {
    std::printf("[ SKIPPED  ] another user's file: needs root and the user 'nobody'\n");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.plant(), 0);
    const size_t logBefore = e2e::InstallerLogText(sandbox_.home()).size();
    const e2e::Captured run = e2e::RunCapturing(bundle_ + "/Contents/MacOS/Install", {"--silent=1"}, env_,
                                                std::chrono::seconds(180));
    const std::string cause = "The installer's lock file cannot be used: " + lockFile + " " + c.why;
    EXPECT_EQ(run.status, 81) << run.out << run.err;
    EXPECT_TRUE(run.out.ends_with("Exit Code: 81          \n")) << run.out;
    EXPECT_EQ(run.err, expectedWords("", "InitErrorGeneric", 81) + " " + cause + ". Installer log: " + log + "\n");
    const std::string logged = e2e::InstallerLogText(sandbox_.home()).substr(logBefore);
    EXPECT_NE(logged.find(cause), std::string::npos) << logged;
    EXPECT_EQ(logged.find("The lock is held by"), std::string::npos) << logged;
    if (::rmdir(lockFile.c_str()) != 0) ::unlink(lockFile.c_str());
    EXPECT_EQ(e2e::ReadFile(victim), "keep\n") << "the file a link leads to is left as it was";
  }

  // The line names the process that holds the lock, as the log does, in the run's language.
  KivoUtils::SystemLevelMutex holder(36875944);
  ASSERT_TRUE(holder.acquireLock());
  const std::string pid = std::to_string(::getpid());
  std::string program = e2e::ReadProcFile("/proc/self/comm");
  if (!program.empty() && program.back() == '\n') program.pop_back();
  for (const bool french : {false, true}) {
    SCOPED_TRACE(french ? "held, in French" : "held, in English");
    const size_t logBefore = e2e::InstallerLogText(sandbox_.home()).size();
    const e2e::Captured run = e2e::RunCapturing(bundle_ + "/Contents/MacOS/Install", {"--silent=1"},
                                                InLanguage(env_, french), std::chrono::seconds(180));
    EXPECT_EQ(run.status, 81) << run.out << run.err;
    if (!french) {
      EXPECT_NE(run.err.find(expectedWords("", "InitErrorAnotherInstallerRunning", 81)), std::string::npos)
          << run.err;
    }
    EXPECT_EQ(run.err.find("lock file"), std::string::npos) << run.err;
    const std::string holderWords = french ? "Le verrou est détenu par le processus " + pid + " (" + program +
                                                 ") de l’utilisateur "
                                           : "The lock is held by process " + pid + " (" + program + ") of user ";
    EXPECT_NE(run.err.find(holderWords), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with(e2e::LogEnding(french ? "fr_FR" : "en_US", log) + "\n")) << run.err;
    EXPECT_EQ(run.err.find("Installer log") == std::string::npos, french) << run.err;
    const std::string logged = e2e::InstallerLogText(sandbox_.home()).substr(logBefore);
    EXPECT_NE(logged.find("The lock is held by process " + pid), std::string::npos) << logged;
    EXPECT_EQ(logged.find("lock file cannot be used"), std::string::npos) << logged;
  }
}

// A silent run that succeeds writes nothing on standard error.
TEST_F(SilentFailureProcessTest, ASuccessfulSilentRunWritesNothingOnStandardError) {
  e2e::PlaceInstallEngine(sandbox_.root());
  const e2e::Captured run = e2e::RunCapturing(bundle_ + "/Contents/MacOS/Install", {"--silent=1"}, env_,
                                              std::chrono::seconds(180));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(run.out.ends_with("Exit Code: 0          \n")) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(e2e::InstalledProducts(sandbox_.root()), "KSKT 3.1.0\n");
}

}  // namespace
