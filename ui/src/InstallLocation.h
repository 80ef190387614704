#pragma once
// The rules for an install folder: one function that the install-location chooser asks of the folder
// a person picked, and that a silent run asks of the folder its command line names (--installDir),
// so that neither installs where the other refuses to.
#include <string>

namespace kivo::platform {
class FileSystemProbe;
}

namespace kivo::ui {

// Whether `path` is a suitable install folder, by the rules in order; the first that fails writes its
// error number (InstallLocationWarningKey gives its warning) and the answer is false:
//   "7" no folder (a file, a link to nothing, nothing at all) or a bundle; "4" a network volume;
//   "3" a removable, read-only or unmountable volume outside the user's home folder; "7" attributes
//   or the volume's flags unreadable; "6" an immutable folder or a read-only volume; "5" a
//   case-sensitive volume where the platform requires case-insensitive ones; "1" the top folder (the
//   mount point) of its volume. An empty path is suitable (nothing was chosen).
bool IsInstallableLocation(kivo::platform::FileSystemProbe& probe, const std::string& path, std::string& errorNumber);

}  // namespace kivo::ui
