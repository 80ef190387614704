// What a person reads from the project's tools, run as real processes: --help answers with the usage
// and status 0; an unknown option, a missing or bad argument is named with what is wrong with it and
// ends with status 2; a host name that does not exist is not left as a download to resume; a server
// whose certificate is not trusted is named with the way to trust it; a downloaded file is named after
// its address's path only; a full volume (a small tmpfs of the test's own, where the test may mount
// one) is called a full disk by every layer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "InstallerBundle.h"
#include "ProcessCapture.h"
#include "support/KivoServices.h"
#include "support/Sandbox.h"

namespace {

// These strings are built at start-up in the order they are written, and kSignin, kServices,
// kProbe and kQuorrel are made from kBin, so kBin has to stay above them.
const std::string kBin = std::string(KIVO_BINARY_DIR) + "/bin/";
const std::string kDownload = std::string(KIVO_BINARY_DIR) + "/tools/kivo_download/kivo_download";
const std::string kPackage = std::string(KIVO_BINARY_DIR) + "/tools/kivo_package/kivo_package";
const std::string kSignin = kBin + "kivo_signin";
const std::string kServices = kBin + "kivo_services";
const std::string kProbe = kBin + "kivo_webview_probe";
const std::string kQuorrel = kBin + "kivo_quorrel_helper";
const std::string kFacts = std::string(KIVO_BINARY_DIR) + "/tools/kivo-facts";
const std::string kSampleProduct =
    std::string(KIVO_BINARY_DIR) + "/tools/kivo_sample_product/kivo_sample_product";

// The name a program calls itself by: its file name.
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// GoogleTest builds a new fixture object for each test, so each test gets its own sandbox_ and no
// test sees files another one made. Tests put their own files under sandbox_.base(), while home()
// and root() reach the tools only through env().
class ToolMessagesTest : public ::testing::Test {
 protected:
  // The tools' environment: the sandbox's folders, no proxy, and a resolver that answers (or gives up)
  // within a second, so that no test waits on a name server outside this machine.
  std::map<std::string, std::string> env() const {
    // Proxy names are set to empty strings, so a request to the local test server has no proxy
    // named here to go through. RES_OPTIONS is read by the resolver inside the tool's process: one
    // second for a try and one try, which keeps the example.invalid cases short.
    return {{"KIVO_HOME", sandbox_.home()},     {"KIVO_SYSTEM_ROOT", sandbox_.root()},
            {"RES_OPTIONS", "timeout:1 attempts:1"}, {"http_proxy", ""},
            {"https_proxy", ""},                 {"HTTPS_PROXY", ""},
            {"all_proxy", ""},                   {"ALL_PROXY", ""},
            {"KIVO_WEBVIEW_HEADLESS", "1"}};
  }
  // Runs one tool to its end and hands back its status, standard output and standard error. Tests
  // that need another environment, a longer time limit or a mounted volume call e2e::RunCapturing
  // themselves.
  e2e::Captured run(const std::string& tool, const std::vector<std::string>& args) {
    return e2e::RunCapturing(tool, args, env(), std::chrono::seconds(60));
  }

