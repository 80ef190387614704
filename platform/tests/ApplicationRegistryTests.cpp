// The scanning application registry on bundles in a sandbox.
#include "platform/ApplicationRegistry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "support/AppBundles.h"
#include "support/Sandbox.h"

namespace kp = kivo::platform;
using kivo::test::MakeAppBundle;

namespace {

// With the variable unset, the tests expect the registry to search the sandbox's Applications
// folder.
class ApplicationRegistryTest : public ::testing::Test {
 protected:
  // Cleared before and after each test, so neither the caller's shell nor a test that sets it
  // affects the next one.
  ApplicationRegistryTest() { ::unsetenv("KIVO_APPLICATION_ROOTS"); }
  ~ApplicationRegistryTest() override { ::unsetenv("KIVO_APPLICATION_ROOTS"); }

  kivo::test::Sandbox sandbox_;
  // Initialised from sandbox_, so it must be declared after it.
  std::string apps_ = sandbox_.root() + "/Applications";
  kp::ApplicationRegistry& registry_ = kp::GetApplicationRegistry();
};

TEST_F(ApplicationRegistryTest, FirstBundleByIdentifierInScanOrder) {
  const std::string b = MakeAppBundle(apps_ + "/B", "Tool", {{"CFBundleIdentifier", "com.kskt.tool"}});
  MakeAppBundle(apps_ + "/C", "Tool", {{"CFBundleIdentifier", "com.kskt.tool"}});
  // This identifier begins with the one sought, so a match by prefix would show up. The checks
  // below also demand equal case and no result for an empty identifier.
  MakeAppBundle(apps_, "Other", {{"CFBundleIdentifier", "com.kskt.tool.other"}});
  EXPECT_EQ(registry_.pathForBundleIdentifier("com.kskt.tool"), b);
  EXPECT_EQ(registry_.pathForBundleIdentifier("COM.KSKT.TOOL"), "");
  EXPECT_EQ(registry_.pathForBundleIdentifier(""), "");

  // Roots from the environment, in their order.
  const std::string first = sandbox_.base() + "/first";
  // The variable lists a folder that does not exist, then this one, then apps_. The missing root
  // must be passed over and the bundle here must win over B, on the same registry object as
  // before.
  const std::string there = MakeAppBundle(first, "Tool", {{"CFBundleIdentifier", "com.kskt.tool"}});
  ::setenv("KIVO_APPLICATION_ROOTS", (sandbox_.base() + "/none:" + first + ":" + apps_).c_str(), 1);
  EXPECT_EQ(registry_.pathForBundleIdentifier("com.kskt.tool"), there);
}

TEST_F(ApplicationRegistryTest, WalkLimitsLinksAndHiddenFolders) {
  // Four folders below the root are still searched, a fifth is not.
  const std::string deep4 = MakeAppBundle(apps_ + "/1/2/3/4", "Deep", {{"CFBundleIdentifier", "com.kskt.d4"}});
  MakeAppBundle(apps_ + "/1/2/3/4/5", "Deeper", {{"CFBundleIdentifier", "com.kskt.d5"}});
  EXPECT_EQ(registry_.pathForBundleIdentifier("com.kskt.d4"), deep4);
  EXPECT_EQ(registry_.pathForBundleIdentifier("com.kskt.d5"), "");

  // A link to a bundle, or to a folder of bundles, is not followed.
  const std::string outside = MakeAppBundle(sandbox_.base() + "/out", "Linked", {{"CFBundleIdentifier", "com.kskt.l"}});
  ASSERT_EQ(::symlink(outside.c_str(), (apps_ + "/Linked.app").c_str()), 0);
  ASSERT_EQ(::symlink((sandbox_.base() + "/out").c_str(), (apps_ + "/out").c_str()), 0);
  EXPECT_EQ(registry_.pathForBundleIdentifier("com.kskt.l"), "");

  // Nothing inside a bundle is searched, hidden folders are.
  MakeAppBundle(apps_ + "/Host.app/Contents/Helpers", "Inner", {{"CFBundleIdentifier", "com.kskt.inner"}});
  EXPECT_EQ(registry_.pathForBundleIdentifier("com.kskt.inner"), "");
  const std::string trashed = MakeAppBundle(apps_ + "/.Trash", "Old", {{"CFBundleIdentifier", "com.kskt.old"}});
  EXPECT_EQ(registry_.pathForBundleIdentifier("com.kskt.old"), trashed);
}

TEST_F(ApplicationRegistryTest, ByDocumentExtension) {
  // A claims "ksk" in lower case and B in upper case, and both must be found, A first. C's "kskx"
  // checks that the whole extension is compared.
  const std::string a = MakeAppBundle(apps_, "A", {{"CFBundleIdentifier", "com.kskt.a"}}, {"ksk", "txt"});
  const std::string b = MakeAppBundle(apps_ + "/sub", "B", {{"CFBundleIdentifier", "com.kskt.b"}}, {"KSK"});
  MakeAppBundle(apps_, "C", {{"CFBundleIdentifier", "com.kskt.c"}}, {"kskx"});
  EXPECT_EQ(registry_.applicationsForFile("/tmp/x/test.ksk"), (std::vector<std::string>{a, b}));
  // Only the part after the last dot counts. The next two checks cover a dot in a folder's name
  // and a name ending in a dot, neither of which gives an extension.
  EXPECT_EQ(registry_.applicationsForFile("/tmp/x/test.tar.txt"), (std::vector<std::string>{a}));
  EXPECT_TRUE(registry_.applicationsForFile("/tmp/x.ksk/test").empty());
  EXPECT_TRUE(registry_.applicationsForFile("/tmp/x/test.").empty());
}

TEST_F(ApplicationRegistryTest, InfoDictionaryKeepsTextValuesAndSurvivesHostileFiles) {
  const std::string good = MakeAppBundle(apps_, "Good", {{"CFBundleIdentifier", "com.kskt.g"}, {"CFBundleVersion", "1.0"}});
  std::map<std::string, std::string> entries;
  ASSERT_TRUE(registry_.infoDictionary(good, entries));
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"CFBundleIdentifier", "com.kskt.g"},
                                                         {"CFBundleVersion", "1.0"}}));

  // A bundle name and the raw text written as its Info.plist.
  struct Case {
    const char* name;
    std::string content;
  };
  // "Huge" pads valid markup with as many blanks as the size limit, so the markup around them
  // takes it over. "Entity" tries to pull the text of a local file into a value.
  const Case cases[] = {
      {"NotXml", "this is not a property list"},
      {"Empty", ""},
      {"WrongRoot", "<dict><key>CFBundleIdentifier</key><string>com.kskt.h</string></dict>"},
      {"Huge", "<plist><dict><key>CFBundleIdentifier</key><string>com.kskt.h</string>" +
                   std::string(kp::ApplicationRegistry::kMaxInfoPlistBytes, ' ') + "</dict></plist>"},
      {"Entity", "<!DOCTYPE plist [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><plist><dict>"
                 "<key>CFBundleIdentifier</key><string>&e;</string></dict></plist>"},
      {"Unbalanced", "<plist><dict><key>CFBundleIdentifier</key></dict></plist>"},
  };
  for (const Case& c : cases) {
    const std::string bundle = apps_ + "/" + c.name + ".app";
    kivo::test::MakeFolders(bundle + "/Contents");
    std::ofstream(bundle + "/Contents/Info.plist") << c.content;
    std::map<std::string, std::string> got;
    // Reading may succeed or fail here; what matters is that no value holds "root:", the text
    // expected from /etc/passwd had the entity been expanded.
    if (registry_.infoDictionary(bundle, got)) {
      for (const auto& [key, value] : got) EXPECT_EQ(value.find("root:"), std::string::npos) << c.name;
    }
  }
  // Both "WrongRoot" and "Huge" carry this identifier, so an empty answer shows that neither was
  // accepted. The next line checks that the malformed neighbours do not hide the good bundle.
  EXPECT_EQ(registry_.pathForBundleIdentifier("com.kskt.h"), "");
  EXPECT_EQ(registry_.pathForBundleIdentifier("com.kskt.g"), good);

  // An Info.plist that is a link is not read.
  const std::string linked = apps_ + "/Linked.app/Contents";
  kivo::test::MakeFolders(linked);
  // The link leads to a file that was read successfully above, so a refusal can come only from its
  // being a link.
  ASSERT_EQ(::symlink((good + "/Contents/Info.plist").c_str(), (linked + "/Info.plist").c_str()), 0);
  EXPECT_FALSE(registry_.infoDictionary(apps_ + "/Linked.app", entries));
}

}  // namespace
