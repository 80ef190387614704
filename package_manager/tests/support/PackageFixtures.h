/*
 * Builds the inputs of a package run and launches a program on them. One entry list describes the
 * product, so the tree that WriteTree puts on disk can match an archive made from the same
 * entries. ValidationOf signs given bytes, and PackageManifest ties the URLs of the asset and its
 * validation data to a size. RunWithOutput then starts the child and leaves its output in files,
 * which ReadWhole can load. The helpers share no state except what they write to disk.
 */
#pragma once
// Package fixtures for end-to-end runs: a product tree on disk and as ZIP entries, its validation
// data, a package manifest naming it, and kivo_package run as a child process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/ValidatorBase.h"
#include "support/Trees.h"
#include "support/ZipWriter.h"

namespace kivo::test {

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A small product: folders, a script, incompressible data, text and a link.
inline std::vector<ZipEntry> ProductEntries(size_t dataBytes = 300000) {
  ZipEntry data = ZipEntry::File("Kskt.app/Contents/Resources/data.bin", ZipWriter::Noise(dataBytes, 11));
  // Noise would not shrink, so this entry is stored as it is.
  data.deflate = false;
  // Each folder stands before its contents, because WriteTree creates one level at a time in list
  // order.
  return {ZipEntry::Folder("Kskt.app/"),
          ZipEntry::Folder("Kskt.app/Contents/"),
          ZipEntry::Folder("Kskt.app/Contents/Resources/"),
          ZipEntry::File("Kskt.app/Contents/run", "#!/bin/sh\necho KSKT\n", 0100755),
          ZipEntry::File("Kskt.app/Contents/Info.txt", std::string(20000, 'i') + "KSKT 2.0\n"),
          data,
          ZipEntry::Link("Kskt.app/Contents/Current", "Resources")};
}

// The entries written as files and folders under `root`.
inline void WriteTree(const std::string& root, const std::vector<ZipEntry>& entries) {
  ::mkdir(root.c_str(), 0755);
  for (const ZipEntry& e : entries) {
    std::string path = root + "/" + e.name;
    // The top mode bits hold the file type: 0040000 is a folder, 0120000 a link, and the rest are
    // written as files. Folder names end in a slash, which is dropped before mkdir.
    if ((e.mode & 0170000) == 0040000) {
      path.pop_back();
      ::mkdir(path.c_str(), e.mode & 0777);
    } else if ((e.mode & 0170000) == 0120000) {
      ::symlink(e.content.c_str(), path.c_str());
    } else {
      // The mode is set after writing, since chmod is not cut by the umask: 0100755 & 0777 gives
      // 0755.
      WriteFile(path, e.content);
      ::chmod(path.c_str(), e.mode & 0777);
    }
  }
}

// Validation data of a file in segments of `segmentSize`.
inline std::string ValidationOf(const std::string& folder, const std::string& bytes, uint32_t segmentSize) {
  const std::string data = folder + "/validated.bin", doc = folder + "/validated.xml";
  WriteFile(data, bytes);
  KivoUtils::SHA256Validator validator;
  // An empty result means that signing failed.
  if (!validator.createSignatureFile(data, doc, segmentSize)) return "";
  return ReadWhole(doc);
}

inline std::string PackageManifest(const std::string& type, const std::string& assetURL, const std::string& validationURL,
                                   uint64_t size, bool extract = true) {
  // The values go into the XML unescaped, so callers must pass text that is valid there. Without
  // extract, the whole actions element is left out.
  return "<manifest><version>2.0</version><asset_list><asset><asset_type>" + type + "</asset_type><asset_path>" + assetURL +
         "</asset_path><validation_data>" + validationURL + "</validation_data><sequence_no>1</sequence_no><asset_size>" +
         std::to_string(size) + "</asset_size>" +
         (extract ? "<actions><action><name>extract</name><type>1</type><sequence_no>1</sequence_no></action></actions>" : "") +
         "</asset></asset_list></manifest>";
}

// Runs a program with exactly the given environment; its output goes to files. Exit status, or -1.
inline int RunWithOutput(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::string& stdoutPath, const std::string& stderrPath,
                         std::chrono::seconds limit = std::chrono::seconds(120)) {
  // posix_spawn wants arrays of writable char pointers, so the strings are copied; the copies must
  // stay unchanged while av and ev point into them.
  std::vector<std::string> a = args, e = env;
  std::vector<char*> av, ev;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : e) ev.push_back(s.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // The path is not searched for, so the first argument must be a usable path to the program.
  const int rc = posix_spawn(&pid, av[0], &actions, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs. A child ended by a signal gives
    // -1, as do a failed spawn and a timeout.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // After the limit the child is killed, and the blocking waitpid reaps it so that no zombie
    // remains.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kivo::test
