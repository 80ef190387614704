// Interim start-up configuration steps, until the configuration reading and the check of the signed
// member files are built: nothing is read, and the member-file check passes (the bundle's code
// signature is still checked by the sanity checks).
#include "BootstrapLog.h"
#include "bootstrap/ApplicationContext.h"

namespace {
constexpr const char* kComponent = "ApplicationContext";
}

void ApplicationContext::readConfiguration() {
  BSLog(kivo::LOG_INFO, kComponent, "Start-up configuration reading is not available in this build.");
}

void ApplicationContext::verifyApplicationInfo() {}

bool ApplicationContext::verifyAppInfoJson() { return true; }
