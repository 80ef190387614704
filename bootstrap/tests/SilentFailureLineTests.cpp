// The line a failed silent run writes on standard error: the error's words and the installer log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "bootstrap/SilentFailureLine.h"
#include "support/Sandbox.h"

namespace {

const std::string kLog = " Installer log: /home/kskt/FWInstaller.log";

class SilentFailureLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    silent_failure::reset();
    folder_ = sandbox_.base() + "/Dictionary";
    ::mkdir(folder_.c_str(), 0755);
    silent_failure::setDictionaryFolder(folder_);
    silent_failure::setInstallerLogPath("/home/kskt/FWInstaller.log");
  }
  void TearDown() override { silent_failure::reset(); }

  void dictionary(const std::string& locale, const std::string& json) {
    std::ofstream(folder_ + "/" + locale + ".json", std::ios::trunc) << json;
  }

  kivo::test::Sandbox sandbox_;
  std::string folder_;
};

TEST_F(SilentFailureLineTest, TheLineHoldsTheWordsOfTheErrorAndTheLogOnlyForAFailedSilentRun) {
  dictionary("en_US", "\xEF\xBB\xBF" R"({"InitErrorGeneric": {"message": "An error occurred."},
      "T": {"message": "Failed"}, "M": {"message": "Not enough space on {0}"},
      "Marked": {"message": "Line one<br>line &amp; two\u001b[31m red"},
      "Long": {"message": ")" + std::string(3000, 'x') + R"("}})");
  struct Case {
    const char* name;
    bool silent;
    int32_t exitCode;
    std::string title, message, param, text;
    bool append;
    std::string line;
  } cases[] = {
      {"keys", true, 120, "T", "M", "/mnt/x", "", false, "Failed: Not enough space on /mnt/x." + kLog},
      {"no title", true, 120, "", "M", "/mnt/x", "", false, "Not enough space on /mnt/x." + kLog},
      {"parameter after", true, 120, "", "Marked", "/mnt/x", "", true, "Line one line & two [31m red /mnt/x." + kLog},
      {"markup and escapes", true, 7, "", "Marked", "", "", false, "Line one line & two [31m red." + kLog},
      {"missing key", true, 114, "T", "Nothing", "", "", false, "An error occurred." + kLog},
      {"text as it stands", true, 1, "", "", "", "Mandatory argument sapCode is empty/not-specified.", false,
       "Mandatory argument sapCode is empty/not-specified." + kLog},
      {"nothing recorded", true, 162, "", "", "", "", false, "An error occurred." + kLog},
      {"success", true, 0, "T", "M", "/mnt/x", "", false, ""},
      {"not silent", false, 120, "T", "M", "/mnt/x", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    silent_failure::setSilentRun(c.silent);
    silent_failure::recordText("an earlier error");
    if (!c.message.empty()) silent_failure::recordKeys(c.title, c.message, c.param, c.append);
    if (!c.text.empty()) silent_failure::recordText(c.text);
    if (c.message.empty() && c.text.empty()) silent_failure::recordKeys("", "Nothing", "", false);
    EXPECT_EQ(silent_failure::lineFor(c.exitCode), c.line);
  }
  // A text far longer than an alert's is cut (whole characters) so that the line stays a line.
  silent_failure::setSilentRun(true);
  silent_failure::recordKeys("", "Long", "", false);
  const std::string line = silent_failure::lineFor(3);
  EXPECT_LT(line.size(), 2100u);
  EXPECT_NE(line.find("xxx... Installer log: "), std::string::npos) << line;
}

