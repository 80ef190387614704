#pragma once
// The bundle version recorded in a library's "__info_plist" section: in a 64-bit Mach-O file
// (thin, or the first slice of a universal file) or in an ELF file (the stand-in libraries).
#include <string>

namespace KivoUtils::diskimage_internal {

// The "CFBundleVersion" text of the library's info section. Logs through the utility log entry
// with the component "FileUtils". False when the file cannot be read or holds no such text.
bool ReadLibraryBundleVersion(const std::string& path, std::string& version, void* logger);
// The same for a universal file, whose first slice alone is examined.
bool ReadUniversalLibraryBundleVersion(const std::string& path, std::string& version, void* logger);

}  // namespace KivoUtils::diskimage_internal
