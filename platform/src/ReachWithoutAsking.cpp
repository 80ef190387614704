/*
 * Opens files and walks to folders without putting a request to a filesystem before it is known
 * who serves it. Each item is first held by an O_PATH descriptor, its mount is judged by mayAsk,
 * and only then is it opened for reading or used as the next step of a walk. The walk keeps a
 * chain of open folders, so later steps start from a descriptor and not from a path.
 */
#include "platform/ReachWithoutAsking.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <deque>

namespace kivo::platform {

// The answer is kept for each pair of mount id and device, so ServerOfMount is called once per
// pair. Only a mount served by the kernel passes; otherwise refused_ and why name the place.
bool ReachWithoutAsking::mayAsk(uint64_t mount, const struct stat& st, const std::string& where, std::string& why) {
  const auto key = std::make_pair(mount, st.st_dev);
  auto found = servers_.find(key);
  if (found == servers_.end()) found = servers_.emplace(key, ServerOfMount(mount)).first;
  if (found->second == MountServer::Kernel) return true;
  refused_ = where;
  why = found->second == MountServer::UserProcess
            ? where + " lies on a filesystem that a user's process serves (FUSE), from which nothing is copied"
            : "who serves the filesystem of " + where + " cannot be told";
  return false;
}

ReachWithoutAsking::Opened ReachWithoutAsking::openPath(int folder, const std::string& name, const std::string& where,
                                                        UniqueFd& item, struct stat& st, std::string& why) {
  // O_NOFOLLOW together with O_PATH yields the link itself when the name is a symbolic link, so
  // callers have to check the type in st.
  item.reset(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  uint64_t mount = 0;
  if (item.get() < 0) return Opened::Missing;
  if (!LookWithoutAsking(item.get(), "", st, mount)) {
    why = where + " cannot be looked at";
    return Opened::Refused;
  }
  return mayAsk(mount, st, where, why) ? Opened::Yes : Opened::Refused;
}

// An O_PATH descriptor cannot be read, so the item is opened anew through it: a folder by ".", a
// file by its entry in /proc/self/fd. Neither looks the name up again. Returns a descriptor the
// caller must close, or -1.
int ReachWithoutAsking::openForReading(const UniqueFd& item, const struct stat& st, bool folder) {
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return -1;
  UniqueFd fd(folder ? ::openat(item.get(), ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC)
                     : ::open(("/proc/self/fd/" + std::to_string(item.get())).c_str(),
                              O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
      (opened.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
    return -1;
  }
  return fd.release();
}

int ReachWithoutAsking::openListed(int from, const std::string& name, const std::string& where,
                                   const struct stat& listed, bool folder, std::string& why) {
  UniqueFd item;
  struct stat st {};
  // Device and inode must equal those of the listing, so a name that has come to stand for another
  // item since then gives -1.
  if (openPath(from, name, where, item, st, why) != Opened::Yes || st.st_dev != listed.st_dev ||
      st.st_ino != listed.st_ino) {
    return -1;
  }
  return openForReading(item, st, folder);
}

// On Yes, chain runs from "/" to the folder reached, each entry with its open descriptor. On
// another result it holds just the folders passed so far.
ReachWithoutAsking::Opened ReachFolder(const std::string& path, ReachWithoutAsking& reach,
                                       std::vector<ReachedFolder>& chain, std::string& why, bool followLinks) {
  using Opened = ReachWithoutAsking::Opened;
  chain.clear();
  ReachedFolder root{UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/", {}};
  uint64_t mount = 0;
  if (root.fd.get() < 0 || !LookWithoutAsking(root.fd.get(), "", root.st, mount)) {
    why = "the folder / cannot be looked at";
    return Opened::Refused;
  }
  if (!reach.mayAsk(mount, root.st, "/", why)) return Opened::Refused;
  chain.push_back(std::move(root));
  std::deque<std::string> parts;
  // Puts the components of a text ahead of those still to walk, leaving out empty ones: with "c"
  // waiting, "a//b" gives a, b, c.
  auto prepend = [&parts](const std::string& text) {
    std::vector<std::string> found;
    for (size_t start = 0; start <= text.size();) {
      size_t end = text.find('/', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) found.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    parts.insert(parts.begin(), found.begin(), found.end());
  };
  prepend(path);
  int links = 0;
  while (!parts.empty()) {
    const std::string part = parts.front();
    parts.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // The parent is the entry before in the chain, already judged; at "/" the walk stays where
      // it is.
      if (chain.size() > 1) chain.pop_back();
      continue;
    }
    const std::string at = (chain.back().path == "/" ? "" : chain.back().path) + "/" + part;
    ReachedFolder next{UniqueFd(), at, {}};
    const Opened opened = reach.openPath(chain.back().fd.get(), part, at, next.fd, next.st, why);
    if (opened != Opened::Yes) return opened;
    if (S_ISLNK(next.st.st_mode)) {
      if (!followLinks) return Opened::Missing;
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(next.fd.get(), "", target, sizeof target);
      // A full buffer may hold a cut-off target, so it is not used. The count covers the whole
      // walk, which ends link loops.
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target || ++links > kMaxLinksFollowed) return Opened::Missing;
      const std::string text(target, static_cast<size_t>(n));
      // A relative target goes on from the folder that holds the link, since the link itself never
      // joins the chain: "../b" found in /a leads to /b.
      if (text.front() == '/') chain.resize(1);
      prepend(text);
      continue;
    }
    if (!S_ISDIR(next.st.st_mode)) return Opened::Missing;
    chain.push_back(std::move(next));
  }
  return Opened::Yes;
}

}  // namespace kivo::platform
