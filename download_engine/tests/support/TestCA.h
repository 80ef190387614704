/*
 * Builds the whole certificate set in the constructor by running openssl three times, each step
 * using files the earlier ones left in the folder: the authority, the server's key and request,
 * then the signed server certificate. The accessors only compose paths, which stop being usable
 * once the object is destroyed.
 */
#pragma once
// A certificate authority and a server certificate for 127.0.0.1, made for one test with the
// openssl command in a private temporary folder that is removed afterwards.
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::test {

class TestCA {
 public:
  TestCA() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kivo-dlengine-ca-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // openssl reads it.
    std::ofstream(dir_ + "/server.ext") << "subjectAltName=IP:127.0.0.1\n"
                                           "basicConstraints=critical,CA:FALSE\n"
                                           "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                           "extendedKeyUsage=serverAuth\n";
    // With -nodes the key is written unencrypted, so openssl asks for no passphrase.
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", caKey(), "-out", caFile(), "-days", "2", "-subj", "/CN=Kivo Engine Test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         serverKey(), "-out", dir_ + "/server.csr", "-subj", "/CN=127.0.0.1"});
    run({"openssl", "x509", "-req", "-in", dir_ + "/server.csr", "-CA", caFile(), "-CAkey", caKey(),
         "-CAcreateserial", "-out", serverCert(), "-days", "2", "-extfile", dir_ + "/server.ext"});
  }
  ~TestCA() {
    // FTW_DEPTH visits the files before their folder, which remove could not delete while it still
    // held them; FTW_PHYS keeps links from being followed.
    nftw(dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 8,
         FTW_DEPTH | FTW_PHYS);
  }
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  std::string caFile() const { return dir_ + "/ca.pem"; }
  std::string caKey() const { return dir_ + "/ca.key"; }
  std::string serverCert() const { return dir_ + "/server.pem"; }
  std::string serverKey() const { return dir_ + "/server.key"; }

 private:
  static void run(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
      // The pointers borrow from args, and execvp needs the closing null.
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      execvp(argv[0], argv.data());
      // Reached only when execvp fails; _exit skips the exit handlers and stream buffers copied
      // from the parent, which sees 127 and throws.
      _exit(127);
    }
    int status = 0;
    // Death by a signal counts as failure too; args[1] names the subcommand, as in "openssl
    // failed: req".
    if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("openssl failed: " + args[1]);
  }

  std::string dir_;
};

}  // namespace kivo::test
