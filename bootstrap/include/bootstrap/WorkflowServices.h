#pragma once
// Small services of the workflow engine that the bootstrapper calls: the preferred-language ordering
// and the volume case test. Implemented by the workflow engine (target `workflow`); declared here so
// that the bootstrapper does not depend on it. An executable that calls them links `workflow`.
// The installed-products database interface is in bootstrap/PIMDbInterface.h.
#include <string>

// Reorders the null-terminated array of locale texts in place so that the locales matching the user's
// preferred languages come first, best first; returns how many now stand at the front (0: none).
int sortSupportedLocales(const char** locales);

// False when the volume of `path` cannot be queried (the flag is left as it was); otherwise true, with
// the flag set exactly when the volume is case-sensitive.
bool utilIsDriveCaseSensitive(const std::string& path, bool& caseSensitive);
