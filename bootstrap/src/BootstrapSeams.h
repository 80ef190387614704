#pragma once
// What the bootstrap utilities ask of services that other parts of the installer provide: disk
// images and translocation, the HTTP client, the code-signature check and the user alert. Each is a
// replaceable function with a working default, so that tests can script them. Set them at start-up
// or in a test, before other threads run.
#include <cstdint>
#include <functional>
#include <string>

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

DiskImageOps& DiskImages();
ReachabilityProbe& Reachability();
CodeSignatureCheck& CodeSignature();
AlertPresenter& Alert();
// Back to the defaults.
void ResetAll();

// The default of embeddedDataFromDMG: the disk image trailer (last 512 bytes; big-endian 64-bit
// offset at 216 and length at 224) names the property list's place in the file.
bool ReadEmbeddedDataFromDMG(const std::string& dmgPath, std::string& data);
// Upper limit of the embedded property list read from a disk image.
constexpr uint64_t kMaxEmbeddedDataBytes = 16 * 1024 * 1024;

}  // namespace bootstrap_seams