// What caused the failure, when the run knows it, follows the error's words as a sentence of its
// own, whatever words are recorded after it; it stays on the line (control characters are blanks).
TEST_F(SilentFailureLineTest, AKnownCauseFollowsTheWordsOfTheError) {
  dictionary("en_US", R"({"InitErrorGeneric": {"message": "An error occurred."}})");
  silent_failure::setSilentRun(true);
  silent_failure::recordCause("The installer's lock file cannot be used: /x/lock-1\nforged is a symbolic link");
  silent_failure::recordKeys("", "InitErrorGeneric", "", false);
  EXPECT_EQ(silent_failure::lineFor(81),
            "An error occurred. The installer's lock file cannot be used: /x/lock-1 forged is a symbolic link." + kLog);
  silent_failure::recordText("Stopped");
  EXPECT_EQ(silent_failure::lineFor(81), "Stopped. The installer's lock file cannot be used: /x/lock-1 forged is a "
                                         "symbolic link." + kLog);
  EXPECT_EQ(silent_failure::lineFor(0), "");
  silent_failure::reset();
  silent_failure::setInstallerLogPath("/home/kskt/FWInstaller.log");
  silent_failure::setSilentRun(true);
  silent_failure::recordText("Stopped");
  EXPECT_EQ(silent_failure::lineFor(81), "Stopped." + kLog) << "a reset forgets the cause";
}

// A part of a dictionary text in brackets is filled as the page fills it: kept without its brackets
// when every value it names is there, dropped when one is empty; a bracketed part naming no value
// stays as it is, brackets and all.
TEST_F(SilentFailureLineTest, BracketedPartsAreKeptOrDroppedAsThePageDoes) {
  dictionary("en_US", R"({"InitErrorGeneric": {"message": "An error occurred."},
      "Start": {"message": "The installation[ of {0}] could not start."},
      "Two": {"message": "Copy[ of {0}] failed[ on {0}]."},
      "Other": {"message": "Stopped[ at {1}][ for {0}]."},
      "Plain": {"message": "Keep [this] and {0}."},
      "Nested": {"message": "A [[ of {0}] b."},
      "After": {"message": "Update[ to {1}] failed"},
      "Param": {"message": "Found {0}."}})");
  struct Case {
    const char* key;
    std::string param;
    bool append;
    std::string line;
  } cases[] = {
      {"Start", "Kivo Sketch", false, "The installation of Kivo Sketch could not start."},
      {"Start", "", false, "The installation could not start."},
      {"Two", "Kivo Sketch", false, "Copy of Kivo Sketch failed on Kivo Sketch."},
      {"Two", "", false, "Copy failed."},
      {"Other", "Kivo Sketch", false, "Stopped for Kivo Sketch."},
      {"Plain", "x", false, "Keep [this] and x."},
      {"Plain", "", false, "Keep [this] and ."},
      {"Nested", "y", false, "A [ of y b."},
      {"Param", "[ of {0}]", false, "Found [ of {0}]."},
      // A text without "{0}" has every value empty; the parameter comes after it.
      {"After", "Kivo Sketch", true, "Update failed Kivo Sketch."},
  };
  silent_failure::setSilentRun(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " '" + c.param + "'");
    silent_failure::recordKeys("", c.key, c.param, c.append);
    EXPECT_EQ(silent_failure::lineFor(1), c.line + kLog);
  }
}

