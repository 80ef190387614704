#pragma once
// SwitchToConsoleUser: for its scope the process's effective user id is the console user's (every
// thread of the process runs as that user meanwhile; keep scopes short). Nothing happens when the
// process already runs as the console user or there is none. Unlike KivoUtils::SwitchToLoginUser
// it takes no lock, but it does not start while an installer lock file is being opened, and such
// opens wait (bounded) for it to end (KivoUtils::OwnUserForLockFiles).
#include <cstdint>

class SwitchToConsoleUser {
 public:
  SwitchToConsoleUser();
  ~SwitchToConsoleUser();
  SwitchToConsoleUser(const SwitchToConsoleUser&) = delete;
  SwitchToConsoleUser& operator=(const SwitchToConsoleUser&) = delete;
  // False when a switch was needed and the system refused it: the caller is not the console user.
  bool ok() const { return ok_; }

 private:
  int32_t savedEuid_ = -1;  // -1: nothing switched
  bool ok_ = true;
};
