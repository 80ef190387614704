// Small services the bootstrapper calls (bootstrap/WorkflowServices.h).
#include "bootstrap/WorkflowServices.h"

#include <exception>

#include "KivoUtils/LocalePreference.h"
#include "KivoUtils/Path.h"

// Answers through two channels: the return value says whether the volume could be asked,
// caseSensitive what it answered. On failure or a std::exception, caseSensitive keeps the caller's
// value.
bool utilIsDriveCaseSensitive(const std::string& path, bool& caseSensitive) {
  try {
    bool sensitive = false;
    if (!isVolumeCaseSensitive(sensitive, Path(path))) return false;
    caseSensitive = sensitive;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int sortSupportedLocales(const char** locales) {
  return static_cast<int>(KivoUtils::sortLocalesByUserPreference(locales));
}
