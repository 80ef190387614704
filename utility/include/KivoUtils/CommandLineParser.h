#pragma once
// KivoUtils::CommandLineParser: the process's options, each one argument of the form
// "--name=value", kept in a map ordered by name for the whole run.
#include <cstdint>
#include <map>
#include <string>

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

  // Whether an option's value is a credential (user names and passwords of the proxy and the
  // account; the name is compared without letter case). Such values never reach a log or a command
  // line that this program builds.
  static bool IsCredentialOption(const std::string& name);
  // Overwrites, in the process's own argument memory, the value of every "--name=value" argument that
  // is a credential option, so that the process's command line (which every user of the machine may
  // read) no longer shows it. Run after parsing: the parsed values are kept.
  static void HideCredentialValues(int32_t argc, char** argv);

 private:
  std::map<std::string, std::string> arguments_;
};

}  // namespace KivoUtils
