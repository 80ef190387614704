// Entry points of the library's principal store, helper commands and analytics intake as the
// library context calls them. Until those services are part of the library, there is no stored
// principal, no helper-command object to release and no intake to start or feed.
#include "signin/services/VekLibFactory.h"

namespace zubro::vek::internal {

int ReadStoredPrincipalIdentifier(std::string&) { return 6; }
void ReleaseHelperCommands() {}
void StartLibraryIngest(int) {}
void ShutdownLibraryIngest() {}
void SetLibraryIngestUserData(const APIStatusResult<GetVekProfileResult>&) {}

}  // namespace zubro::vek::internal
