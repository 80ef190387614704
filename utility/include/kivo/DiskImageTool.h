#pragma once
// Where the disk-image tool lies. The installer starts it by argument vector, never through a shell,
// with the installer's system root in KIVO_SYSTEM_ROOT so that both see the same "/Volumes".
#include <string>

namespace kivo {

// The tool's path: the one set by SetDiskImageToolPath, else the environment variable
// KIVO_HDIUTIL, else "kivo_hdiutil" in the folder of the running executable.
std::string DiskImageToolPath();
// Replaces the tool's path; an empty path goes back to the default.
void SetDiskImageToolPath(const std::string& path);

}  // namespace kivo
