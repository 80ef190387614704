#pragma once
// A private copy of an installer bundle, for running the installer with root's rights.
//
// The bundle's owner may change it at any time, so root never runs it where it lies. The copy is
// made in a new folder of root's under /tmp (mode 0700), the bundle's code signature is verified
// before and after copying (it must verify against the trusted key and name the maker), and the
// copy's executable is opened once and run from that descriptor: no one but root can change what
// was verified. The folder also records where the bundle came from (FileUtils::
// kTranslocationRecordName), so that the installer finds the files beside its original bundle.
//
// Root never waits on a user's process: nothing of the bundle is asked of a filesystem that a user's
// process serves (FUSE), whose server may answer late, differently each time, or never. Every folder
// from "/" down to the installer, and every entry of the bundle that the copy or the signature check
// reaches, is looked at first without asking its filesystem and reached only once the kernel is
// known to serve its mount (platform/ReachWithoutAsking.h); a bundle on such a filesystem, or
// holding one (or one whose server cannot be told), is refused before anything of it is asked.
//
// Used by the privileged helper tool, and by the installer's own fallback when the tool cannot be
// started and the process already runs as root. Every step throws Failure on error; the codes are
// the helper tool's error codes.
#include <sys/types.h>

#include <string>
#include <vector>

namespace KivoUtils {

class PrivateBundleCopy {
 public:
  enum ErrorCode : int {
    kNotAnInstaller = 3,    // the path is not "<bundle>/Contents/MacOS/Install", an executable file
    kSignatureRefused = 4,  // the bundle's code signature does not verify, or the file changed
    kLaunchFailed = 7,
    kWaitFailed = 8,
    kStagingFailed = 9,     // the private copy could not be made
  };
  struct Failure {
    int code;
    std::string why;  // for a log or standard error; never holds arguments
    // The item on a filesystem that a user's process serves (or whose server cannot be told) when
    // that is why the request was refused; empty for every other refusal.
    std::string userServed = {};
  };

  static constexpr const char* kInstallerTail = "/Contents/MacOS/Install";

  PrivateBundleCopy() = default;
  ~PrivateBundleCopy();  // removes the copy unless a keeper owns it
  PrivateBundleCopy(const PrivateBundleCopy&) = delete;
  PrivateBundleCopy& operator=(const PrivateBundleCopy&) = delete;

  // The installer named by `processPath`: the resolved path of an executable regular file at
  // "<bundle>/Contents/MacOS/Install", opened without following a link. Its path is resolved from
  // "/" without asking a user's filesystem: one on the way refuses it (kNotAnInstaller).
  void openInstaller(const std::string& processPath);
  // The original bundle's signature verifies, and the file opened is still the one at the path.
  // Before the code-signing tool reads the bundle, the folders from "/" down to it (kNotAnInstaller)
  // and every entry of it (kStagingFailed) are looked at: a user's filesystem among them refuses it.
  void checkOriginal() const;
  // Makes the copy and the record of where the bundle came from. The bundle is reached from "/"
  // without following a link: a link on its path now (the path was resolved when it was opened)
  // refuses it.
  void stage();
  // The copy verifies as the original did; its executable is then opened once.
  void checkCopy();

  // Starts the copy's executable with `args` and `env` and returns its pid. With `command` (an
  // elevation command and its leading arguments) that command runs, given the copy's path.
  pid_t launch(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::vector<std::string>& command = {});
  // Starts it without waiting: a keeper process (in a session of its own) starts it, waits for it and
  // then removes the copy. Returns once the installer was started.
  void launchKept(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::vector<std::string>& command = {});
  // Waits for a started installer: its exit status, 128 + the signal, or -1.
  static int waitFor(pid_t pid);
  // Copies what the open folder `from` holds into the open, empty folder `to` as stage() copies a
  // bundle: folders, regular files and links (as links), every item new and this process's own,
  // writable by nobody else; nothing is followed, and anything else (a FIFO, a device) refuses the
  // copy, as does `from` or an entry below it on a filesystem that a user's process serves (nothing
  // of that filesystem is asked). `where` names `from` in what a failure says. Throws Failure
  // (kStagingFailed).
  static void copyTree(int from, int to, const std::string& where = "the bundle");

  void remove();

  const std::string& originalBundle() const { return bundle_; }
  // The folder that holds the original bundle, as stage() reached it (no link on its path) and copied
  // from it: what is written beside the bundle goes here, wherever its path leads by then. -1 before.
  int bundleFolder() const { return bundleFolder_; }
  const std::string& copyExecutable() const { return executable_; }

 private:
  std::string path_;        // the requested installer, resolved
  std::string bundle_;      // its bundle
  int original_ = -1;       // the requested installer, open
  int bundleFolder_ = -1;   // the folder of the bundle, open (stage())
  std::string folder_;      // "/tmp/kivo-helper-XXXXXX", mode 0700
  std::string copy_;        // folder + "/" + the bundle's name
  std::string executable_;  // copy + kInstallerTail
  int installer_ = -1;      // the copy's executable, opened after its check
};

}  // namespace KivoUtils
