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
      {"--=1", {}, {"The argument key or value is empty for --=****"}},  // no name: not shown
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
  EXPECT_TRUE(Parse(parser, {"/bin/Install", "--silent=1", "bad", "--silent=2", "--update=3"}));
  EXPECT_EQ(parser.arguments(), (Options{{"silent", "1"}, {"update", "3"}}));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "Parsing the command line provided. Number of command line arguments is 5",
                "First command line argument is /bin/Install, Assuming the first argument to be "
                "executable address ignoring it.",
                "Argument specified is --silent=1", "Argument specified is ****", kNoEquals,
                "Argument specified is --silent=2", "The argument silent already sepecified",
                "Argument specified is --update=3"}));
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

// One rule decides what of an option may be shown anywhere outside the parsed options: the value
// only of an option the installer reads that is no credential. Names are compared exactly, so a
// misspelt option, however close to a credential's name or to another option's, shows no value.
TEST(CommandLineParser, OnlyTheValuesOfTheInstallersOwnOptionsThatAreNoCredentialsMayBeShown) {
  const struct {
    const char* name;
    bool shown;
  } cases[] = {
      {"silent", true},          {"installDir", true},     {"downloadDir", true},   {"sapCode", true},
      {"pipename", true},        {"sourceFolder", true},   {"skipUpdateInfo", true},
      {"proxyPassword", false},  {"proxyUserName", false},  // the installer's own credentials
      {"password", false},       {"user", false},          {"PROXYUSERNAME", false},
      {"proxyPasword", false},   {"proxyPswd", false},     {"tok", false},          {"prxyPassword", false},
      {"installdir", false},     {"Silent", false},        {"uninstal", false},     {"silent ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandLineParser::ValueMayBeShown(c.name), c.shown) << c.name;
  }
}

// The parse's log shows each argument by that rule: a credential's value, the value of an option
// the installer does not know, and every argument that is no option at all (it may be the value of
// an option written with a blank in place of "=") are masked.
TEST(CommandLineParser, ValuesThatMayNotBeShownNeverReachTheLog) {
  CapturedLog log;
  CommandLineParser parser;
  EXPECT_TRUE(Parse(parser, {"/bin/Install", "--proxyPassword=s3cr3t", "--PROXYUSERNAME=alice",
                             "--password=pw=with=equals", "--proxyPassword=again", "--silent=1",
                             "--proxyPswd=m1sspelt", "--tok=t0ken", "--proxyPasword=cl0se", "--=n0name",
                             "--proxyPassword", "bl4nk", "-proxyPassword=0neDash", "--installDir=/opt/k"}));
  std::string value;
  ASSERT_TRUE(parser.getValueForArgument("proxyPassword", value));
  EXPECT_EQ(value, "s3cr3t");  // the options themselves are kept as given
  ASSERT_TRUE(parser.getValueForArgument("tok", value));
  EXPECT_EQ(value, "t0ken");
  for (const auto& line : log.all()) {
    for (const char* secret : {"s3cr3t", "alice", "pw=with", "again", "m1sspelt", "t0ken", "cl0se", "n0name",
                               "bl4nk", "0neDash"}) {
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
  }
  std::vector<std::string> shown;
  for (const auto& line : log.all())
    if (line.message.rfind("Argument specified is ", 0) == 0) shown.push_back(line.message.substr(22));
  EXPECT_EQ(shown, (std::vector<std::string>{"--proxyPassword=****", "--PROXYUSERNAME=****", "--password=****",
                                             "--proxyPassword=****", "--silent=1", "--proxyPswd=****",
                                             "--tok=****", "--proxyPasword=****", "--=****", "****", "****",
                                             "****", "--installDir=/opt/k"}));
}

// After the parse, the values that may not be shown are gone from the process's own argument
// memory (what the process's command line shows to every user), and the parsed options keep them.
// An argument that is no option (here a value written after a blank) is gone as a whole.
TEST(CommandLineParser, ValuesThatMayNotBeShownAreHiddenFromTheCommandLine) {
  std::vector<std::string> given = {"/bin/Install", "--proxyPassword=s3cr3t-long", "--PROXYUSERNAME=al",
                                    "--password=pw=with=equals", "--proxyPswd=m1sspelt", "--tok=t0ken",
                                    "--proxyPasword=cl0se", "--=n0name", "--silent=1", "--installDir=/opt/k",
                                    "--proxyPassword", "plain"};
  std::vector<std::vector<char>> memory;
  for (const std::string& argument : given) {
    memory.emplace_back(argument.begin(), argument.end());
    memory.back().push_back('\0');
  }
  std::vector<char*> argv;
  for (auto& argument : memory) argv.push_back(argument.data());
  CommandLineParser parser;
  ASSERT_TRUE(parser.parseCommandLineArguments(static_cast<int32_t>(argv.size()), argv.data()));
  parser.hideValuesNotShown(static_cast<int32_t>(argv.size()), argv.data());
  std::vector<std::string> shown;
  for (char* argument : argv) shown.emplace_back(argument);
  // Nothing of a value is left behind the end of the shown text either.
  for (size_t i = 1; i <= 7; ++i) {
    const auto value = std::find(memory[i].begin(), memory[i].end(), '=') + 1;
    EXPECT_TRUE(std::all_of(value, memory[i].end(), [](char c) { return c == '*' || c == '\0'; })) << given[i];
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"/bin/Install", "--proxyPassword=****", "--PROXYUSERNAME=**",
                                             "--password=****", "--proxyPswd=****", "--tok=****",
                                             "--proxyPasword=****", "--=****", "--silent=1", "--installDir=/opt/k",
                                             "****", "****"}));
  std::string value;
  ASSERT_TRUE(parser.getValueForArgument("proxyPassword", value));
  EXPECT_EQ(value, "s3cr3t-long");
  ASSERT_TRUE(parser.getValueForArgument("PROXYUSERNAME", value));
  EXPECT_EQ(value, "al");
  ASSERT_TRUE(parser.getValueForArgument("proxyPswd", value));
  EXPECT_EQ(value, "m1sspelt");
}

