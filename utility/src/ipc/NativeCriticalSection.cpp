/*
 * Wraps a pthread mutex, its kind chosen at construction by whether the name is empty, and a guard
 * that holds it for a scope.
 */
#include "KivoUtils/NativeCriticalSection.h"

namespace KivoUtils {

NativeCriticalSection::NativeCriticalSection(const std::string& sectionName)
    : name(sectionName), unnamed(sectionName.empty()) {
  if (unnamed) {
    pthread_mutex_init(&mutex, nullptr);
  } else {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // A thread already inside a named section may enter again, but must leave once per enter.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&recursiveLock, &attr);
    pthread_mutexattr_destroy(&attr);
  }
}

NativeCriticalSection::~NativeCriticalSection() {
  // Only the mutex picked by `unnamed` was initialised, so every call must select by the same
  // flag.
  pthread_mutex_destroy(unnamed ? &mutex : &recursiveLock);
}

void NativeCriticalSection::enter() { pthread_mutex_lock(unnamed ? &mutex : &recursiveLock); }

void NativeCriticalSection::leave() { pthread_mutex_unlock(unnamed ? &mutex : &recursiveLock); }

AutoAcquireCriticalSection::AutoAcquireCriticalSection(NativeCriticalSection& s) : section(s) {
  section.enter();
}

AutoAcquireCriticalSection::~AutoAcquireCriticalSection() { section.leave(); }

}  // namespace KivoUtils
