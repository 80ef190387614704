#pragma once
// The alerts of the start-up: their words as the installer shows them (in a window, or on standard
// output in a silent run), and the dictionary key under which the failure's line on standard error
// gives the same words in the run's language. "{0}" in the words takes the alert's value.
#include <string>

#include "bootstrap/FWBSUtilsMac.h"
#include "bootstrap/SilentFailureLine.h"

struct StartupAlert {
  const char* text;
  const char* lineKey;
  // The key of the line's words in a silent run, where the window's advice does not fit it (there is
  // no installer to quit: the run is started again, with the option it lacked), and those words in
  // English where no dictionary holds the key; null: lineKey's, and the alert's words.
  const char* silentLineKey = nullptr;
  const char* silentLine = nullptr;
};

inline constexpr StartupAlert kAlertDamagedBundle{
    "The installation cannot continue as the installer file may be damaged. Download the installer file again.",
    "StartupErrorDamagedBundle"};
// A run as root whose installer bundle holds an item on a filesystem that a user's process serves
// (FUSE), or one whose server cannot be told: {0} names the item.
inline constexpr StartupAlert kAlertUserServedBundle{
    "The installation cannot continue as the installer's files lie on a filesystem that a user's process may serve "
    "(FUSE): {0}. A run as root reads nothing from such a filesystem: copy the installer to a local disk and start "
    "it from there.",
    "StartupErrorUserServedBundle"};
inline constexpr StartupAlert kAlertNoSpace{
    "Installation cannot proceed due to insufficient disk space. Free up some disk space and try again.",
    "StartupErrorNoSpace"};
inline constexpr StartupAlert kAlertOldOS{
    "OS does not meet the minimum system requirements for this installer. {0} is the minimum required for "
    "installation.",
    "StartupErrorOldOS"};
inline constexpr StartupAlert kAlertCaseSensitive{
    "Installation on case-sensitive volumes is not supported.Please choose a different volume for installation.",
    "StartupErrorCaseSensitive"};
inline constexpr StartupAlert kAlertDriverMissing{
    "An error occurred during installation. Please quit the installer and start over.", "StartupErrorDriverMissing",
    "StartupErrorDriverMissingSilent", "An error occurred during installation."};
inline constexpr StartupAlert kAlertDamagedMetadata{
    "Installer is corrupt. Please re-download the installer and try again.", "StartupErrorDamagedMetadata"};
inline constexpr StartupAlert kAlertNoSapCode{
    "Mandatory argument sapCode is empty/not-specified. Please quit the installer and start over.",
    "StartupErrorNoSapCode", "StartupErrorNoSapCodeSilent",
    "Mandatory argument sapCode is empty/not-specified. Start the installer again with --sapCode."};
inline constexpr StartupAlert kAlertNoVersion{
    "Mandatory argument codexVersion/baseVersion is empty/not-specified. Please quit the installer and start over.",
    "StartupErrorNoVersion", "StartupErrorNoVersionSilent",
    "Mandatory argument codexVersion/baseVersion is empty/not-specified. Start the installer again with "
    "--codexVersion or --baseVersion."};
inline constexpr StartupAlert kAlertNoPlatform{
    "Mandatory argument platform is empty/not-specified. Please quit the installer and start over.",
    "StartupErrorNoPlatform", "StartupErrorNoPlatformSilent",
    "Mandatory argument platform (--productPlatform) is empty/not-specified. Start the installer again with "
    "--productPlatform."};
inline constexpr StartupAlert kAlertNotInstalled{
    "Specified product is not installed on this machine. Please quit the installer and start over.",
    "StartupErrorNotInstalled", "StartupErrorNotInstalledSilent",
    "Specified product is not installed on this machine."};

// The alert's words as shown, its value in place of "{0}".
inline std::string StartupAlertText(const StartupAlert& alert, const std::string& value = "") {
  std::string text = alert.text;
  const size_t slot = text.find("{0}");
  if (slot != std::string::npos) text.replace(slot, 3, value);
  return text;
}

// Shows the alert (its words as they stand), and gives the failure's line its words in the run's
// language: those that name the option a run lacks, and, in a silent run, no window to quit.
inline void ShowStartupAlert(bool silent, const StartupAlert& alert, const std::string& value = "") {
  const std::string text = StartupAlertText(alert, value);
  FWBSUtilsMac::showErrorAlert(silent, text);
  if (silent && alert.silentLineKey != nullptr) {
    silent_failure::recordTextKey(alert.silentLineKey, {value}, alert.silentLine);
  } else {
    silent_failure::recordTextKey(alert.lineKey, {value}, text);
  }
}
