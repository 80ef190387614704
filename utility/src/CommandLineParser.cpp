/*
 * Turns the installer's "--name=value" arguments into a table of options that callers can read,
 * extend or export as XML. While parsing, it also decides what the log may show of each argument
 * and records where the other text sits in the vector. hideValuesNotShown later blanks those
 * places in argv, so it has to run after the parse and on the same vector. The option lists at the
 * top drive both decisions.
 */
#include "KivoUtils/CommandLineParser.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "KivoUtils/LogEntry.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"

namespace KivoUtils {

namespace {

constexpr const char* kClass = "CommandLineParser";

// Option names whose values are credentials (compared without letter case); they never reach a log.
constexpr std::array<const char*, 9> kSecretNames = {
    "proxyusername", "proxy-user", "proxyuser", "user", "username",
    "proxy-password", "proxypassword", "password", "proxypass"};

bool IsSecretName(const std::string& name) {
  // The entries of kSecretNames must be in lower case, since only the name is lowered here:
  // "proxyUserName" matches as "proxyusername".
  const std::string lower = StringUtils::ToLower(name);
  return std::find(kSecretNames.begin(), kSecretNames.end(), lower) != kSecretNames.end();
}

// Every option the installer reads (see IsInstallerOption).
constexpr std::array<const char*, 21> kInstallerOptions = {
    "silent",        "uninstall",     "update",         "embeddedData",   "installLanguage",
    "installDir",    "downloadDir",   "sapCode",        "codexVersion",   "productPlatform",
    "productName",   "baseVersion",   "isNonNBProduct", "skipUpdateInfo", "deleteUserPreferences",
    "proxyUserName", "proxyPassword", "pipename",       "sourcePath",     "edtWorkFlow",
    "sourceFolder"};

}  // namespace

bool CommandLineParser::IsInstallerOption(const std::string& name) {
  // Letter case counts here, unlike in the credential check, so "installdir" is not an installer
  // option.
  return std::find(kInstallerOptions.begin(), kInstallerOptions.end(), name) != kInstallerOptions.end();
}

bool CommandLineParser::IsCredentialOption(const std::string& name) { return IsSecretName(name); }

bool CommandLineParser::ValueMayBeShown(const std::string& name) {
  // A name that is not listed is hidden by default. "installDir" may be shown; "proxyUserName" is
  // in both lists and stays hidden.
  return IsInstallerOption(name) && !IsCredentialOption(name);
}

void CommandLineParser::hideValuesNotShown(int32_t argc, char** argv) const {
  if (argv == nullptr) return;
  for (const HiddenText& hidden : hidden_) {
    // Positions come from the last parse, so they are checked against this vector; the program
    // name at index 0 is never altered.
    if (hidden.position < 1 || hidden.position >= argc || argv[hidden.position] == nullptr) continue;
    char* argument = argv[hidden.position];
    const size_t length = std::strlen(argument);
    if (hidden.offset > length) continue;
    // The text's length is not kept either: "****" and then nothing.
    char* text = argument + hidden.offset;
    // Writes only over the argument's own bytes and keeps its terminator: "secret" becomes "****"
    // and two zero bytes, while "ab" becomes "**".
    std::memset(text, 0, length - hidden.offset);
    std::memcpy(text, kHiddenValue, std::min(std::strlen(kHiddenValue), length - hidden.offset));
  }
}

// Fails only when there is no vector to read; a malformed argument is logged and skipped. Options
// stored earlier are kept, and they win over the same names in a later vector.
bool CommandLineParser::parseCommandLineArguments(int32_t argc, const char* const* argv) {
  LogMessage(nullptr, kClass, kivo::LOG_INFO,
             "Parsing the command line provided. Number of command line arguments is %d", argc);
  // What was seen of an earlier vector says nothing of this one.
  ignoredArguments_.clear();
  hidden_.clear();
  if (argc < 1 || argv == nullptr) {
    LogMessage(nullptr, kClass, kivo::LOG_ERROR,
               "Argument count is zero. There should be at least one i.e. name of application.");
    return false;
  }
  LogMessage(nullptr, kClass, kivo::LOG_DEBUG,
             "First command line argument is %s, Assuming the first argument to be executable "
             "address ignoring it.",
             argv[0] ? argv[0] : "");
  for (int32_t i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string argument = argv[i];
    // A "-psn" argument is logged as it is, then skipped without being stored, hidden or listed as
    // ignored.
    const bool serialNumber = argument.compare(0, 4, "-psn") == 0;
    const size_t equals = argument.find('=');
    const bool option = equals != std::string::npos && equals >= 2 && argument.compare(0, 2, "--") == 0;
    // What the log and the command line may show of the argument: a "--name=value" option as the
    // rule lets it be shown (its value, or kHiddenValue); any other argument shows nothing of itself,
    // since it may be the value of an option written with a blank in place of "="
    // ("--proxyPassword secret").
    std::string shown = argument;
    if (!serialNumber && !option) {
      shown = kHiddenValue;
      ignoredArguments_.push_back(i);
      hidden_.push_back({i, 0});
    } else if (option && equals + 1 < argument.size() && !ValueMayBeShown(argument.substr(2, equals - 2))) {
      shown = argument.substr(0, equals + 1) + kHiddenValue;
      // For "--proxyPassword=secret" the "=" is at 15, so hiding starts at 16 and the name stays
      // readable.
      hidden_.push_back({i, equals + 1});
    }
    LogMessage(nullptr, kClass, kivo::LOG_DEBUG, "Argument specified is %s", shown.c_str());
    if (serialNumber) continue;
    if (equals == std::string::npos) {
      LogMessage(nullptr, kClass, kivo::LOG_ERROR, "The argument does not contain any \"=\"");
      continue;
    }
    if (!option) {
      LogMessage(nullptr, kClass, kivo::LOG_ERROR,
                 "The \"--\" is not there for the argument. Every argument should have \"--\"");
      continue;
    }
    // The first "=" splits the argument, so "--installDir=/a=b" gives the value "/a=b".
    std::string name = argument.substr(2, equals - 2);
    std::string value = argument.substr(equals + 1);
    if (name.empty() || value.empty()) {
      LogMessage(nullptr, kClass, kivo::LOG_ERROR, "The argument key or value is empty for %s",
                 shown.c_str());
      continue;
    }
    // The first value given for a name is kept, whereas setValueForArgument replaces it.
    if (arguments_.count(name) != 0) {
      LogMessage(nullptr, kClass, kivo::LOG_ERROR, "The argument %s already sepecified", name.c_str());
      continue;
    }
    arguments_.emplace(std::move(name), std::move(value));
  }
  return true;
}

bool CommandLineParser::getValueForArgument(const std::string& name, std::string& value) const {
  // When the name is missing, the caller's value is left untouched.
  auto it = arguments_.find(name);
  if (it == arguments_.end()) return false;
  value = it->second;
  return true;
}

bool CommandLineParser::setValueForArgument(const std::string& name, const std::string& value) {
  // Refuses empty names and values as the parser does, so the table never holds either.
  if (name.empty() || value.empty()) return false;
  arguments_[name] = value;
  return true;
}

bool CommandLineParser::getArgumentsXML(std::string& document) const {
  XMLParser1 parser;
  XMLParser1::ZBNode root = nullptr;
  if (parser.initWithXMLString("<CommandLineArguments/>") && parser.getRootNode(root)) {
    // Each option becomes a child of the root, named after it. Values go in unmasked, credentials
    // included, so the document must not be logged as it is.
    for (const auto& [name, value] : arguments_) parser.addChildToNode(name, value, root);
    parser.getXMLString(document);
  }
  return true;
}

}  // namespace KivoUtils
