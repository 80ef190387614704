// kivo_products: what the installed-products records say, on the system root of KIVO_SYSTEM_ROOT.
//
//   kivo_products pdb-state PAYLOAD-ID          "<code> <state>" from pdb.db
//   kivo_products native BUNDLE-ID VERSION [EXT] "<code> <installed>", then bundle and its folder
//   kivo_products status SAP VERSION PLATFORM   "true"/"false" from FWPIM.dylib (all users)
//   kivo_products toplevel                      "<sap> <version> <family> <status>" per top-level product
//                                               (nothing, status 0, when no products database exists yet)
//   kivo_products can-uninstall                 "true"/"false": may the desktop manager be removed
//                                               (status 1 when a database it needs cannot be read)
//
// Text from a database or a folder name is printed with its control characters as escapes ("\n",
// "\r", "\t", "\x1b"), so that every answer keeps its lines.
//
// Exit status 0 when the question was answered, 1 when a database (or, for status, FWPIM.dylib)
// could not be read, 2 for wrong usage (an unknown command or option, a missing or extra argument:
// named on standard error with the usage). --help, also after a command, prints the usage.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../common/ToolArguments.h"
#include "bootstrap/PIMDbInterface.h"
#include "platform/LogRedaction.h"
#include "platform/Settings.h"
#include "workflow/FWPIMInterfaceHelper.h"
#include "workflow/NBAppsLib.h"
#include "workflow/NativeInstallState.h"
#include "workflow/PDBInterface.h"

namespace {

const char* kUsage =
    "usage: kivo_products pdb-state PAYLOAD-ID\n"
    "       kivo_products native BUNDLE-ID VERSION [EXTENSION]\n"
    "       kivo_products status SAP-CODE VERSION PLATFORM\n"
    "       kivo_products toplevel\n"
    "       kivo_products can-uninstall\n";

// Text read from a database or a folder name, kept on its own line: a line break or another control
// character in it is printed as an escape, or what follows it could read as another product's line
// (or act on a terminal).
std::string Printable(const char* text) {
  return kivo::platform::EscapeControlCharacters(text != nullptr ? text : "", true);
}

int Usage(const std::string& problem) { return kivo_tools::UsageError("kivo_products", problem, kUsage); }

int PdbState(const char* payload) {
  PdbSession* session = nullptr;
  const int32_t opened = pdbOpenSessionNoCreate(&session, 6);
  if (opened != 0) {
    std::printf("%d 0\n", opened);
    return 0;
  }
  int32_t state = 0;
  const int32_t result = pdbGetInstallState(session, payload, &state);
  pdbCloseSession(session);
  std::printf("%d %d\n", result, state);
  return 0;
}

int Native(const char* id, const char* version, const char* extension) {
  NativeProductInfo info{};
  info.bundleIdentifier = id;
  info.version = version;
  info.documentExtension = extension;
  const int32_t result = nrGetNative_InstallState(&info);
  std::printf("%d %d\n", result, info.installed);
  if (info.installed != 0) {
    std::printf("%s\n%s\n", Printable(info.bundlePath).c_str(), Printable(info.installLocation).c_str());
  }
  return 0;
}

// Whether fwpim.db is not there yet (a new system root). Asked of the file itself: opening the
// database, even to read it, makes its folder, and a question leaves the system root as it was.
bool ProductsDatabaseMissing() {
  const std::string path = kivo::platform::MapSystemPath("/Library/Application Support/Zubro/caps/fwpim.db");
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

int TopLevel() {
  // No database yet: no product is installed.
  if (ProductsDatabaseMissing()) return 0;
  const char* session = nullptr;
  const int32_t opened = pimDbCreateSession(&session, kDBOpenModeReadOnly);
  if (opened != kPIMDBSuccess) {
    std::fprintf(stderr, "kivo_products: cannot open the products database (%d)\n", opened);
    return 1;
  }
  FWProdRefStruct** list = nullptr;
  int32_t* count = nullptr;
  // One read transaction: the database is locked once rather than once per product.
  const bool inTransaction = pimDbBeginTransaction(session, "kivo_products") == kPIMDBSuccess;
  const int32_t result = pimDbGetAllTopLevelProducts(session, &list, &count);
  if (inTransaction) pimDbEndTransaction(session, "kivo_products");
  if (result == kPIMDBSuccess && list != nullptr && count != nullptr) {
    std::string out;
    for (int32_t i = 0; i < *count; ++i) {
      const FWProdRefStruct* p = list[i];
      if (p == nullptr) continue;
      out += Printable(p->sapCode) + " " + Printable(p->productVersion) + " " + std::to_string(p->processorFamily) +
             " " + Printable(p->productStatus) + "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  pimDbCloseSession(session);
  if (result != kPIMDBSuccess && result != kPIMDBNotFound) {
    std::fprintf(stderr, "kivo_products: top-level products not read (%d)\n", result);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("a command is needed");
  const std::string& command = args[0];
  for (const std::string& arg : args) {
    if (kivo_tools::IsHelp(arg)) return kivo_tools::Help(kUsage);
  }
  // No command takes an option.
  for (const std::string& arg : args) {
    if (arg.size() > 1 && arg[0] == '-') return Usage(kivo_tools::UnknownOption(arg));
  }
  // The operands each command takes: at least, at most, and their names.
  struct Shape {
    const char* command;
    size_t least, most;
    const char* operands;
  };
  static const Shape kShapes[] = {{"pdb-state", 1, 1, "PAYLOAD-ID"},
                                  {"native", 2, 3, "BUNDLE-ID VERSION [EXTENSION]"},
                                  {"status", 3, 3, "SAP-CODE VERSION PLATFORM"},
                                  {"toplevel", 0, 0, ""},
                                  {"can-uninstall", 0, 0, ""}};
  const Shape* shape = nullptr;
  for (const Shape& s : kShapes) {
    if (command == s.command) shape = &s;
  }
  if (shape == nullptr) return Usage(kivo_tools::UnknownCommand(Printable(command.c_str())));
  const size_t operands = args.size() - 1;
  if (operands < shape->least || operands > shape->most) {
    return Usage(command + (shape->most == 0 ? std::string(" takes no arguments") : " takes " + std::string(shape->operands)));
  }
  if (command == "pdb-state" && args.size() == 2) return PdbState(argv[2]);
  if (command == "native" && (args.size() == 3 || args.size() == 4)) {
    return Native(argv[2], argv[3], args.size() == 4 ? argv[4] : nullptr);
  }
  if (command == "status" && args.size() == 4) {
    const int32_t allUsers = 1;
    FWPIMInterfaceHelper* helper = FWPIMInterfaceHelper::getInstance("");
    if (!helper->isLoaded()) {
      // Without the library nothing was asked: that is no answer, least of all "not installed".
      std::fprintf(stderr, "kivo_products: cannot load FWPIM.dylib from the shared FWBox folder\n");
      return 1;
    }
    const bool installed = helper->getProductInstallStatus(args[1], args[2], args[3], "", allUsers);
    std::puts(installed ? "true" : "false");
    return 0;
  }
  if (command == "toplevel" && args.size() == 1) return TopLevel();
  if (command == "can-uninstall" && args.size() == 1) {
    bool undecided = false;
    const bool canUninstall = NBAppsLib::CanUninstallVorn(nullptr, &undecided);
    if (undecided) {
      std::fprintf(stderr, "kivo_products: cannot read the products databases (undecided)\n");
      return 1;
    }
    std::puts(canUninstall ? "true" : "false");
    return 0;
  }
  return Usage(kivo_tools::UnknownCommand(command));
}
