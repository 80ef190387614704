/*
 * Classifies screen messages by exact name against three constant tables. One gives the layer a
 * message is drawn on, the other two mark the screens that end a run and the messages that count
 * as a failure. The lookups hold no state, so they can be called in any order. The tables overlap:
 * a finish screen also has a row in the layer table, so a renamed message must change in each.
 */
#include "PageLayers.h"

namespace kivo::ui {

namespace {

struct LayerRow {
  const char* message;
  PageLayer layer;
};

// The layer does not follow from the name: showNoNetworkScreen is an Alert and therefore leaves
// the screen beneath it in place.
const LayerRow kLayers[] = {
    {"showSpinnerScreen", PageLayer::Screen},
    {"showCheckingUpdateScreen", PageLayer::Screen},
    {"showLaunchingProductScreen", PageLayer::Screen},
    {"showQuittingScreen", PageLayer::Screen},
    {"showPIIScreen", PageLayer::Screen},
    {"showMainScreen", PageLayer::Screen},
    {"showInstallOptionScreen", PageLayer::Screen},
    {"showSuiteOptionsScreen", PageLayer::Screen},
    {"showDownloadOptionScreen", PageLayer::Screen},
    {"showInstallFinishScreen", PageLayer::Screen},
    {"showUpdateFinishScreen", PageLayer::Screen},
    {"showSuiteInstallFinishScreen", PageLayer::Screen},
    {"showDownloadFinishScreen", PageLayer::Screen},
    {"showUninstallPreferencesScreen", PageLayer::Screen},
    {"showUninstallFinishScreen", PageLayer::Screen},
    {"showUpdateAvailableScreen", PageLayer::Screen},
    {"showNoUpdateAvailableScreen", PageLayer::Screen},
    {"showPackageExpiredScreen", PageLayer::Screen},
    {"showErrorAlert", PageLayer::Alert},
    {"showErrorAlertForPath", PageLayer::Alert},
    {"showNoNetworkScreen", PageLayer::Alert},
    {"showProxyAlert", PageLayer::Alert},
    {"showQuitConfirmation", PageLayer::Dialog},
    {"showWarningAlert", PageLayer::Dialog},
};

const char* const kFinishScreens[] = {"showInstallFinishScreen",  "showUpdateFinishScreen",
                                      "showSuiteInstallFinishScreen", "showDownloadFinishScreen",
                                      "showUninstallFinishScreen", "showNoUpdateAvailableScreen"};

// Holds the four Alert rows of kLayers plus showPackageExpiredScreen, which is on the Screen
// layer, so the layer alone cannot tell a failure.
const char* const kFailuresShown[] = {"showErrorAlert", "showErrorAlertForPath", "showNoNetworkScreen",
                                      "showProxyAlert", "showPackageExpiredScreen"};

// The count is passed along because an array handed over as a pointer no longer knows its length.
bool OneOf(const std::string& name, const char* const* list, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (name == list[i]) return true;
  }
  return false;
}

}  // namespace

PageLayer PageLayerOf(const std::string& message) {
  for (const LayerRow& row : kLayers) {
    if (message == row.message) return row.layer;
  }
  // An unknown name is no error: it is taken as a message that leaves the layers alone.
  return PageLayer::None;
}

bool IsFinishScreen(const std::string& screen) {
  return OneOf(screen, kFinishScreens, sizeof kFinishScreens / sizeof kFinishScreens[0]);
}

bool IsFailureShown(const std::string& message) {
  return OneOf(message, kFailuresShown, sizeof kFailuresShown / sizeof kFailuresShown[0]);
}

}  // namespace kivo::ui
