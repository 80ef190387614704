/*
 * Checks the level names and the path of a log message from LogMessage to a sink function
 * installed for the whole process. CaptureSink formats what it gets and appends it to gLines,
 * which the tests clear before logging and then inspect.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/LogEntry.h"
#include "kivo/LogLevel.h"

namespace {

struct Captured {
  int32_t level;
  std::string subDomain, component, text1, text2, message;
};
std::vector<Captured> gLines;

// The argument list is walked twice, first to measure and then to write, and the first walk uses
// up its copy. One byte is added for the terminator and removed again; a formatting error gives an
// empty message.
int64_t CaptureSink(int32_t level, const char* subDomain, const char* component, const char* t1,
                    const char* t2, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
  vsnprintf(message.data(), message.size(), format, args);
  va_end(args);
  message.pop_back();
  gLines.push_back({level, subDomain, component, t1, t2, message});
  return 0;
}

// Removes the sink in its destructor, so that a test left early by a failed ASSERT does not leave
// it installed for the next.
struct LoggerReset {
  ~LoggerReset() { KivoUtils::SetLogger(nullptr, nullptr); }
};

}  // namespace

// Names exist for the exact steps of ten; a value between them, such as 35, is called ALL.
TEST(LogLevels, NamesFollowTheScale) {
  struct Case { int32_t level; const char* name; } cases[] = {
      {10, "TRACE"}, {20, "DEBUG"}, {30, "INFO"}, {40, "WARN"}, {50, "ERROR"},
      {60, "FATAL"}, {70, "NONE"}, {0, "ALL"}, {35, "ALL"}, {-1, "ALL"},
  };
  for (const auto& c : cases) EXPECT_STREQ(kivo::LogLevelName(c.level), c.name) << c.level;
  EXPECT_EQ(kivo::kDefaultLogLevel, 30);
}

// With no sink set, a message is dropped quietly, and the failing call still returns false.
TEST(LogEntry, NothingIsLoggedBeforeSetLoggerAndFailuresStillReport) {
  LoggerReset reset;
  KivoUtils::SetLogger(nullptr, nullptr);
  gLines.clear();
  KivoUtils::LogMessage(nullptr, "FileUtils", kivo::LOG_ERROR, "dropped %d", 1);
  std::string path = "keep";
  EXPECT_FALSE(KivoUtils::FileUtils::GetDirectoryPath(4, path));
  EXPECT_TRUE(gLines.empty());
}

TEST(LogEntry, TheProcessWideFunctionGetsSubDomainAndClassName) {
  LoggerReset reset;
  EXPECT_TRUE(KivoUtils::SetLogger(reinterpret_cast<void*>(&CaptureSink), nullptr));
  gLines.clear();
  KivoUtils::LogMessage(nullptr, "StringUtils", kivo::LOG_WARN, "value %s=%d", "x", 7);
  const std::string longText(3000, 'a');  // longer than the formatting buffer on the stack
  KivoUtils::LogMessage(nullptr, "XMLParser", kivo::LOG_INFO, "%s", longText.c_str());
  ASSERT_EQ(gLines.size(), 2u);
  EXPECT_EQ(gLines[0].level, kivo::LOG_WARN);
  EXPECT_EQ(gLines[0].subDomain, "KivoUtils");
  EXPECT_EQ(gLines[0].component, "StringUtils");
  EXPECT_EQ(gLines[0].text1, "");
  EXPECT_EQ(gLines[0].text2, "");
  EXPECT_EQ(gLines[0].message, "value x=7");
  EXPECT_EQ(gLines[1].component, "XMLParser");
  EXPECT_EQ(gLines[1].message, longText);  // longer messages are passed on whole
}
