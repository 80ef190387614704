#pragma once
// The install engine's package fetch: a product's packages (each described by a package manifest on
// a package server) are downloaded, checked against their validation data and unpacked into a
// folder through the package download manager, one package workflow each, a few side by side.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "InstallRoom.h"

namespace fwim {

struct PackageRef {
  std::string name, version, manifestURL;
};

struct FetchResult {
  int32_t code = 0;         // the engine's error code for the installer (0: fetched)
  int32_t vezError = 0;     // the package workflow's error type
  std::string detail;       // the package workflow's error chain
  std::string url;          // the URL whose download failed
  bool cancelled = false;
  // The full volume (code 120) was met by the unpacking, the folder's volume, not by a download.
  bool unpackingFull = false;
  // What the packages take on the folder's volume, known (roomKnown) once a package's asset is
  // downloaded and checked: one package's own, or for a failed fetch every package's in the list's
  // order, known only when each one's is (a fetch stopped by a full volume lets the packages already
  // downloading finish their downloads to tell it, but starts no other).
  bool roomKnown = false;
  std::vector<PackageRoom> rooms;
};

struct FetchOptions {
  std::string proxyUserName, proxyPassword;
  // Told "fetching NAME" when a package's workflow starts, "downloaded NAME" once its files are
  // downloaded and "unpacked NAME" once its asset is unpacked (for the log: where the time goes).
  std::function<void(const std::string&)> note;
};

// Engine error codes of failed fetches (EngineCodeOfPackageError gives the others).
constexpr int32_t kFetchInvalidFile = 116;
constexpr int32_t kFetchHttpError = 113;

// Packages fetched at a time (each has its own download threads and connections).
constexpr size_t kPackagesAtOnce = 4;

// True for an http or https URL with a host.
bool IsFetchableURL(const std::string& url);

// Fetches every package into the folder open as `folder` (the caller's; the packages' files are
// written through it, `folderPath` names it in log lines only), a few downloads side by side but
// unpacked one at a time in the list's order (a file that several packages hold ends as the later
// package's); the first failure stops the others and is returned (a worker that cannot be started
// is a failure too). After a full volume met by the unpacking, the packages already downloading
// finish their downloads first (none is unpacked), so that the failure tells every package's room.
// `progress` receives the share done over all packages (0 to 100) as it rises; `progress` and the
// options' `note` are called one at a time.
FetchResult FetchPackages(const std::vector<PackageRef>& packages, int folder, const std::string& folderPath,
                          const FetchOptions& options, const std::atomic<bool>& cancelled,
                          const std::function<void(float)>& progress);

// Downloads one file, unchecked by any code signature, as `name` into `folder` (which exists). A
// file that passes `maxBytes` (counted after a gzip answer is inflated) is stopped while it arrives,
// nothing past the limit written, and fails as unusable data does (the code of VEZ_INVALID_PACKAGE_DATA).
FetchResult FetchFile(const std::string& url, const std::string& folder, const std::string& name, uint64_t maxBytes,
                      const FetchOptions& options, const std::atomic<bool>& cancelled);

// The engine error code of a package workflow's error type: the installer's own code of that
// package error (a failed validation: 117).
int32_t EngineCodeOfPackageError(int32_t vezError);

}  // namespace fwim