// A front run with the page writes the line as a silent run does; the detail of a failed start-up
// check follows the alert's words until other words replace them. The helper copy (neither kind of
// front run) writes none.
TEST_F(SilentFailureLineTest, APageRunWritesTheLineTooWithTheDetailOfAFailedCheck) {
  dictionary("en_US", R"({"InitErrorGeneric": {"message": "An error occurred."}, "M": {"message": "Disk full"}})");
  const std::string damaged = "The installer file may be damaged. Download it again.";
  struct Case {
    const char* name;
    bool silent, page;
    std::string text, detail;
    const char* key;  // recorded after the detail
    std::string line;
  } cases[] = {
      {"page run, nothing recorded", false, true, "", "", "", "An error occurred." + kLog},
      {"page run, words", false, true, "The installer's window cannot be shown: no display", "", "",
       "The installer's window cannot be shown: no display." + kLog},
      {"page run, a check's detail", false, true, damaged, "Failed start-up check: code signature of /b", "",
       damaged + " Failed start-up check: code signature of /b." + kLog},
      {"silent run, a check's detail", true, false, damaged, "Failed start-up check: <b>signature</b>", "",
       damaged + " Failed start-up check: signature." + kLog},
      {"later words replace the detail", false, true, damaged, "Failed start-up check: code signature", "M",
       "Disk full." + kLog},
      {"helper copy", false, false, damaged, "Failed start-up check: code signature", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    silent_failure::reset();
    silent_failure::setDictionaryFolder(folder_);
    silent_failure::setInstallerLogPath("/home/kskt/FWInstaller.log");
    silent_failure::setSilentRun(c.silent);
    silent_failure::setPageRun(c.page);
    if (!c.text.empty()) silent_failure::recordText(c.text);
    if (!c.detail.empty()) silent_failure::recordDetail(c.detail);
    if (*c.key != '\0') silent_failure::recordKeys("", c.key, "", false);
    EXPECT_EQ(silent_failure::lineFor(1), c.line);
    EXPECT_EQ(silent_failure::lineFor(0), "") << "a run that ends well says nothing";
  }
}

TEST_F(SilentFailureLineTest, WithoutADictionaryTheLineStillSaysWhatEndedTheRunAndIsWrittenOnce) {
  silent_failure::setSilentRun(true);
  silent_failure::recordKeys("InstallationFailedTitle", "ProductInstallationdiskSpaceErr", "", false);
  EXPECT_EQ(silent_failure::lineFor(120), "The installer ended with error 120." + kLog);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(silent_failure::writeLine(fds[1], 0)) << "a run that ends well says nothing";
  EXPECT_TRUE(silent_failure::writeLine(fds[1], 120));
  EXPECT_FALSE(silent_failure::writeLine(fds[1], 120)) << "one line per process";
  ::close(fds[1]);
  std::string written;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(written, "The installer ended with error 120." + kLog + "\n");
}

TEST_F(SilentFailureLineTest, TheChosenLocaleComesFirstAndEnglishFillsItsGaps) {
  dictionary("en_US", R"({"InitErrorGeneric": {"message": "An error occurred."}, "M": {"message": "Disk full."}})");
  dictionary("fr_FR", R"({"InitErrorGeneric": {"message": "Une erreur est survenue."}})");
  silent_failure::setSilentRun(true);
  silent_failure::setLocale("fr_FR");
  EXPECT_EQ(silent_failure::lineFor(1), "Une erreur est survenue." + kLog);
  silent_failure::recordKeys("", "M", "", false);
  EXPECT_EQ(silent_failure::lineFor(120), "Disk full." + kLog);
  // A locale that could name another file is not used.
  silent_failure::setLocale("../fr_FR");
  silent_failure::recordKeys("", "Nothing", "", false);
  EXPECT_EQ(silent_failure::lineFor(1), "An error occurred." + kLog);
}

// The dictionaries are read as the page's mediator reads them: UTF-8 with or without its mark, and
// UTF-16 with its mark in either byte order, or little-endian without one (the shipped French
// dictionary is UTF-16). Each gives the French line, not the English one it would fall back to.
TEST_F(SilentFailureLineTest, ADictionaryInUtf16GivesTheLineInItsLanguage) {
  dictionary("en_US", R"({"T": {"message": "Failed"}, "M": {"message": "The folder {0} is in the way."}})");
  const std::u16string french = u"{\"T\": {\"message\": \"Échec\"}, \"M\": {\"message\": \"Le dossier {0} gêne.\"}}";
  const auto utf16 = [&](bool bigEndian, bool mark) {
    std::string bytes = mark ? (bigEndian ? "\xFE\xFF" : "\xFF\xFE") : "";
    for (char16_t unit : french) {
      const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
      bytes += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
  };
  const std::string utf8 = "{\"T\": {\"message\": \"\xC3\x89" "chec\"}, \"M\": {\"message\": \"Le dossier {0} g\xC3\xAAne.\"}}";
  const struct {
    const char* name;
    std::string bytes;
  } encodings[] = {
      {"UTF-8", utf8},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + utf8},
      {"UTF-16 little-endian with its mark", utf16(false, true)},
      {"UTF-16 big-endian with its mark", utf16(true, true)},
      {"UTF-16 little-endian without a mark", utf16(false, false)},
  };
  silent_failure::setSilentRun(true);
  silent_failure::setLocale("fr_FR");
  for (const auto& e : encodings) {
    SCOPED_TRACE(e.name);
    std::ofstream(folder_ + "/fr_FR.json", std::ios::trunc | std::ios::binary) << e.bytes;
    silent_failure::recordKeys("T", "M", "/Applications/Kivo Sketch", false);
    EXPECT_EQ(silent_failure::lineFor(20), "\xC3\x89" "chec: Le dossier /Applications/Kivo Sketch g\xC3\xAAne." + kLog);
  }
}

// The dictionaries as they ship (the French one in UTF-16 with its mark): a failure of a French run
// reads in French, of an English run in English, the joining of title and message and the log's
// label included (French puts a no-break space before a colon).
TEST_F(SilentFailureLineTest, TheShippedDictionariesGiveTheLineInTheRunsLanguage) {
  const std::string shipped = std::string(KIVO_SOURCE_DIR) + "/resources/Dictionary";
  std::ifstream in(shipped + "/fr_FR.json", std::ios::binary);
  char mark[2] = {};
  in.read(mark, 2);
  ASSERT_EQ(std::string(mark, 2), "\xFF\xFE") << "the shipped French dictionary is UTF-16 with its mark";
  silent_failure::setDictionaryFolder(shipped);
  silent_failure::setSilentRun(true);
  const std::string nbsp = "\xC2\xA0";
  const struct {
    const char* locale;
    std::string words, log;
  } cases[] = {
      {"en_US", "Installation failed: The installation of Kivo Sketch could not start.", kLog},
      {"fr_FR", "\xC3\x89" "chec de l\xE2\x80\x99installation" + nbsp + ": L\xE2\x80\x99installation de Kivo Sketch "
                "n\xE2\x80\x99" "a pas pu d\xC3\xA9marrer.",
       " Journal du programme d\xE2\x80\x99installation" + nbsp + ": /home/kskt/FWInstaller.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    silent_failure::setLocale(c.locale);
    silent_failure::recordKeys("InstallationFailedTitle", "ProductInstallationInitializeFailed", "Kivo Sketch", false);
    const std::string line = silent_failure::lineFor(20);
    EXPECT_EQ(line.rfind(c.words, 0), 0u) << line;
    EXPECT_TRUE(line.ends_with(c.log)) << line;
  }
}

// Words recorded by key (the error's, a failed check's, a cause) read in the run's language with
// their values as they stand (a value is no markup), and again when the language is chosen after
// them; the log's label too. Where no dictionary holds a key its English words stand.
TEST_F(SilentFailureLineTest, EveryPartOfTheLineIsInTheRunsLanguage) {
  dictionary("en_US", R"({"InitErrorGeneric": {"message": "An error occurred."},
      "InstallerLogLabel": {"message": "Installer log:"},
      "Shown": {"message": "The window cannot be shown: {0}"},
      "Check": {"message": "Failed check: {0}"},
      "Gone": {"message": "The library is missing: {0}."}})");
  dictionary("fr_FR", R"({"InitErrorGeneric": {"message": "Une erreur est survenue."},
      "InstallerLogLabel": {"message": "Journal\u00a0:"},
      "Shown": {"message": "La fen\u00eatre ne peut pas s\u2019afficher\u00a0: <b>{0}</b>"},
      "Check": {"message": "V\u00e9rification en \u00e9chec\u00a0: {0}"},
      "Gone": {"message": "La biblioth\u00e8que est introuvable\u00a0: {0}."}})");
  silent_failure::setPageRun(true);
  silent_failure::recordTextKey("Shown", {"<no display>"}, "The window cannot be shown: <no display>");
  silent_failure::recordDetailKey("Check", {"/b\x1b[31m"}, "Failed check: /b", false);
  silent_failure::recordCauseKey("Gone", {"/x/FWIM.dylib"}, "The library is missing: /x/FWIM.dylib");
  EXPECT_EQ(silent_failure::lineFor(1),
            "The window cannot be shown: <no display>. Failed check: /b [31m. The library is missing: /x/FWIM.dylib." + kLog);
  silent_failure::setLocale("fr_FR");
  EXPECT_EQ(silent_failure::lineFor(1),
            "La fen\xC3\xAAtre ne peut pas s\xE2\x80\x99" "afficher\xC2\xA0: <no display>. V\xC3\xA9rification en "
            "\xC3\xA9" "chec\xC2\xA0: /b [31m. La biblioth\xC3\xA8que est introuvable\xC2\xA0: /x/FWIM.dylib. "
            "Journal\xC2\xA0: /home/kskt/FWInstaller.log");
  silent_failure::recordTextKey("Nothing", {}, "The run was interrupted");
  EXPECT_EQ(silent_failure::lineFor(1).rfind("The run was interrupted. La biblioth", 0), 0u) << silent_failure::lineFor(1);
}

