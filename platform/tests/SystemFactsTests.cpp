/*
 * Checks how CPU, locale and mount facts are derived from system text and environment variables.
 * The parser tests pass in fixed text, so their results do not depend on the machine, and the
 * volume lookup works on the list the mount parser returns. The last test goes through the live
 * getters instead, first with nested scoped overrides in place of the real sources and then
 * without any.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/SystemFacts.h"

namespace kp = kivo::platform;

namespace {

// Two sockets, two cores each, two threads per core: 8 processors, 4 physical cores.
const char kTwoSocketCpuInfo[] =
    "processor\t: 0\nmodel name\t: Example CPU @ 2.40GHz\nphysical id\t: 0\ncore id\t\t: 0\n"
    "cpu cores\t: 2\ncpu MHz\t\t: 2400.000\n\n"
    "processor\t: 1\nmodel name\t: Example CPU @ 2.40GHz\nphysical id\t: 0\ncore id\t\t: 0\n"
    "cpu MHz\t\t: 1200.000\n\n"
    "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 1\n\n"
    "processor\t: 3\nphysical id\t: 0\ncore id\t\t: 1\n\n"
    "processor\t: 4\nphysical id\t: 1\ncore id\t\t: 0\n\n"
    "processor\t: 5\nphysical id\t: 1\ncore id\t\t: 0\n\n"
    "processor\t: 6\nphysical id\t: 1\ncore id\t\t: 1\n\n"
    "processor\t: 7\nphysical id\t: 1\ncore id\t\t: 1\n";

}  // namespace

TEST(SystemFactsCpu, ReadsNameCoresAndFrequencyFromCpuInfo) {
  // Cores are counted as distinct pairs of physical id and core id. The two-socket text has (0,0),
  // (0,1), (1,0) and (1,1), giving 4, although it lists 8 processors and its "cpu cores" line says
  // 2. Without such ids "cpu cores" decides, as in the case with 6, and failing that the number of
  // processor entries. The first clock is the one used: 2400.000 MHz becomes 2.4e9 Hz, and the
  // later 1200.000 is ignored.
  struct Case {
    const char* what;
    std::string text;
    std::string name;
    // An empty optional means the text gave no value, which callers can tell from a zero.
    std::optional<int32_t> cores;
    std::optional<double> hz;
  } cases[] = {
      {"distinct physical cores across sockets; first processor's clock", kTwoSocketCpuInfo,
       "Example CPU @ 2.40GHz", 4, 2.4e9},
      {"ARM without core ids counts processors; Hardware names it",
       "processor : 0\nBogoMIPS : 48.00\n\nprocessor : 1\n\nHardware : Board X\n", "Board X", 2,
       std::nullopt},
      {"model name is preferred over Hardware whatever the order",
       "Hardware : Board\nprocessor : 0\nmodel name : ARMv7 rev 4\ncpu cores : 6\n", "ARMv7 rev 4", 6,
       std::nullopt},
      {"nothing known", "", "", std::nullopt, std::nullopt},
      {"unreadable clock and empty name are left out",
       "processor : 0\nmodel name :\ncpu MHz : fast\n", "", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    kp::CpuFacts facts = kp::ParseCpuInfo(c.text);
    EXPECT_EQ(facts.name, c.name) << c.what;
    EXPECT_EQ(facts.coreCount, c.cores) << c.what;
    // Must stop the test on a mismatch, since the comparison below dereferences both optionals
    // after testing only the expected one.
    ASSERT_EQ(facts.frequencyHz.has_value(), c.hz.has_value()) << c.what;
    if (c.hz) {
      EXPECT_DOUBLE_EQ(*facts.frequencyHz, *c.hz) << c.what;
    }
  }
}

TEST(SystemFactsCpu, CutsOverlongNames) {
  // The 1500 characters have to exceed kMaxCpuNameLength; a limit raised above that would leave
  // nothing to cut, and the expected string would be longer than the input.
  std::string text = "model name : " + std::string(1500, 'x') + "\n";
  EXPECT_EQ(kp::ParseCpuInfo(text).name, std::string(kp::kMaxCpuNameLength, 'x'));
}

TEST(SystemFactsLocale, TurnsPosixLocaleNamesIntoLanguageTags) {
  // The codeset after the dot is dropped, and a modifier counts only when it names a script, which
  // goes between language and region: "sr_RS@latin" becomes "sr-Latn-RS", while "@euro" and
  // "@valencia" vanish. Letter case is normalised, so "EN_us" gives "en-US". C, POSIX and
  // malformed names give no tag at all rather than a partial one: "en_" is refused, not shortened
  // to "en".
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"fr_FR.UTF-8@euro", "fr-FR"},
      {"en_GB", "en-GB"},
      {"fr", "fr"},
      {"de_DE.utf8", "de-DE"},
      {"sr_RS@latin", "sr-Latn-RS"},
      {"uz_UZ.UTF-8@cyrillic", "uz-Cyrl-UZ"},
      {"ca_ES@valencia", "ca-ES"},
      {"es_419", "es-419"},
      {"EN_us", "en-US"},
      {"pt-BR", "pt-BR"},
      {"ast_ES", "ast-ES"},
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"", std::nullopt},
      {"e", std::nullopt},
      {"en_", std::nullopt},
      {"en_G/B", std::nullopt},
      {"../../etc", std::nullopt},
      {"fr\xC3\xA9_FR", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kp::PosixLocaleToLanguageTag(c.in), c.out) << c.in;
}

TEST(SystemFactsLocale, TakesLanguagesAndLocaleFromTheEnvironment) {
  using Langs = std::vector<std::string>;
  // The first non-empty variable of LC_ALL, LC_MESSAGES and LANG decides the locale, even when it
  // holds C: then there is no locale, and LANG is not tried. LANGUAGE is split at colons and sets
  // only the languages; "C::POSIX:pt_BR:" leaves just "pt-BR". If it yields nothing usable, the
  // languages come from the locale variable.
  struct Case {
    const char* what;
    kp::Environment env;
    // Keeps the POSIX form with its underscore, without codeset or modifier, whereas the languages
    // are hyphenated tags in order of preference.
    std::optional<std::string> locale;
    Langs languages;
  } cases[] = {
      {"LANGUAGE list in order, locale from LANG", {{"LANGUAGE", "en_GB:fr"}, {"LANG", "en_GB.UTF-8"}},
       "en_GB", Langs{"en-GB", "fr"}},
      {"LANGUAGE without a locale", {{"LANGUAGE", "en_GB:fr"}}, std::nullopt, Langs{"en-GB", "fr"}},
      {"no LANGUAGE: the locale alone", {{"LANG", "fr_FR.UTF-8@euro"}}, "fr_FR", Langs{"fr-FR"}},
      {"LC_ALL before LC_MESSAGES before LANG",
       {{"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "it_IT"}, {"LANG", "es_ES"}}, "de_DE", Langs{"de-DE"}},
      {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "it_IT"}, {"LANG", "es_ES"}}, "it_IT", Langs{"it-IT"}},
      {"empty values count as unset", {{"LC_ALL", ""}, {"LANGUAGE", ""}, {"LANG", "ja_JP"}}, "ja_JP",
       Langs{"ja-JP"}},
      {"C locale in LC_ALL hides LANG", {{"LC_ALL", "C"}, {"LANG", "de_DE"}}, std::nullopt, Langs{}},
      {"C and POSIX entries and empty pieces of LANGUAGE are skipped",
       {{"LANGUAGE", "C::POSIX:pt_BR:"}, {"LANG", "en_US"}}, "en_US", Langs{"pt-BR"}},
      {"LANGUAGE with nothing usable falls back to the locale", {{"LANGUAGE", "C"}, {"LANG", "nl_NL"}},
       "nl_NL", Langs{"nl-NL"}},
      {"bare language locale", {{"LANG", "de"}}, "de", Langs{"de"}},
      {"script modifier reaches the languages, not the locale", {{"LANG", "sr_RS@latin"}}, "sr_RS",
       Langs{"sr-Latn-RS"}},
      {"nothing set", {}, std::nullopt, Langs{}},
  };
  for (const auto& c : cases) {
    kp::LocaleFacts facts = kp::LocaleFactsFromEnvironment(c.env);
    EXPECT_EQ(facts.locale, c.locale) << c.what;
    EXPECT_EQ(facts.preferredLanguages, c.languages) << c.what;
  }
}

TEST(SystemFactsMounts, ParsesMountInfoAndDecodesEscapes) {
  // The number of optional fields before the lone "-" varies (one, two and none in the first three
  // lines), so the fields after it can only be found by looking for that separator. Escapes are
  // three octal digits: \040 is a space, \011 a tab and \134 a backslash.
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
      "30 22 8:17 /data /mnt/My\\040Disk\\011x rw master:2 propagate_from:1 - vfat /dev/sd\\134b1 rw\n"
      "31 22 0:5 / /proc rw - proc proc\n"
      "garbage line\n"
      "32 22 0:6 / /no/separator rw ext4 /dev/x rw more fields\n"
      "x 22 0:7 / /bad/id rw - tmpfs tmpfs rw\n"
      "33 22 0:8 / relative rw - tmpfs tmpfs rw\n"
      "34 22 0:9 / /trailing\\04 rw - tmpfs tmpfs rw\n";
  auto volumes = kp::ParseMountInfo(text);
  // Four of the eight lines are dropped: the garbage, the one without a separator, the one with a
  // non-numeric id and the one with a relative mount point. The rest keep their order, so index 3
  // is the line with id 34. The size must hold before the elements are indexed.
  ASSERT_EQ(volumes.size(), 4u);
  EXPECT_EQ(volumes[0].mountPoint, "/");
  EXPECT_EQ(volumes[0].fileSystemType, "ext4");
  EXPECT_EQ(volumes[0].source, "/dev/sda1");
  EXPECT_EQ(volumes[0].superOptions, "rw,errors=remount-ro");
  EXPECT_EQ(volumes[1].mountId, 30);
  EXPECT_EQ(volumes[1].parentId, 22);
  EXPECT_EQ(volumes[1].deviceMajor, 8u);
  EXPECT_EQ(volumes[1].deviceMinor, 17u);
  EXPECT_EQ(volumes[1].root, "/data");
  EXPECT_EQ(volumes[1].mountPoint, "/mnt/My Disk\tx");
  EXPECT_EQ(volumes[1].fileSystemType, "vfat");
  EXPECT_EQ(volumes[1].source, "/dev/sd\\b1");
  EXPECT_EQ(volumes[2].mountPoint, "/proc");
  // The proc line ends after its source; missing super options give an empty string and do not
  // cost the line its place.
  EXPECT_EQ(volumes[2].superOptions, "");
  // An escape cut short stays as written.
  EXPECT_EQ(volumes[3].mountPoint, "/trailing\\04");
}

TEST(SystemFactsMounts, FindsTheInnermostLastMountedVolume) {
  // The longest mount point that contains the path on a component boundary wins, and among equal
  // ones the later line. "/home/user/My Diskette" starts with the text of "/home/user/My Disk" but
  // is not inside it, so it falls back to /home, where d hides b.
  const std::string text =
      "1 0 8:1 / / rw - ext4 a rw\n"
      "2 1 8:2 / /home rw - ext4 b rw\n"
      "3 1 8:3 / /home/user/My\\040Disk rw - vfat c rw\n"
      "4 2 8:4 / /home rw - ext4 d rw\n";
  auto volumes = kp::ParseMountInfo(text);
  struct Case {
    const char* path;
    const char* source;  // null: none
  } cases[] = {
      {"/", "a"},
      {"/etc/passwd", "a"},
      {"/homeward", "a"},
      {"/home", "d"},  // mounted over the first /home
      {"/home/", "d"},
      {"/home/user/My Disk", "c"},
      {"/home/user/My Disk/file", "c"},
      {"/home/user/My Diskette", "d"},
      {"relative/path", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const kp::MountedVolume* v = kp::FindVolumeContaining(volumes, c.path);
    if (c.source == nullptr) {
      EXPECT_EQ(v, nullptr) << c.path;
    } else {
      ASSERT_NE(v, nullptr) << c.path;
      EXPECT_EQ(v->source, c.source) << c.path;
    }
  }
  // With no volumes even "/" has no match, so callers must expect null for absolute paths too.
  EXPECT_EQ(kp::FindVolumeContaining({}, "/"), nullptr);
}

TEST(SystemFactsOverride, LiveFactsFollowTheOverrideAndTheScopeRestores) {
  {
    kp::SystemFactsOverride facts;
    facts.cpuInfoText = "model name : Fake\ncpu cores : 3\n";
    // A set override with an empty value: the machine name is reported as unknown. A field left
    // unset behaves differently and lets the real source through, as the inner scope shows for the
    // CPU.
    facts.machineName = std::optional<std::string>{};
    facts.environment = kp::Environment{{"LANGUAGE", "de_CH"}, {"LANG", "de_CH.UTF-8"}};
    facts.mountInfoText = "1 0 8:1 / / rw - ext4 fake rw\n";
    // The override lasts as long as this object, so the reads that expect the fake facts have to
    // stay inside its block.
    kp::ScopedSystemFactsOverride scope(facts);
    EXPECT_EQ(kp::GetCpuFacts().name, "Fake");
    EXPECT_EQ(kp::GetCpuFacts().coreCount, 3);
    EXPECT_FALSE(kp::GetMachineName().has_value());
    EXPECT_EQ(kp::GetLocaleFacts().locale, "de_CH");
    EXPECT_EQ(kp::GetLocaleFacts().preferredLanguages, std::vector<std::string>{"de-CH"});
    ASSERT_EQ(kp::GetMountedVolumes().size(), 1u);
    EXPECT_EQ(kp::GetMountedVolumes()[0].source, "fake");
    {
      kp::SystemFactsOverride inner;
      inner.machineName = std::optional<std::string>("i386");
      // The inner override replaces the outer one as a whole and is not merged with it. Its CPU
      // text is unset, so the getter reads the real file, not the outer "Fake".
      kp::ScopedSystemFactsOverride innerScope(inner);
      EXPECT_EQ(kp::GetMachineName(), "i386");
      EXPECT_NE(kp::GetCpuFacts().name, "Fake");  // not overridden here: the real file again
    }
    // With the inner scope gone the outer override applies again: no name, neither "i386" nor the
    // one uname gives.
    EXPECT_FALSE(kp::GetMachineName().has_value());
  }
  // Without an override the live facts are this machine's: uname works and "/" is mounted.
  EXPECT_TRUE(kp::GetMachineName().has_value());
  auto volumes = kp::GetMountedVolumes();
  ASSERT_NE(kp::FindVolumeContaining(volumes, "/"), nullptr);
}
