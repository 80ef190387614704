#pragma once
// SwitchToConsoleUser: for its scope the calling thread acts as the console user (KivoUtils::
// SwitchToLoginUser: its effective user id, and for a root process also its effective group id and
// supplementary groups, are the user's; the process's other threads keep their own ids). Switches
// are made one at a time, not while an installer lock file is being opened, and such opens wait
// (bounded) for them to end (KivoUtils::OwnUserForLockFiles). Nothing happens, and nothing is held,
// when the process already runs as the console user or there is none.
#include <optional>

#include "KivoUtils/FileUtils.h"

class SwitchToConsoleUser {
 public:
  SwitchToConsoleUser();
  ~SwitchToConsoleUser() = default;
  SwitchToConsoleUser(const SwitchToConsoleUser&) = delete;
  SwitchToConsoleUser& operator=(const SwitchToConsoleUser&) = delete;
  // False when a switch was needed and the system refused it: the caller is not the console user
  // and must not act for it.
  bool ok() const { return !switch_ || switch_->ok(); }

 private:
  std::optional<KivoUtils::SwitchToLoginUser> switch_;  // empty: no switch was needed
};
