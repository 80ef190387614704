#pragma once
// KivoUtils::CommandLineParser: the process's options, each one argument of the form
// "--name=value", kept in a map ordered by name for the whole run.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace KivoUtils {

class CommandLineParser {
 public:
  CommandLineParser() = default;
  ~CommandLineParser() = default;

  // Parses every argument after the program path; malformed or repeated options are logged and
  // skipped (the first value of a name stays). False only when `argc` is below 1.
  bool parseCommandLineArguments(int32_t argc, const char* const* argv);
  // True and `value` set when the option is present; otherwise false and `value` untouched.
  bool getValueForArgument(const std::string& name, std::string& value) const;
  // Adds or replaces an option; false (no change) when the name or the value is empty.
  bool setValueForArgument(const std::string& name, const std::string& value);
  // The options as a <CommandLineArguments> document, one child per option in name order. An option
  // whose name is not a valid element name is left out of the document (it stays an option).
  bool getArgumentsXML(std::string& document) const;

  const std::map<std::string, std::string>& arguments() const { return arguments_; }

  // Whether the installer reads an option of this name (names are case-sensitive): the front
  // process's options, the helper copy's (pipename and sourcePath, and edtWorkFlow and sourceFolder,
  // which the front process gives it), and those of an uninstall or update that the start-up checks
  // complete. Any other option is ignored: the run goes on without it.
  static bool IsInstallerOption(const std::string& name);
  // Whether an option's value is a credential (user names and passwords of the proxy and the
  // account; the name is compared without letter case).
  static bool IsCredentialOption(const std::string& name);
  // The one rule for what of an option may be shown outside the parsed options: in a log, on
  // standard error, on this process's own command line and on the command line of a copy this
  // program starts. The name is always shown (escaped as the log escapes its lines); the value only
  // of an option the installer reads that is no credential. The value of a credential, and that of
  // every option the installer does not know (a misspelt credential, whatever its spelling, among
  // them), is never shown.
  static bool ValueMayBeShown(const std::string& name);
  // What stands in place of a value that is not shown, in a log and on a command line.
  static constexpr const char* kHiddenValue = "****";
  // The positions in the argument vector (the program path is 0) of the arguments of the last parse
  // that are no option at all: without "=", or not starting with "--" before it. Such an argument is
  // ignored, and its text is shown nowhere: it may be the value of an option written with a blank in
  // place of "=" ("--proxyPassword secret" gives two of them). A "-psn" argument is not one.
  const std::vector<int32_t>& ignoredArguments() const { return ignoredArguments_; }
  // Overwrites, in the process's own argument memory, what the last parse found may not be shown:
  // the value of every "--name=value" argument whose value may not be shown (ValueMayBeShown), and
  // the whole text of every argument that is no option (ignoredArguments), so that the process's
  // command line (which every user of the machine may read) no longer shows it. Run after parsing
  // that same vector: the parsed values are kept.
  void hideValuesNotShown(int32_t argc, char** argv) const;

 private:
  // An argument of the last parse that is blanked from the command line from `offset` on.
  struct HiddenText {
    int32_t position;
    size_t offset;
  };

  std::map<std::string, std::string> arguments_;
  std::vector<int32_t> ignoredArguments_;
  std::vector<HiddenText> hidden_;
};

}  // namespace KivoUtils