  kivo::test::Sandbox sandbox_;
};

// Every program the build makes for people answers in one way: --help with its usage under its own
// name on standard output and status 0; an unknown option with status 2 and a line that names it.
TEST_F(ToolMessagesTest, EveryProgramAnswersHelpAndNamesAnUnknownOption) {
  // The expected name is taken from each path, so a program added here needs no second entry, but
  // its usage line and its errors must use the exact file name: kivo-facts with its hyphen, the
  // others with underscores.
  const std::string programs[] = {kServices,
                                  kSignin,
                                  kProbe,
                                  kQuorrel,
                                  KIVO_CODESIGN_TOOL_PATH,
                                  KIVO_METASIGN_TOOL_PATH,
                                  KIVO_HDIUTIL_TOOL_PATH,
                                  kDownload,
                                  kPackage,
                                  KIVO_WFTRACE_PATH,
                                  KIVO_PRODUCTS_TOOL_PATH,
                                  KIVO_HELPERCTL_PATH,
                                  KIVO_UI_REPLAY_TOOL_PATH,
                                  kSampleProduct,
                                  KIVO_ANALYTICS_TOOL_PATH,
                                  kFacts};
  for (const std::string& program : programs) {
    // SCOPED_TRACE adds this name to each failure below; without it a failed check in the loop
    // would not tell which program it was about.
    const std::string name = NameOf(program);
    SCOPED_TRACE(name);
    const e2e::Captured help = run(program, {"--help"});
    EXPECT_EQ(help.status, 0) << help.out << help.err;
    // "usage: " is 7 characters long, so the search for a space or line end starts at the name
    // itself and not at the blank after the colon. For "usage: kivo_signin COMMAND" it stops at 18
    // and leaves "usage: kivo_signin". Comparing the whole cut text also refuses a longer name
    // that merely begins the same way.
    EXPECT_EQ(help.out.substr(0, help.out.find_first_of(" \n", 7)), "usage: " + name) << help.out;
    EXPECT_EQ(help.err, "");
    const e2e::Captured bogus = run(program, {"--bogus-option"});
    EXPECT_EQ(bogus.status, 2) << bogus.out << bogus.err;
    // rfind with position 0 can match only at the very start, so this is a "starts with" test. The
    // line end is part of the expected text: nothing may follow the option on its line, though
    // more lines may come after it.
    EXPECT_EQ(bogus.err.rfind(name + ": unknown option --bogus-option\n", 0), 0u) << bogus.err;
  }
}

// The bundle script and every benchmark answer --help the same way, under their own names, and make
// nothing: no folder in the temporary folder (a private TMPDIR here), no bundle, key pair or debug
// folder.
TEST_F(ToolMessagesTest, EveryBenchmarkAndTheBundleScriptAnswerHelpAndMakeNothing) {
  const std::string tmp = sandbox_.base() + "/tmp";
  e2e::MakeDirs(tmp);
  std::map<std::string, std::string> environment = env();
  // Only this copy of the environment gets TMPDIR, so whatever a program leaves in its temporary
  // folder can be told apart from what other processes put in the machine's shared one.
  environment["TMPDIR"] = tmp;
  // The order in which a directory is listed is not specified; sorting makes the names in a
  // failure message come out the same way each time.
  auto entries = [](const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  struct Program {
    std::string path;
    std::vector<std::string> args;
    std::string usage;  // the first word or two of standard output
  };
  // Handed to the script before --help in the first entry, so the script has already met an output
  // folder when it comes to the request for help and must still not create it.
  const std::string out = sandbox_.base() + "/dist";
  // The scripts are given to bash as an argument, so they need no execute permission. They are
  // started by their full path, yet the usage must show the short path scripts/make-bundle.sh.
  std::vector<Program> programs = {
      {"/bin/bash", {std::string(KIVO_SOURCE_DIR) + "/scripts/make-bundle.sh", "--out", out, "--help"},
       "usage: scripts/make-bundle.sh"},
      {"/bin/bash", {std::string(KIVO_SOURCE_DIR) + "/scripts/make-bundle.sh", "-h"}, "usage: scripts/make-bundle.sh"},
  };
#ifdef KIVO_BENCH_NAMES
  const std::string names = KIVO_BENCH_NAMES;
  // Splits the comma-separated list. For "a,bc" the first pass finds the comma at 1, adds bench_a
  // and goes on at 2; the second finds no comma, takes the size 4 as the end, adds bench_bc and
  // sets at to 5, which ends the loop. An empty list adds nothing, and a comma at the end adds no
  // empty name.
  for (size_t at = 0; at < names.size();) {
    // The min is what ends the loop: find gives npos when no comma is left, and npos + 1 wraps
    // round to 0, which would start the list again for ever.
    const size_t comma = std::min(names.find(',', at), names.size());
    const std::string name = "bench_" + names.substr(at, comma - at);
    programs.push_back({std::string(KIVO_BINARY_DIR) + "/bench/" + name, {"--help"}, "usage: " + name});
    at = comma + 1;
  }
  // Every benchmark source makes a program that is asked.
  for (const auto& source : std::filesystem::directory_iterator(std::string(KIVO_SOURCE_DIR) + "/bench")) {
    // Other files in the folder, such as build files or headers, make no program of their own.
    if (source.path().extension() != ".cpp") continue;
    // The expected path is built just as in the loop above, from the file name without its
    // extension: bench/decode.cpp has to appear as bench_decode. A new benchmark that is left out
    // of KIVO_BENCH_NAMES therefore fails here instead of going unasked.
    const std::string path = std::string(KIVO_BINARY_DIR) + "/bench/bench_" + source.path().stem().string();
    EXPECT_TRUE(std::any_of(programs.begin(), programs.end(), [&](const Program& p) { return p.path == path; }))
        << path;
  }
#else
  // The test goes on without the benchmarks and is not skipped, because the script entries can be
  // checked in any build; the line tells the reader of the log that less was covered.
  std::printf("the benchmarks are not built (KIVO_BUILD_BENCH=OFF): only the bundle script is asked\n");
#endif
  for (const Program& program : programs) {
    std::string shown = NameOf(program.path);
    for (const auto& a : program.args) shown += " " + a;
    SCOPED_TRACE(shown);
    const e2e::Captured help = e2e::RunCapturing(program.path, program.args, environment, std::chrono::seconds(60));
    EXPECT_EQ(help.status, 0) << help.out << help.err;
    // The same cut as for the other programs: from position 7 to the next space or line end, which
    // leaves "usage: " and one word.
    EXPECT_EQ(help.out.substr(0, help.out.find_first_of(" \n", 7)), program.usage) << help.out;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(entries(tmp), std::vector<std::string>{}) << "left in the temporary folder";
    // The three endings stand for dist itself, dist.keys and dist.debug, which lie beside one
    // another in the sandbox.
    for (const char* made : {"", ".keys", ".debug"}) EXPECT_FALSE(std::filesystem::exists(out + made)) << made;
    // The folder is emptied and made again after each program, so that something left by one is
    // not blamed on all that follow.
    std::filesystem::remove_all(tmp);
    e2e::MakeDirs(tmp);
  }
}

TEST_F(ToolMessagesTest, HelpAndBadArgumentsNameTheArgumentAndTheReason) {
  // A real folder, so that a case which passes it is refused for the argument it is about and not
  // for its folder.
  const std::string folder = sandbox_.base() + "/out";
  e2e::MakeDirs(folder);
  // Never created. It stands for a folder that is not there in the --root case and for a file that
  // cannot be read in the --cert case.
  const std::string missing = sandbox_.base() + "/no/such/folder";
  // badCert exists and can be read, so the certificate case gets past opening the file and fails
  // on its content. Being a file, it also serves as the FOLDER that is not a folder.
  const std::string badCert = sandbox_.base() + "/bad.pem", badKey = sandbox_.base() + "/bad.key";
  e2e::WriteFile(badCert, "not a certificate\n");
  e2e::WriteFile(badKey, "not a key\n");
  const std::string badScenario = sandbox_.base() + "/scenario.json";
  // This is well-formed JSON, so the refusal has to come from checking what the rule holds and not
  // from the parser. The expected message stops after the colon and leaves the wording of the
  // reason open.
  e2e::WriteFile(badScenario, R"({"rules": [{"prefix": "/", "drop": 5}]})");
  const std::string log = sandbox_.base() + "/requests.jsonl";
  // A well-formed address on the local machine, at a port where no server is started by the test.
  // It passes the address check, so the other argument is what gets refused, and a tool that went
  // on to download by mistake would not reach out to the network.
  const std::string refused = "https://127.0.0.1:1/pkg/file.bin";
  // One command line and its answer. Neighbouring cases often differ in a single rule:
  // --threads=99 is beyond the widest range, while 20 is refused only because --adaptive-algorithm
  // is not given. The segment %2e%2E must be decoded before it is judged, since only then is it
  // "..". Where an address with a token is refused, the expected text has the token's value as
  // ***.
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    int status;
    // For status 0 the output must begin with this text; for status 2 it may stand anywhere in the
    // error text, so some cases give the message without the program's name in front.
    std::string said;  // on standard output for --help, else on standard error
  } cases[] = {
      {kDownload, {"--help"}, 0, "usage: kivo_download"},
      {kDownload, {}, 2, "kivo_download: URL and FOLDER are missing"},
      {kDownload, {refused}, 2, "kivo_download: FOLDER is missing"},
      {kDownload, {"--threads=99", refused, folder}, 2, "--threads 99 is out of range (1 .. 50)"},
      {kDownload, {"--threads=20", refused, folder}, 2,
       "--threads 20 is out of range (1 .. 15; up to 50 with --adaptive-algorithm)"},
      {kDownload, {"--segment-size=many", refused, folder}, 2, "--segment-size many is not a number"},
      {kDownload, {"--quiet=yes", refused, folder}, 2, "--quiet takes no value"},
      {kDownload, {"--bogus", refused, folder}, 2, "unknown option --bogus"},
      {kDownload, {"--name", refused, folder}, 2, "kivo_download: --name needs a value"},
      {kDownload, {"https://127.0.0.1:1/pkg/", folder}, 2,
       "kivo_download: the address's path ends without a file name; name the file with --name=NAME"},
      {kDownload, {"https://127.0.0.1:1/pkg/%2e%2E?token=t0k3n", folder}, 2,
       "kivo_download: the address's last path segment is \"..\""},
      {kDownload, {"ftp://127.0.0.1/pkg/file.bin?token=t0k3n", folder}, 2,
       "kivo_download: ftp://127.0.0.1/pkg/file.bin?token=*** is not an http or https address"},
      {kDownload, {"not-a-url", folder}, 2, "not-a-url is not an http or https address"},
      {kDownload, {refused, badCert}, 2, "FOLDER " + badCert + " is not a folder"},
      {kDownload, {"https://example.invalid/pkg/file.bin", folder}, 2, "cannot resolve host example.invalid"},
      {kPackage, {"--help"}, 0, "usage: kivo_package"},
      {kPackage, {refused}, 2, "kivo_package: --out is required"},
      {kPackage, {"--out", folder}, 2, "kivo_package: URL is missing"},
      {kPackage, {"--type", "9", refused, "--out", folder}, 2, "--type 9 is out of range (0 .. 3)"},
      {kPackage, {"--resume-on-pause", "-1", refused, "--out", folder}, 2, "--resume-on-pause -1 is not a number"},
      {kPackage, {"not-a-url", "--out", folder}, 2, "not-a-url is not an http or https address"},
      {kPackage, {"https://example.invalid/pkg/file.bin", "--out", folder}, 2, "cannot resolve host example.invalid"},
      {kPackage, {"--type", "2", "--out", folder}, 2, "--manifest-file is required for --type 2"},
      {kSignin, {"--help"}, 0, "usage: kivo_signin"},
      {kSignin, {"watch", "--help"}, 0, "usage: kivo_signin"},
      {kSignin, {}, 2, "kivo_signin: a COMMAND is needed"},
      {kSignin, {"frobnicate"}, 2, "kivo_signin: unknown command frobnicate"},
      {kSignin, {"device-id", "--type", "7"}, 2, "--type 7 is out of range (0 .. 2)"},
      {kSignin, {"watch"}, 2, "kivo_signin: watch needs a FILE"},
      {kSignin, {"http", "--method", "GET", "--url", "not-a-url"}, 2, "not-a-url is not an http or https address"},
      {kSignin, {"http", "--method", "GET", "--url", refused, "--retries", "500"}, 2,
       "--retries 500 is out of range (0 .. 100)"},
      {kServices, {"--help"}, 0, "usage: kivo_services"},
      {kServices, {"--http", "--port", "99999", "--root", folder, "--log", log}, 2,
       "--port 99999 is out of range (0 .. 65535)"},
      {kServices, {"--http", "--port", "0", "--log", log}, 2, "kivo_services: --root is required"},
      {kServices, {"--http", "--port", "0", "--root", missing, "--log", log}, 2,
       "--root " + missing + " is not a folder"},
      {kServices, {"--port", "0", "--root", folder, "--log", log, "--cert", missing, "--key", badKey}, 2,
       "cannot read the cert file " + missing},
      {kServices, {"--port", "0", "--root", folder, "--log", log, "--cert", badCert, "--key", badKey}, 2,
       "cannot use the certificate " + badCert + " with the key " + badKey},
      {kServices, {"--http", "--port", "0", "--root", folder, "--log", log, "--scenario", badScenario}, 2,
       "bad scenario in " + badScenario + ": "},
      {kProbe, {"--help"}, 0, "usage: kivo_webview_probe"},
      {kProbe, {}, 2, "kivo_webview_probe: PAGE is missing"},
      {kProbe, {"--send", "nothing", "page.html"}, 2, "--send nothing is not NAME=DATA"},
      {kProbe, {"--eval"}, 2, "--eval needs a value"},
      {kProbe, {"ftp://127.0.0.1/page.html"}, 2, "ftp://127.0.0.1/page.html is not an http or https address"},
      // The other tools: a missing or malformed value, a missing argument, subcommands.
      {KIVO_HELPERCTL_PATH, {"--help"}, 0, "usage: kivo_helperctl"},
      {KIVO_HELPERCTL_PATH, {"-h"}, 0, "usage: kivo_helperctl"},
      {KIVO_HELPERCTL_PATH, {"--helper"}, 2, "kivo_helperctl: --helper needs a value"},
      {KIVO_HELPERCTL_PATH, {"--helper", "Install", "--timeout", "soon", "send", "a", "b"}, 2,
       "kivo_helperctl: --timeout soon is not a number"},
      {KIVO_HELPERCTL_PATH, {"--helper", "Install", "shout", "a", "b"}, 2, "kivo_helperctl: unknown step shout"},
      {KIVO_HELPERCTL_PATH, {"send", "a", "b"}, 2, "kivo_helperctl: --helper is required"},
      {KIVO_ANALYTICS_TOOL_PATH, {"--help"}, 0, "usage: kivo_analytics"},
      {KIVO_ANALYTICS_TOOL_PATH, {"--mode", "1", "--help"}, 0, "usage: kivo_analytics"},
      {KIVO_ANALYTICS_TOOL_PATH, {"--mode", "9", "--fixture", folder}, 2, "kivo_analytics: --mode 9 is out of range (0 .. 6)"},
      {KIVO_ANALYTICS_TOOL_PATH, {"--fixture", folder, "--mode"}, 2, "kivo_analytics: --mode needs a value"},
      {KIVO_CODESIGN_TOOL_PATH, {"--help"}, 0, "usage: kivo_codesign"},
      {KIVO_CODESIGN_TOOL_PATH, {"--sign", "--help"}, 0, "usage: kivo_codesign"},
      {KIVO_CODESIGN_TOOL_PATH, {"--sign", "--key=", folder}, 2, "kivo_codesign: --key needs a value"},
      {KIVO_CODESIGN_TOOL_PATH, {"--sign", "--key", "k.pem", folder}, 2, "kivo_codesign: --key needs a value"},
      {KIVO_CODESIGN_TOOL_PATH, {"--sign", folder}, 2, "kivo_codesign: --key is required with --sign"},
      {KIVO_CODESIGN_TOOL_PATH, {"--verify"}, 2, "kivo_codesign: a path is missing"},
      {KIVO_METASIGN_TOOL_PATH, {"--help"}, 0, "usage: kivo_metasign"},
      {KIVO_METASIGN_TOOL_PATH, {"--sign", "--key=k.pem", "--hash=sha1", "file"}, 2,
       "kivo_metasign: --hash sha1 is not sha256 or md5"},
      {KIVO_METASIGN_TOOL_PATH, {"--sign", "--key", "file"}, 2, "kivo_metasign: --key needs a value"},
      {KIVO_METASIGN_TOOL_PATH, {"--appinfo", "--key=k.pem", "--out=o.json"}, 2, "kivo_metasign: --root is required"},
      {KIVO_PRODUCTS_TOOL_PATH, {"--help"}, 0, "usage: kivo_products"},
      {KIVO_PRODUCTS_TOOL_PATH, {"status", "--help"}, 0, "usage: kivo_products"},
      {KIVO_PRODUCTS_TOOL_PATH, {"frobnicate"}, 2, "kivo_products: unknown command frobnicate"},
      {KIVO_PRODUCTS_TOOL_PATH, {"pdb-state"}, 2, "kivo_products: pdb-state takes PAYLOAD-ID"},
      {KIVO_PRODUCTS_TOOL_PATH, {"toplevel", "--all"}, 2, "kivo_products: unknown option --all"},
      {KIVO_UI_REPLAY_TOOL_PATH, {"--help"}, 0, "usage: kivo_ui_replay"},
      {KIVO_UI_REPLAY_TOOL_PATH, {"--bundle=" + folder, "--mode=x", "s.script"}, 2,
       "kivo_ui_replay: --mode x is not a number"},
      {KIVO_UI_REPLAY_TOOL_PATH, {"--bundle=" + folder, "--mode=0", "--set"}, 2, "kivo_ui_replay: --set needs a value"},
      {KIVO_HDIUTIL_TOOL_PATH, {"--help"}, 0, "usage: kivo_hdiutil"},
      {KIVO_HDIUTIL_TOOL_PATH, {"attach", "--help"}, 0, "usage: kivo_hdiutil"},
      {KIVO_HDIUTIL_TOOL_PATH, {}, 2, "kivo_hdiutil: a command is needed"},
      {KIVO_HDIUTIL_TOOL_PATH, {"frobnicate"}, 2, "kivo_hdiutil: unknown command frobnicate"},
      {KIVO_HDIUTIL_TOOL_PATH, {"attach", "--bogus"}, 2, "kivo_hdiutil: attach: unknown option --bogus"},
      {KIVO_HDIUTIL_TOOL_PATH, {"attach", "image.dmg", "-mountpoint"}, 2, "kivo_hdiutil: attach: -mountpoint needs a value"},
      {KIVO_HDIUTIL_TOOL_PATH, {"create", "image.dmg"}, 2, "kivo_hdiutil: create: -srcfolder is required"},
      {KIVO_WFTRACE_PATH, {"--help"}, 0, "usage: kivo_wftrace"},
      {KIVO_WFTRACE_PATH, {"--mode", "99", "--timeout", "2"}, 2, "kivo_wftrace: mode 99 has no workflow"},
      {KIVO_WFTRACE_PATH, {"--mode", "-1", "--timeout", "2"}, 2, "kivo_wftrace: mode -1 has no workflow"},
      {KIVO_WFTRACE_PATH, {"--mode", "x"}, 2, "kivo_wftrace: --mode x is not a number"},
      {KIVO_WFTRACE_PATH, {"--mode", "0", "--timeout"}, 2, "kivo_wftrace: --timeout needs a value"},
      {KIVO_WFTRACE_PATH, {"--mode", "0", "--walk", "5=x"}, 2, "kivo_wftrace: --walk 5=x is not STATE=RESULT,..."},
      {KIVO_WFTRACE_PATH, {"--timeout", "2"}, 2, "kivo_wftrace: --mode is required"},
      {kQuorrel, {"--caller=test", "--filepath"}, 2, "kivo_quorrel_helper: --filepath needs a value"},
      {kQuorrel, {"--caller=test", "--signout"}, 2, "kivo_quorrel_helper: --filepath is required"},
      {kQuorrel, {"--caller=test", "--signout", "--savetostorage", "--filepath=/dev/null"}, 2,
       "kivo_quorrel_helper: more than one mode: --signout and --savetostorage"},
      {kFacts, {"all"}, 2, "kivo-facts: unexpected argument all"},
      {kSampleProduct, {"--small-count", "many"}, 2, "kivo_sample_product: --small-count many is not a number"},
      {kSampleProduct, {"--fixture"}, 2, "kivo_sample_product: --fixture needs a value"},
      {kSampleProduct, {"--fixture", folder}, 2, "kivo_sample_product: --out is required"},
      {kSignin, {"--bogus"}, 2, "kivo_signin: unknown option --bogus"},
      {kSignin, {"base64", "--decode=yes"}, 2, "kivo_signin: --decode takes no value"},
      {kSignin, {"sso-watch", "--seconds", "soon"}, 2, "kivo_signin: --seconds soon is not a number"},
      {kSignin, {"sso-watch", "--bogus"}, 2, "kivo_signin: unknown option --bogus"},
      {kSignin, {"controller", "--seconds"}, 2, "kivo_signin: --seconds needs a value"},
      {kSignin, {"controller", "--bogus"}, 2, "kivo_signin: unknown option --bogus"},
      {kSignin, {"installer-road", "--wait-ms", "0"}, 2, "kivo_signin: --wait-ms 0 is not a positive number"},
      {kSignin, {"browser", "--bogus"}, 2, "kivo_signin: unknown option --bogus"},
      {kSignin, {"log-upload-pass", "--keep", "x"}, 2, "kivo_signin: --keep x is not a number"},
      {kSignin, {"facade", "--bogus"}, 2, "kivo_signin: unknown option --bogus"},
  };
  for (const Case& c : cases) {
    // The full command line goes into the trace, because many cases share a tool and differ only
    // in their arguments.
    std::string shown = c.tool.substr(c.tool.rfind('/') + 1);
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    const e2e::Captured r = run(c.tool, c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out.rfind(c.said, 0), 0u) << r.out;
      // Help that was asked for is an ordinary answer, so nothing may go to standard error.
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
      // resumable=1 is how a paused download reports that it can be continued. An argument that is
      // refused, or a host that cannot be resolved, must not be reported that way, as a later run
      // would fail just the same.
      EXPECT_EQ(r.out.find("resumable=1"), std::string::npos) << r.out;
    }
  }
}

