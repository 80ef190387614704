#pragma once
// A throw-away certificate authority for TLS tests: a CA certificate and server certificates for
// 127.0.0.1 and localhost, made at test time (nothing is committed).
#include <string>

namespace kivo::test {

class TestPki {
 public:
  // Writes the CA certificate and key into `folder` (which must exist).
  explicit TestPki(const std::string& folder, const std::string& caName = "Kivo Test CA");

  struct Issued {
    std::string certFile;
    std::string keyFile;
  };
  enum class Kind {
    kValid,       // signed by this CA, valid now, names 127.0.0.1 and localhost
    kExpired,     // signed by this CA, expired yesterday
    kSelfSigned,  // signs itself (no CA)
    kWrongHost,   // signed by this CA, names only "other.invalid"
  };
  // Makes a server certificate and key named `name` in the folder.
  Issued Issue(const std::string& name, Kind kind) const;

  const std::string& caFile() const { return caFile_; }

 private:
  std::string folder_;
  std::string caFile_;
  std::string caKeyFile_;
};

}  // namespace kivo::test
