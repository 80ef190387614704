#pragma once
// Signed payload folders for tests that run the install engine on a folder of their own: the engine
// installs only files the maker signed, so a test's payload folder needs the signature list beside
// it that an assembled bundle has ("<bundle folder>/resources/AppInfo.json", written with the
// build's kivo_metasign), and the engine needs the public half of the signing key (a deployment
// file naming it as metadataPublicKey, through KIVO_DEPLOYMENT_CONFIG).
//
// The key pair is the build's test pair (target kivo_metasign_test_keys), the same for every test,
// since the engine reads its deployment settings once per loaded copy. Sign again after every change
// to a payload: a file written after the list was made is refused.
//
// Programs using it are compiled with KIVO_BINARY_DIR and built after kivo_metasign_test_keys.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/RunProgram.h"

namespace kivo::test {

inline std::string MetasignToolPath() { return std::string(KIVO_BINARY_DIR) + "/tools/kivo_metasign/kivo_metasign"; }
inline std::string MetadataTestPrivateKey() { return std::string(KIVO_BINARY_DIR) + "/metasign/test_private_key.b64"; }
inline std::string MetadataTestPublicKey() { return std::string(KIVO_BINARY_DIR) + "/metasign/test_public_key.b64"; }

namespace signed_payload_detail {

// The regular files below `folder` (relative to `root`, as "folder/a/b"), in byte order; links and
// other items are left out, as the assembly script leaves them out.
inline void ListFiles(const std::string& root, const std::string& folder, std::vector<std::string>& files) {
  DIR* dir = ::opendir((root + "/" + folder).c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string relative = folder + "/" + name;
    struct stat st {};
    if (::lstat((root + "/" + relative).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) ListFiles(root, relative, files);
    else if (S_ISREG(st.st_mode)) files.push_back(relative);
  }
}

}  // namespace signed_payload_detail

// Writes "<bundle>/resources/AppInfo.json" as the assembly script does: the signatures of every
// regular file below each of the bundle's `folders` ("products", "resources", "common"; the list
// itself left out) with the build's test key, as kivo_metasign --appinfo writes them (the content
// signature "MemberContentGUID" that the engine checks, the sampled "MemberGUID" of a file that
// is not empty, and the list's own signature "MemberListSignature"); an empty list, signed as well,
// when there is no file. Throws when the list cannot be written.
inline void SignBundleFolders(const std::string& bundle, const std::vector<std::string>& folders) {
  std::vector<std::string> files;
  for (const std::string& folder : folders) signed_payload_detail::ListFiles(bundle, folder, files);
  files.erase(std::remove(files.begin(), files.end(), std::string("resources/AppInfo.json")), files.end());
  std::sort(files.begin(), files.end());
  ::mkdir((bundle + "/resources").c_str(), 0755);
  const std::string list = bundle + "/resources/AppInfo.json";
  std::vector<std::string> args = {MetasignToolPath(), "--appinfo", "--key=" + MetadataTestPrivateKey(),
                                   "--root=" + bundle, "--out=" + list};
  args.insert(args.end(), files.begin(), files.end());
  if (RunProgram(args) != 0) throw std::runtime_error("signing the payloads failed: " + bundle);
}

// Writes "<bundle>/resources/AppInfo.json": the signature of every regular file below
// "<bundle>/<products>" with the build's test key (an empty list when there is none). Throws when
// the list cannot be written.
inline void SignPayloads(const std::string& bundle, const std::string& products = "products") {
  SignBundleFolders(bundle, {products});
}

// Signs the payload folder `payload` ("<bundle>/<products>/<name>"): the list of its bundle folder.
inline void SignPayloadFolder(std::string payload) {
  while (payload.size() > 1 && payload.back() == '/') payload.pop_back();
  const std::string products = payload.substr(0, payload.rfind('/'));
  const size_t at = products.rfind('/');
  SignPayloads(products.substr(0, at), products.substr(at + 1));
}

// The test key's public half as the deployment settings hold it (Base64 on one line). Throws when
// the build has not made it.
inline std::string MetadataTestPublicKeyText() {
  std::ifstream in(MetadataTestPublicKey(), std::ios::binary);
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  key.erase(std::remove(key.begin(), key.end(), '\n'), key.end());
  if (key.empty()) throw std::runtime_error("the build's test key is missing: " + MetadataTestPublicKey());
  return key;
}

// A deployment file in `folder` naming the test key's public half as the key of the signed files;
// its path (for KIVO_DEPLOYMENT_CONFIG).
inline std::string WriteTestDeployment(const std::string& folder) {
  const std::string key = MetadataTestPublicKeyText();
  const std::string path = folder + "/deployment.json";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "{\"metadataPublicKey\": \"" << key << "\"}\n";
  return path;
}

}  // namespace kivo::test