// A signed address: the file is named after its path, and neither the folder's file names nor what
// the tool prints (progress, the final path, an error) hold anything of its query.
TEST_F(ToolMessagesTest, ASignedAddressLeavesItsQueryOutOfFileNamesAndOutput) {
  const std::string root = sandbox_.base() + "/server";
  e2e::MakeDirs(root + "/pkg");
  // The content is 300 * 1024 = 307200 bytes; the 4M in the name is only a name. The size and the
  // letter are repeated below when the downloaded file is compared.
  e2e::WriteFile(root + "/pkg/4M.bin", std::string(300 * 1024, 'k'));
  e2e::MakeDirs(sandbox_.base() + "/services");
  kivo::test::KivoServices::Options options;
  // Plain http needs no certificate authority, so this test depends only on how the address is
  // handled.
  options.http = true;
  kivo::test::KivoServices services(sandbox_.base() + "/services", root, options);
  // The parameters' names are searched for as well as their values, so even a masked "token=***"
  // counts as a leak in this test.
  const std::string secrets[] = {"s1gnatur3", "t0k3nvalue", "X-Sig", "token="};
  auto holdsSecret = [&](const std::string& text) {
    for (const std::string& secret : secrets) {
      if (text.find(secret) != std::string::npos) return true;
    }
    return false;
  };
  const std::string folder = sandbox_.base() + "/out";
  const std::string query = "?X-Sig=s1gnatur3&token=t0k3nvalue";
  const e2e::Captured done = run(kDownload, {"--threads=2", services.url("/pkg/4M.bin" + query), folder});
  EXPECT_EQ(done.status, 0) << done.err;
  // The comparison is with the whole of standard output: without --quiet, progress may be written,
  // but it has to go to standard error, so that a script can read the path from standard output
  // alone.
  EXPECT_EQ(done.out, folder + "/4M.bin\n");
  EXPECT_FALSE(holdsSecret(done.out + done.err)) << done.out << done.err;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 300 KiB.
  EXPECT_TRUE(e2e::ReadFile(folder + "/4M.bin") == std::string(300 * 1024, 'k')) << "the whole file, under its name";
  // A file that is not there: the error names no part of the query either.
  const e2e::Captured missing = run(kDownload, {services.url("/pkg/gone.bin" + query), folder});
  // Status 1 is a transfer that failed, as against 2 for arguments that were refused.
  EXPECT_EQ(missing.status, 1) << missing.err;
  EXPECT_NE(missing.err.find("download failed"), std::string::npos) << missing.err;
  EXPECT_FALSE(holdsSecret(missing.out + missing.err)) << missing.out << missing.err;
  // Listed after both runs, so that anything the failed download may have left in the folder is
  // looked at too.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) EXPECT_FALSE(holdsSecret(name)) << name;
  // Without this check an empty folder would pass the loop above, which then has no name to look
  // at.
  EXPECT_NE(std::find(names.begin(), names.end(), "4M.bin"), names.end());
  // --name still names the file.
  const e2e::Captured named = run(kDownload, {"--quiet", "--name=given.bin", services.url("/pkg/4M.bin" + query), folder});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, folder + "/given.bin\n");
}