// An argument that is no "--name=value" option is ignored wherever it stands: the parse names it by
// its position in the vector and blanks it as a whole from the command line, since it may be a value
// written after a blank in place of "=" (also after an option the installer knows: an option takes
// its value only after "="). The options around it are parsed, and shown, as without it.
TEST(CommandLineParser, AnArgumentThatIsNoOptionIsIgnoredByItsPositionAndBlanked) {
  const struct {
    std::vector<std::string> arguments;  // after the program path
    std::vector<int32_t> ignored;
    std::vector<std::string> shown;  // the command line after hideValuesNotShown
    Options options;
  } cases[] = {
      {{"--proxyPswd", "S3KRET"}, {1, 2}, {"****", "****"}, {}},
      {{"--silent=1", "--proxyPassword", "S3KRET"}, {2, 3}, {"--silent=1", "****", "****"}, {{"silent", "1"}}},
      {{"--silent=1", "--installDir", "/x"}, {2, 3}, {"--silent=1", "****", "**"}, {{"silent", "1"}}},
      {{"first", "--silent=1"}, {1}, {"****", "--silent=1"}, {{"silent", "1"}}},
      {{"--silent=1", "--installDir=/opt/k", "last"}, {3}, {"--silent=1", "--installDir=/opt/k", "****"},
       {{"installDir", "/opt/k"}, {"silent", "1"}}},
      {{"a", "--silent=1", "bb", "ccc", "--proxyPassword=pw", "dddd", "eeeee"}, {1, 3, 4, 6, 7},
       {"*", "--silent=1", "**", "***", "--proxyPassword=**", "****", "****"},
       {{"proxyPassword", "pw"}, {"silent", "1"}}},
      // "=" without the two dashes before it is no option either.
      {{"-proxyPassword=S3KRET", "proxyPassword=S3KRET", "=S3KRET"}, {1, 2, 3}, {"****", "****", "****"}, {}},
      {{""}, {1}, {""}, {}},
      // Arguments that are shaped as options are none of them: refused or not, their names show.
      {{"--=S3KRET", "--silent=", "--silent=1", "--silent=2", "-psn_0_1"}, {},
       {"--=****", "--silent=", "--silent=1", "--silent=2", "-psn_0_1"}, {{"silent", "1"}}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const std::string& argument : c.arguments) trace += " [" + argument + "]";
    SCOPED_TRACE(trace);
    std::vector<std::vector<char>> memory;
    for (const std::string& argument : c.arguments) {
      memory.emplace_back(argument.begin(), argument.end());
      memory.back().push_back('\0');
    }
    std::vector<char*> argv = {const_cast<char*>("/bin/Install")};
    for (auto& argument : memory) argv.push_back(argument.data());
    CapturedLog log;
    CommandLineParser parser;
    ASSERT_TRUE(parser.parseCommandLineArguments(static_cast<int32_t>(argv.size()), argv.data()));
    EXPECT_EQ(parser.ignoredArguments(), c.ignored);
    EXPECT_EQ(parser.arguments(), c.options);
    parser.hideValuesNotShown(static_cast<int32_t>(argv.size()), argv.data());
    std::vector<std::string> shown(argv.begin() + 1, argv.end());
    EXPECT_EQ(shown, c.shown);
    for (const auto& argument : memory) {
      EXPECT_EQ(std::string(argument.data(), argument.size()).find("S3KRET"), std::string::npos);
    }
    for (const auto& line : log.all()) EXPECT_EQ(line.message.find("S3KRET"), std::string::npos) << line.message;
  }

  // What a parse found holds for its own vector only: a later parse of another one starts afresh.
  std::string bare = "bare", option = "--silent=1";
  std::vector<char*> first = {const_cast<char*>("x"), bare.data()};
  std::vector<char*> second = {const_cast<char*>("x"), option.data()};
  CommandLineParser parser;
  ASSERT_TRUE(parser.parseCommandLineArguments(2, first.data()));
  ASSERT_TRUE(parser.parseCommandLineArguments(2, second.data()));
  EXPECT_EQ(parser.ignoredArguments(), std::vector<int32_t>{});
  parser.hideValuesNotShown(2, second.data());
  EXPECT_EQ(option, "--silent=1");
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
