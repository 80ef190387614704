#pragma once
// In-process critical sections.
//
// A named section is recursive: the owning thread may enter it again. An unnamed section is a plain
// mutex: entering it twice on one thread is a caller error.
#include <pthread.h>

#include <string>

namespace KivoUtils {

class NativeCriticalSection {
 public:
  explicit NativeCriticalSection(const std::string& name = std::string());
  ~NativeCriticalSection();
  NativeCriticalSection(const NativeCriticalSection&) = delete;
  NativeCriticalSection& operator=(const NativeCriticalSection&) = delete;

  void enter();
  void leave();

  const std::string& getName() const { return name; }

 private:
  std::string name;
  pthread_mutex_t recursiveLock;  // used when the name is not empty
  bool unnamed;
  pthread_mutex_t mutex;  // used when the name is empty
};

// Enters a section for the lifetime of the object.
class AutoAcquireCriticalSection {
 public:
  explicit AutoAcquireCriticalSection(NativeCriticalSection& section);
  ~AutoAcquireCriticalSection();
  AutoAcquireCriticalSection(const AutoAcquireCriticalSection&) = delete;
  AutoAcquireCriticalSection& operator=(const AutoAcquireCriticalSection&) = delete;

 private:
  NativeCriticalSection& section;
};

}  // namespace KivoUtils
