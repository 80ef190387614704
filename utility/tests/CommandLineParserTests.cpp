#include "KivoUtils/CommandLineParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "KivoUtils/XMLParser1.h"
#include "support/CapturedLog.h"

using KivoUtils::CommandLineParser;
using kivo::test::CapturedLog;
using Options = std::map<std::string, std::string>;

namespace {

bool Parse(CommandLineParser& parser, std::vector<const char*> args) {
  return parser.parseCommandLineArguments(static_cast<int32_t>(args.size()), args.data());
}

// The error lines (level 50) of the capture.
std::vector<std::string> Errors(const CapturedLog& log) {
  std::vector<std::string> out;
  for (const auto& line : log.all())
    if (line.level == kivo::LOG_ERROR) out.push_back(line.message);
  return out;
}

const std::string kNoEquals = "The argument does not contain any \"=\"";
const std::string kNoDashes =
    "The \"--\" is not there for the argument. Every argument should have \"--\"";

}  // namespace

TEST(CommandLineParser, AcceptsOnlyDashDashNameEqualsValue) {
  struct Case {
    const char* argument;
    Options options;
    std::vector<std::string> errors;
  } cases[] = {
      {"--silent=1", {{"silent", "1"}}, {}},
      {"--path=/a=b", {{"path", "/a=b"}}, {}},  // only the first "=" splits
      {"--Name=Mixed Case ", {{"Name", "Mixed Case "}}, {}},  // kept exactly
      {"---x=1", {{"-x", "1"}}, {}},
      {"-silent=1", {}, {kNoDashes}},
      {"silent=1", {}, {kNoDashes}},
      {"=1", {}, {kNoDashes}},
      {"--silent", {}, {kNoEquals}},
      {"", {}, {kNoEquals}},
      {"--=1", {}, {"The argument key or value is empty for --=1"}},
      {"--silent=", {}, {"The argument key or value is empty for --silent="}},
      {"-psn_0_12345", {}, {}},  // skipped without a message
      {"-psn=1", {}, {}},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    CommandLineParser parser;
    EXPECT_TRUE(Parse(parser, {"/Install.app/Contents/MacOS/Install", c.argument})) << c.argument;
    EXPECT_EQ(parser.arguments(), c.options) << c.argument;
    EXPECT_EQ(Errors(log), c.errors) << c.argument;
    for (const auto& line : log.all()) EXPECT_EQ(line.component, "CommandLineParser");
  }
}

TEST(CommandLineParser, LogsTheParseAndKeepsTheFirstOfARepeatedName) {
  CapturedLog log;
  CommandLineParser parser;
  EXPECT_TRUE(Parse(parser, {"/bin/Install", "--a=1", "bad", "--a=2", "--b=3"}));
  EXPECT_EQ(parser.arguments(), (Options{{"a", "1"}, {"b", "3"}}));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "Parsing the command line provided. Number of command line arguments is 5",
                "First command line argument is /bin/Install, Assuming the first argument to be "
                "executable address ignoring it.",
                "Argument specified is --a=1", "Argument specified is bad", kNoEquals,
                "Argument specified is --a=2", "The argument a already sepecified",
                "Argument specified is --b=3"}));
  EXPECT_EQ(log.all()[0].level, kivo::LOG_INFO);
  EXPECT_EQ(log.all()[1].level, kivo::LOG_DEBUG);
}

TEST(CommandLineParser, ProgramPathAloneAndNoArguments) {
  CommandLineParser parser;
  EXPECT_TRUE(Parse(parser, {"--looks=like-an-option"}));  // the first argument is never parsed
  EXPECT_TRUE(parser.arguments().empty());

  CapturedLog log;
  EXPECT_FALSE(parser.parseCommandLineArguments(0, nullptr));
  EXPECT_EQ(Errors(log), std::vector<std::string>{
                             "Argument count is zero. There should be at least one i.e. name of application."});
}

