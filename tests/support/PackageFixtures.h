#pragma once
// Makes package fixtures for tests: the asset (a ZIP of a folder, a disk image of a folder made with
// kivo_hdiutil, or any file as a binary asset), its validation document (SHA-256 segments) and the
// package manifest that names them. WritePackage puts all three under a server root, so that
// kivo_services (KivoServices.h) serves them.
//
// Uses the zip command and, for disk images, the build's kivo_hdiutil (programs using it are
// compiled with KIVO_BINARY_DIR and built after kivo_hdiutil).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "KivoUtils/ValidatorBase.h"
#include "support/KivoServices.h"

namespace kivo::test {

inline std::string KivoHdiutilPath() { return std::string(KIVO_BINARY_DIR) + "/tools/kivo_hdiutil/kivo_hdiutil"; }

// Deterministic bytes that differ with the seed: any misplaced or repeated block shows.
inline std::string PatternBytes(size_t size, uint32_t seed = 1) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xFF);
  }
  return out;
}

inline bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

inline std::string ReadAllBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A ZIP of everything in `folder` (names relative to it, symbolic links stored as links).
inline bool MakeZip(const std::string& folder, const std::string& zipPath) {
  ::unlink(zipPath.c_str());
  return RunQuietly({"zip", "-q", "-r", "-y", "-X", zipPath, "."}, folder) == 0;
}

// A disk image of everything in `folder`.
inline bool MakeDiskImage(const std::string& folder, const std::string& imagePath,
                          const std::string& volumeName = "KSKT Test") {
  return RunQuietly({KivoHdiutilPath(), "create", "-srcfolder", folder, "-volname", volumeName, "-ov", imagePath}) == 0;
}

// The validation document of a file, with SHA-256 digests of `segmentSize`-byte segments.
inline bool WriteValidationDocument(const std::string& assetPath, const std::string& documentPath,
                                    uint32_t segmentSize) {
  KivoUtils::SHA256Validator validator;
  return validator.createSignatureFile(assetPath, documentPath, segmentSize);
}

inline std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// One asset element of a manifest. Empty texts leave their element out, so tests can also write
// elements that are missing or wrong.
struct ManifestAsset {
  std::string type = "ZIP";        // asset_type
  std::string assetPath;           // asset_path (absolute URL)
  std::string assetRelPath;        // asset_rel_path
  std::string validationData;      // validation_data (absolute URL)
  std::string validationRelUrl;    // validation_data_rel_url
  std::string sequenceNo = "1";    // sequence_no
  std::string size;                // asset_size
  std::vector<std::pair<std::string, std::string>> actions;  // (name, sequence_no) of each action
  std::string extraXml;            // appended inside <asset> as it is

  std::string xml() const {
    std::string out = "<asset>";
    auto element = [&out](const char* name, const std::string& value) {
      if (!value.empty()) out += std::string("<") + name + ">" + XmlEscape(value) + "</" + name + ">";
    };
    element("asset_type", type);
    element("validation_data_rel_url", validationRelUrl);
    element("validation_data", validationData);
    element("asset_rel_path", assetRelPath);
    element("asset_path", assetPath);
    element("sequence_no", sequenceNo);
    element("asset_size", size);
    if (!actions.empty()) {
      out += "<actions>";
      for (const auto& [name, sequence] : actions)
        out += "<action><name>" + XmlEscape(name) + "</name><type>default</type><sequence_no>" + XmlEscape(sequence) +
               "</sequence_no></action>";
      out += "</actions>";
    }
    return out + extraXml + "</asset>";
  }
};

inline std::string ManifestXml(const std::vector<ManifestAsset>& assets, const std::string& version = "1.0") {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<manifest><version>" + XmlEscape(version) +
                    "</version><asset_list>";
  for (const auto& asset : assets) out += asset.xml();
  return out + "</asset_list></manifest>\n";
}

// What WritePackage wrote.
struct PackageFiles {
  std::string folder;          // root/<name>
  std::string manifestPath;    // root/<name>/manifest.xml
  std::string assetPath;       // root/<name>/<asset file name>
  std::string validationPath;  // root/<name>/asset.xml
  std::string manifestURL, assetURL, validationURL;
  uint64_t assetSize = 0;
  ManifestAsset asset;         // the manifest's asset element
};

enum class AssetKind { Zip, DiskImage, Binary };

// Writes one package under `root`/<name>/: the asset made from `source` (a folder for Zip and
// DiskImage, a file for Binary), its validation document with `segmentSize`-byte segments, and a
// manifest whose one asset names both by absolute URLs under `baseURL` (the server's root), with
// one extract action for Zip and DiskImage.
inline bool WritePackage(const std::string& root, const std::string& name, AssetKind kind,
                         const std::string& source, const std::string& baseURL, uint32_t segmentSize,
                         PackageFiles& out) {
  out.folder = root + "/" + name;
  ::mkdir(root.c_str(), 0755);
  if (::mkdir(out.folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  const char* file = kind == AssetKind::Zip ? "asset.zip" : kind == AssetKind::DiskImage ? "asset.dmg" : "asset.bin";
  out.assetPath = out.folder + "/" + file;
  out.validationPath = out.folder + "/asset.xml";
  out.manifestPath = out.folder + "/manifest.xml";
  bool made = false;
  switch (kind) {
    case AssetKind::Zip: made = MakeZip(source, out.assetPath); break;
    case AssetKind::DiskImage: made = MakeDiskImage(source, out.assetPath); break;
    case AssetKind::Binary: {
      std::ifstream in(source, std::ios::binary);
      std::ofstream copy(out.assetPath, std::ios::binary | std::ios::trunc);
      copy << in.rdbuf();
      made = static_cast<bool>(in) && static_cast<bool>(copy.flush());
      break;
    }
  }
  if (!made || !WriteValidationDocument(out.assetPath, out.validationPath, segmentSize)) return false;
  out.assetSize = FileSize(out.assetPath);
  out.manifestURL = baseURL + "/" + name + "/manifest.xml";
  out.assetURL = baseURL + "/" + name + "/" + file;
  out.validationURL = baseURL + "/" + name + "/asset.xml";
  out.asset = ManifestAsset{};
  out.asset.type = kind == AssetKind::Zip ? "ZIP" : kind == AssetKind::DiskImage ? "DMG" : "BINARY";
  out.asset.assetPath = out.assetURL;
  out.asset.validationData = out.validationURL;
  out.asset.size = std::to_string(out.assetSize);
  if (kind != AssetKind::Binary) out.asset.actions = {{"extract", "1"}};
  return WriteBytes(out.manifestPath, ManifestXml({out.asset}));
}

}  // namespace kivo::test
