#pragma once
// File and text helpers shared by the project's signing tools. A failure ends the tool with its
// status and message (thrown as ToolFailure and reported by the tool's main).
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kivo_tools {

struct ToolFailure {
  int status;
  std::string message;
};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolFailure{2, "cannot read " + path};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes a file next to its final place and renames it there (mode as given).
inline void WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw ToolFailure{2, "cannot write " + path};
  ::fchmod(fd, mode);
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      throw ToolFailure{2, "cannot write " + path};
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw ToolFailure{2, "cannot write " + path};
  }
}

// Base64 on one line.
inline std::string Base64(const std::string& bytes) {
  std::string out;
  CryptoPP::StringSource(bytes, true,
                         new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
  return out;
}

}  // namespace kivo_tools