// A server whose certificate does not verify (a test authority the tools are not told of): both
// download tools end with the transfer's code 60 and say how to trust the authority; told of it,
// they download. The package tool's error line shows the address without its query.
TEST_F(ToolMessagesTest, AnUntrustedServerIsNamedWithTheWayToTrustIt) {
  const std::string root = sandbox_.base() + "/server";
  e2e::MakeDirs(root + "/pkg");
  e2e::WriteFile(root + "/pkg/file.bin", std::string(64 * 1024, 'c'));
  e2e::MakeDirs(sandbox_.base() + "/services");
  // No Options are passed here, unlike in the plain http test; the server then answers with a
  // certificate from its own test authority, whose file caFile() names.
  kivo::test::KivoServices services(sandbox_.base() + "/services", root);
  const std::string url = services.url("/pkg/file.bin?token=t0k3nvalue");
  // One text for both tools: a change of wording has to be made in both of them and here.
  const std::string hint = "the server's certificate is not trusted: --ca-file or KIVO_CA_FILE names the "
                           "certificate authorities to trust";
  const std::string folder = sandbox_.base() + "/out";

  // Neither --ca-file nor KIVO_CA_FILE is given: env() does not set the variable and the option is
  // absent.
  const e2e::Captured download = run(kDownload, {"--quiet", url, folder});
  EXPECT_EQ(download.status, 1) << download.err;
  // The code and the hint are looked for as one piece, so the advice has to follow directly after
  // the code it explains.
  EXPECT_NE(download.err.find("(code 60): " + hint), std::string::npos) << download.err;
  // The package tool reports the failure on standard output, where the download tool uses standard
  // error; the checks below read package.out for that reason.
  const e2e::Captured package = run(kPackage, {"--no-signature", url, "--out", sandbox_.base() + "/package"});
  EXPECT_EQ(package.status, 1) << package.out << package.err;
  // The commas on both sides are part of the search, so that a code such as 160 or 600 does not
  // match.
  EXPECT_NE(package.out.find(",PS:60,"), std::string::npos) << package.out;
  EXPECT_NE(package.out.find(hint), std::string::npos) << package.out;
  // The spaces around url= pin the whole field. The parameter's name stays readable and its value
  // is replaced by ***; the next check makes sure that the value is nowhere else in the output.
  EXPECT_NE(package.out.find(" url=" + services.url("/pkg/file.bin?token=***") + " "), std::string::npos) << package.out;
  EXPECT_EQ(package.out.find("t0k3nvalue"), std::string::npos) << package.out;

  // The same address and folder as in the refused run, so whatever that run left behind must not
  // stand in the way once the authority is known.
  const e2e::Captured trusted = run(kDownload, {"--quiet", "--ca-file=" + services.caFile(), url, folder});
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_EQ(trusted.out, folder + "/file.bin\n");
}