// A cause that makes the error's words beside the point (a missing library, which quitting and
// opening again does not bring back) leads the line, before them; a later cause that does not lead
// follows them again.
TEST_F(SilentFailureLineTest, ACauseThatLeadsComesBeforeTheWordsOfTheError) {
  dictionary("en_US", R"({"InitErrorGeneric": {"message": "The installer could not start. Quit it and open it again."},
      "Gone": {"message": "The install engine library is missing: {0}."}})");
  silent_failure::setSilentRun(true);
  silent_failure::recordCauseKey("Gone", {"/x/FWIM.dylib"}, "The install engine library is missing: /x/FWIM.dylib",
                                 true);
  silent_failure::recordKeys("", "InitErrorGeneric", "", false);
  EXPECT_EQ(silent_failure::lineFor(1),
            "The install engine library is missing: /x/FWIM.dylib. The installer could not start. Quit it and open it "
            "again." + kLog);
  silent_failure::recordCause("The lock is held");
  EXPECT_EQ(silent_failure::lineFor(1),
            "The installer could not start. Quit it and open it again. The lock is held." + kLog);
}

// An option the installer does not know is named without its value, in the run's language, whatever
// its name looks like (a credential's misspelt, or a typo of another option's). Its name is escaped
// as the log escapes its lines: controls of every kind, bidirectional ones, and bytes that are not
// UTF-8 cannot act on the terminal or reorder what it shows.
TEST_F(SilentFailureLineTest, AnIgnoredOptionIsNamedWithoutItsValue) {
  dictionary("en_US", R"({"IgnoredOption": {"message": "ignored option: {0}"}})");
  dictionary("fr_FR", R"({"IgnoredOption": {"message": "option ignor\u00e9e\u00a0: {0}"}})");
  const struct {
    std::string name;
    std::string value;
    std::string english;
  } cases[] = {
      {"uninstal", "1", "ignored option: --uninstal"},
      {"proxyPasword", "s3cret", "ignored option: --proxyPasword"},
      {"proxyPswd", "s3cret", "ignored option: --proxyPswd"},
      {"tok", "s3cret", "ignored option: --tok"},
      {"installdir", "/Apps/<Kivo>", "ignored option: --installdir"},
      {"note", "a\x1b[2Jb\nc", "ignored option: --note"},
      {"n\x1b[2Jam\ne", "1", "ignored option: --n\\x1b[2Jam\\ne"},
      {"a\xc2\x9b" "2Jb", "1", "ignored option: --a\\u009b2Jb"},
      {"invoice\xe2\x80\xaetxt", "1", "ignored option: --invoice\\u202etxt"},
      {"a\x9b" "b\xff", "1", "ignored option: --a\\x9bb\\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.english);
    silent_failure::setLocale("en_US");
    const std::string english = silent_failure::ignoredOptionLine(c.name, c.value);
    EXPECT_EQ(english, c.english);
    silent_failure::setLocale("fr_FR");
    const std::string french = silent_failure::ignoredOptionLine(c.name, c.value);
    EXPECT_EQ(french, "option ignor\xC3\xA9" "e\xC2\xA0: " + c.english.substr(std::string("ignored option: ").size()));
  }
  silent_failure::reset();
  EXPECT_EQ(silent_failure::ignoredOptionLine("uninstal", "1"), "ignored option: --uninstal")
      << "the English words stand without a dictionary";
  // By the same rule, an option the installer reads shows its value, masked where the logs' masking
  // finds a secret in it, and escaped.
  EXPECT_EQ(silent_failure::shownOption("installDir", "/Apps/<Kivo>"), "--installDir=/Apps/<Kivo>");
  EXPECT_EQ(silent_failure::shownOption("downloadDir", "https://u:pw@h/x?access_token=abc\n"),
            "--downloadDir=https://u:***@h/x?access_token=***\\n");
  EXPECT_EQ(silent_failure::shownOption("proxyPassword", "s3cret"), "--proxyPassword");
}

// An argument that is no option is named by its position alone, in the run's language.
TEST_F(SilentFailureLineTest, AnIgnoredArgumentIsNamedByItsPosition) {
  dictionary("en_US", R"({"IgnoredArgument": {"message": "argument {0} was ignored"}})");
  dictionary("fr_FR", R"({"IgnoredArgument": {"message": "argument {0} ignor\u00e9"}})");
  silent_failure::setLocale("en_US");
  EXPECT_EQ(silent_failure::ignoredArgumentLine(3), "argument 3 was ignored");
  silent_failure::setLocale("fr_FR");
  EXPECT_EQ(silent_failure::ignoredArgumentLine(12), "argument 12 ignor\xC3\xA9");
  silent_failure::reset();
  EXPECT_EQ(silent_failure::ignoredArgumentLine(1), "argument 1 was ignored")
      << "the English words stand without a dictionary";
}

// A cause recorded by its dictionary key reads in the run's language, every slot filled (read again
// when the language is chosen after it), and in its own words where no dictionary holds the key. A
// later cause replaces it, whichever way it is recorded.
TEST_F(SilentFailureLineTest, ACauseByKeyIsInTheRunsLanguageWithEverySlotFilled) {
  dictionary("en_US", R"({"InitErrorGeneric": {"message": "An error occurred."},
      "Held": {"message": "Held by process {0} ({1}) of user {2}."}})");
  dictionary("fr_FR", R"({"InitErrorGeneric": {"message": "Une erreur est survenue."},
      "Held": {"message": "Tenu par le processus {0} ({1}) de {2}."}})");
  silent_failure::setSilentRun(true);
  silent_failure::recordCauseKey("Held", {"4242", "Install", "kskt (uid 501)"}, "The lock is held");
  EXPECT_EQ(silent_failure::lineFor(81), "An error occurred. Held by process 4242 (Install) of user kskt (uid 501)." + kLog);
  silent_failure::setLocale("fr_FR");
  EXPECT_EQ(silent_failure::lineFor(81),
            "Une erreur est survenue. Tenu par le processus 4242 (Install) de kskt (uid 501)." + kLog);
  silent_failure::recordCauseKey("Missing", {"/x/FWIM.dylib"}, "The install engine library is missing: /x/FWIM.dylib");
  EXPECT_EQ(silent_failure::lineFor(1),
            "Une erreur est survenue. The install engine library is missing: /x/FWIM.dylib." + kLog);
  silent_failure::recordCause("The installer's lock file cannot be used");
  silent_failure::setLocale("en_US");
  EXPECT_EQ(silent_failure::lineFor(81), "An error occurred. The installer's lock file cannot be used." + kLog);
}

// A failed check that found a reason of its own (a program outside a bundle) leads the line with it,
// before the alert's words; other words recorded later replace both.
TEST_F(SilentFailureLineTest, AReasonOfItsOwnLeadsTheLine) {
  dictionary("en_US", R"({"InitErrorGeneric": {"message": "An error occurred."}, "M": {"message": "Disk full"}})");
  const std::string damaged = "The installer file may be damaged. Download it again.";
  silent_failure::setPageRun(true);
  silent_failure::recordText(damaged);
  silent_failure::recordDetailFirst("Failed start-up check: the program /b/Install is not inside a bundle");
  EXPECT_EQ(silent_failure::lineFor(1),
            "Failed start-up check: the program /b/Install is not inside a bundle. " + damaged + kLog);
  silent_failure::recordDetail("Failed start-up check: code signature of /b");
  EXPECT_EQ(silent_failure::lineFor(1), damaged + " Failed start-up check: code signature of /b." + kLog);
  silent_failure::recordDetailFirst("Failed start-up check: the program /b/Install is not inside a bundle");
  silent_failure::recordKeys("", "M", "", false);
  EXPECT_EQ(silent_failure::lineFor(1), "Disk full." + kLog);
}

}  // namespace