TEST(CommandLineParser, CredentialValuesNeverReachTheLog) {
  CapturedLog log;
  CommandLineParser parser;
  EXPECT_TRUE(Parse(parser, {"/bin/Install", "--proxyPassword=s3cr3t", "--PROXYUSERNAME=alice",
                             "--password=pw=with=equals", "--proxyPassword=again", "--silent=1"}));
  std::string value;
  ASSERT_TRUE(parser.getValueForArgument("proxyPassword", value));
  EXPECT_EQ(value, "s3cr3t");  // the option itself is kept as given
  for (const auto& line : log.all()) {
    for (const char* secret : {"s3cr3t", "alice", "pw=with", "again"}) {
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
  }
  std::vector<std::string> shown;
  for (const auto& line : log.all())
    if (line.message.rfind("Argument specified is ", 0) == 0) shown.push_back(line.message.substr(22));
  EXPECT_EQ(shown, (std::vector<std::string>{"--proxyPassword=****", "--PROXYUSERNAME=****",
                                             "--password=****", "--proxyPassword=****", "--silent=1"}));
}

// After the parse, the credentials are gone from the process's own argument memory (what the
// process's command line shows to every user), and the parsed options keep them.
TEST(CommandLineParser, CredentialValuesAreHiddenFromTheCommandLine) {
  std::vector<std::string> given = {"/bin/Install", "--proxyPassword=s3cr3t-long", "--PROXYUSERNAME=al",
                                    "--password=pw=with=equals", "--silent=1", "--proxyPassword", "plain"};
  std::vector<std::vector<char>> memory;
  for (const std::string& argument : given) {
    memory.emplace_back(argument.begin(), argument.end());
    memory.back().push_back('\0');
  }
  std::vector<char*> argv;
  for (auto& argument : memory) argv.push_back(argument.data());
  CommandLineParser parser;
  ASSERT_TRUE(parser.parseCommandLineArguments(static_cast<int32_t>(argv.size()), argv.data()));
  CommandLineParser::HideCredentialValues(static_cast<int32_t>(argv.size()), argv.data());
  std::vector<std::string> shown;
  for (char* argument : argv) shown.emplace_back(argument);
  // Nothing of a value is left behind the end of the shown text either.
  for (size_t i = 1; i <= 3; ++i) {
    const auto value = std::find(memory[i].begin(), memory[i].end(), '=') + 1;
    EXPECT_TRUE(std::all_of(value, memory[i].end(), [](char c) { return c == '*' || c == '\0'; })) << given[i];
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"/bin/Install", "--proxyPassword=****", "--PROXYUSERNAME=**",
                                             "--password=****", "--silent=1", "--proxyPassword", "plain"}));
  std::string value;
  ASSERT_TRUE(parser.getValueForArgument("proxyPassword", value));
  EXPECT_EQ(value, "s3cr3t-long");
  ASSERT_TRUE(parser.getValueForArgument("PROXYUSERNAME", value));
  EXPECT_EQ(value, "al");
}

TEST(CommandLineParser, GetAndSetValues) {
  CommandLineParser parser;
  ASSERT_TRUE(Parse(parser, {"x", "--mode=1"}));
  std::string value = "preset";
  EXPECT_FALSE(parser.getValueForArgument("missing", value));
  EXPECT_EQ(value, "preset");
  EXPECT_FALSE(parser.setValueForArgument("mode", ""));
  EXPECT_FALSE(parser.setValueForArgument("", "v"));
  ASSERT_TRUE(parser.getValueForArgument("mode", value));
  EXPECT_EQ(value, "1");
  EXPECT_TRUE(parser.setValueForArgument("mode", "2"));
  EXPECT_TRUE(parser.setValueForArgument("sapCode", "ABC"));
  EXPECT_EQ(parser.arguments(), (Options{{"mode", "2"}, {"sapCode", "ABC"}}));
  ASSERT_TRUE(Parse(parser, {"x", "--mode=3", "--z=4"}));  // adds, never replaces
  EXPECT_EQ(parser.arguments(), (Options{{"mode", "2"}, {"sapCode", "ABC"}, {"z", "4"}}));
}

TEST(CommandLineParser, ArgumentsAsXML) {
  CommandLineParser parser;
  std::string xml;
  ASSERT_TRUE(parser.getArgumentsXML(xml));
  EXPECT_EQ(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CommandLineArguments/>\n");

  ASSERT_TRUE(Parse(parser, {"x", "--silent=1", "--pipename=P", "--installDir=/A & B/<c>",
                             "--1st=bad name", "--has space=v"}));
  ASSERT_TRUE(parser.getArgumentsXML(xml));
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<CommandLineArguments>\n"
            "  <installDir>/A &amp; B/&lt;c&gt;</installDir>\n"
            "  <pipename>P</pipename>\n"
            "  <silent>1</silent>\n"
            "</CommandLineArguments>\n");
  std::string value;
  EXPECT_TRUE(parser.getValueForArgument("1st", value));  // left out of the document only
  KivoUtils::XMLParser1 back;
  ASSERT_TRUE(back.initWithXMLString(xml));
  ASSERT_TRUE(back.stringValueForXQuery("/CommandLineArguments/installDir", value));
  EXPECT_EQ(value, "/A & B/<c>");
}