// `kivo_signin watch`: "2" at once for a file that is not there, then one line per change: a file
// written in two pieces, written again, removed.
TEST_F(ToolMessagesTest, WatchSaysAMissingFileAtOnceAndEachChangeOnce) {
  const std::string file = sandbox_.base() + "/status";
  // The command runs until it is stopped, so it cannot go through run(), which waits for the end.
  // The process is started by hand, and its environment is exactly what env() lists.
  std::vector<std::string> envText;
  for (const auto& [name, value] : env()) envText.push_back(name + "=" + value);
  int out[2];
  // With O_CLOEXEC the child inherits neither end of the pipe as such; it keeps only the copy that
  // dup2 makes as its standard output, since a duplicated descriptor does not carry the flag.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argText = {kSignin, "watch", file};
  // These arrays hold pointers into argText and envText. Both must stay alive and unchanged until
  // posix_spawn has returned, and each array has to end with a null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself and does a plain start by path, without searching
  // PATH.
  ASSERT_EQ(posix_spawn(&pid, kSignin.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  // The parent's own write end is closed right after this. If it stayed open, read would never
  // report the end of the output when the child stops early, and each wait would last until its
  // deadline.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // Shared by all calls of readLines and never cleared, so the number wanted is the total since
  // the start and not the number of new lines.
  std::string seen;
  // The lines so far, until `wanted` of them have come (a generous bound against a hang).
  auto readLines = [&](size_t wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto lines = [&] { return static_cast<size_t>(std::count(seen.begin(), seen.end(), '\n')); };
    char buffer[256];
    // Counts line ends and not reads, because one read can bring half a line or several lines at
    // once.
    while (lines() < wanted && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      // The wait is cut into pieces of 200 ms so that the deadline is looked at even while the
      // child says nothing; a timeout or an interrupted poll just goes round again.
      if (::poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      // Zero means that the child has closed its output, and a negative value is an error. Either
      // way no more lines will come, and the result is false unless enough had arrived.
      if (n <= 0) break;
      seen.append(buffer, static_cast<size_t>(n));
    }
    return lines() >= wanted;
  };
  // The first "2" has to be read before the file is written; otherwise the file could be there
  // before the command first looks, and that line would be missing.
  EXPECT_TRUE(readLines(1));
  // The file is emptied on opening and then grows in two writes before it is closed, so a watcher
  // that answered each step would show an empty text or "SIGN". An ASSERT that fails in here
  // leaves only the lambda; the test itself goes on.
  auto writeInPieces = [&](const std::string& a, const std::string& b) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, a.data(), a.size()), static_cast<ssize_t>(a.size()));
    ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    ::close(fd);
  };
  writeInPieces("SIGN", "IN");
  EXPECT_TRUE(readLines(2));
  // Each change waits for the line of the one before. Without the wait, two changes close together
  // could be seen as one, and the count of lines would no longer be certain.
  writeInPieces("SIGN", "OUT");
  EXPECT_TRUE(readLines(3));
  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_TRUE(readLines(4));
  ::kill(pid, SIGTERM);
  // The child has been asked to stop with SIGTERM. The read end is closed only after waitpid, so a
  // last write by the child does not meet a closed pipe.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  // The exact text shows that no half-written state was reported: "2" stands alone for a missing
  // file, and "0" is followed by the content.
  EXPECT_EQ(seen, "2\n0 SIGNIN\n0 SIGNOUT\n2\n");
  // SIGTERM must lead to an orderly end: a process killed by the signal would make WIFEXITED
  // false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A download onto a volume without room: both download tools stop with the disk-full error, say that
// there is no space left on the folder, and keep it resumable (room made, a later run goes on).
TEST_F(ToolMessagesTest, AFullVolumeIsAFullDiskInBothDownloadTools) {
  const std::string full = sandbox_.base() + "/full";
  // The folder must exist before anything can be mounted on it.
  e2e::MakeDirs(full);
  // Mounting needs rights that many machines and containers do not give, so their absence skips
  // the test and does not fail it.
  if (!e2e::CanMountPrivateTmpfs(full)) GTEST_SKIP() << "no right to mount a tmpfs in a mount namespace";
  const std::string root = sandbox_.base() + "/server";
  e2e::MakeDirs(root + "/pkg");
  // 1536 * 1024 = 1572864 bytes, which is meant not to fit on the volume mounted for the runs
  // below.
  std::string bytes(1536 * 1024, '\0');
  // A xorshift generator with a fixed start, so the file is the same on each run. The start must
  // not be 0, because shifts and exclusive-ors of 0 give 0 for ever and the file would be all zero
  // bytes.
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the lowest 8 bits of the state go into the file; the full 32 bits carry on to the next
    // step.
    c = static_cast<char>(x);
  }
  e2e::WriteFile(root + "/pkg/big.bin", bytes);
  e2e::MakeDirs(sandbox_.base() + "/services");
  kivo::test::KivoServices::Options options;
  options.http = true;
  kivo::test::KivoServices services(sandbox_.base() + "/services", root, options);
  const std::string url = services.url("/pkg/big.bin");

  // Called directly and not through run(), because the volume at full is set up by the extra
  // arguments and the time limit is longer.
  const e2e::Captured download = e2e::RunCapturing(kDownload, {"--quiet", url, full}, env(),
                                                   std::chrono::seconds(120), full, 256);
  // If the mount was refused for this run after all, its status says nothing about the tool, so
  // the test stops here.
  ASSERT_NE(download.status, e2e::kMountRefused);
  EXPECT_EQ(download.status, 1) << download.err;
  EXPECT_NE(download.err.find("download failed: error -30, disk full"), std::string::npos) << download.err;
  EXPECT_NE(download.err.find("no space left on " + full + "; a later run with the same folder resumes it"),
            std::string::npos)
      << download.err;

  // The folder and address are the same as before; only the way of reporting differs, with a state
  // line on standard output.
  const e2e::Captured package = e2e::RunCapturing(kPackage, {"--no-signature", url, "--out", full}, env(),
                                                  std::chrono::seconds(120), full, 256);
  EXPECT_EQ(package.status, 1) << package.out << package.err;
  // The line ends at the back are taken off first, or the search for the last one would find the
  // end of the text and leave an empty line. "a\nb\n" becomes "a\nb", the last line end is at 1,
  // and "b" remains.
  std::string last = package.out;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  // With a single line there is no line end to find; npos + 1 is then 0, and the whole text is
  // kept.
  last = last.substr(last.rfind('\n') + 1);
  // The state has to be the final line and to begin it. Here resumable=1 is required, unlike for
  // refused arguments: once there is room, the same download can go on.
  EXPECT_EQ(last.rfind("state=2 error=-30 resumable=1 ", 0), 0u) << package.out;
  EXPECT_NE(last.find("(paused by an error: no space left on " + full + ")"), std::string::npos) << last;
}

}  // namespace
