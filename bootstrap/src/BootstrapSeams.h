#pragma once
// What the bootstrap utilities ask of other parts of the installer: disk images and translocation
// (FileUtils), the HTTP client, the code-signature check (CryptUtils) and the user alert. Each is a
// replaceable function whose default is the real one, so that tests can script them. Set them at
// start-up or in a test, before other threads run.
#include <cstdint>
#include <functional>
#include <string>

class ViewMediatorBase;

namespace bootstrap_seams {

struct DiskImageOps {
  // (percent-encoded path, original path out) -> whether the path was translocated.
  std::function<bool(const std::string&, std::string&)> mountPathForTranslocatedApp;
  // (mount path or device node, disk image path out).
  std::function<bool(const std::string&, std::string&)> dmgPathFromMountPath;
  // (source folder, disk image path out, volume path out).
  std::function<bool(const std::string&, std::string&, std::string&)> selfDmgPath;
  // (disk image path, property list text out): the data the trailer points at.
  std::function<bool(const std::string&, std::string&)> embeddedDataFromDMG;
};

// (URL, proxy user name, proxy password, time-out in seconds) -> HTTP client result code.
using ReachabilityProbe =
    std::function<int(const std::string&, const std::string&, const std::string&, int32_t)>;
// (file path) -> whether its code signature chains to the maker's certificate.
using CodeSignatureCheck = std::function<bool(const std::string&)>;
// (header, message): a modal alert; returns when the user dismissed it.
using AlertPresenter = std::function<void(const std::string&, const std::string&)>;
// (view mediator): runs the front run's view mediator until the run is over. Empty: the user
// interface's own run (runViewMediator).
using ViewMediatorRunner = std::function<void(ViewMediatorBase*)>;

DiskImageOps& DiskImages();
ReachabilityProbe& Reachability();
CodeSignatureCheck& CodeSignature();
AlertPresenter& Alert();
// The dialog program of the default alert, at its fixed path; tests name a stand-in (an absolute
// path as well). It gets "--error", "--no-markup", "--title=<header>" and "--text=<message>".
inline constexpr const char* kAlertProgram = "/usr/bin/zenity";
std::string& AlertProgram();
ViewMediatorRunner& ViewMediatorRun();
// Back to the defaults.
void ResetAll();

}  // namespace bootstrap_seams
