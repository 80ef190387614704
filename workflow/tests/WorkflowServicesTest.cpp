/*
 * Checks the drive case-sensitivity probe and the sorting of supported locales. ScopedEnv sets the
 * language variables before the sort and restores them when the test ends.
 */
#include "bootstrap/WorkflowServices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/Sandbox.h"

namespace {

TEST(WorkflowServices, DriveCaseSensitivity) {
  kivo::test::Sandbox sandbox;
  bool sensitive = false;
  EXPECT_TRUE(utilIsDriveCaseSensitive(sandbox.root(), sensitive));
  // /tmp on this build machine is an ordinary Linux file system.
  EXPECT_TRUE(sensitive);

  // The failing calls start from opposite values, so a write to the output on failure shows up
  // whichever value is written.
  bool untouched = true;
  EXPECT_FALSE(utilIsDriveCaseSensitive(sandbox.base() + "/missing", untouched));
  EXPECT_TRUE(untouched);
  untouched = false;
  EXPECT_FALSE(utilIsDriveCaseSensitive("", untouched));
  EXPECT_FALSE(untouched);
}

}  // namespace

namespace {

// Sets an environment variable for one test and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Matching locales move to the front and their number is returned: de_DE goes from index 2 to 0,
// giving 1. Without a match the list stays as it was.
TEST(WorkflowServices, SupportedLocalesFollowThePreferredLanguages) {
  ScopedEnv language("LANGUAGE", "de_DE");
  ScopedEnv all("LC_ALL", "de_DE.UTF-8");
  const char* locales[] = {"en_US", "ja_JP", "de_DE", nullptr};
  EXPECT_EQ(sortSupportedLocales(locales), 1);
  EXPECT_STREQ(locales[0], "de_DE");

  const char* none[] = {"ja_JP", nullptr};
  EXPECT_EQ(sortSupportedLocales(none), 0);
  EXPECT_STREQ(none[0], "ja_JP");
}

}  // namespace
