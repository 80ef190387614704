// Threads of the sign-in library: the future-returning launcher and the detached launcher name their
// thread for the task (cut to the platform's 15 bytes) and keep the task's exceptions to themselves.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "signin/foundation/platform/ThreadWrapper.h"

namespace zubro::vek::internal {
namespace {

std::string CurrentName() {
  char name[32] = {0};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

TEST(ThreadWrapperTest, AsyncTaskRunsUnderTheLibrarysNameAndItsExceptionStaysThere) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"", "com.zubro.vek-0"},  // the thread id follows the prefix: "0x..." cut after its first byte
      {"GetCachedProfile", "com.zubro.vek-G"},
  };
  for (const auto& c : cases) {
    std::string seen;
    auto done = ThreadWrapper::RunAsync(
        [&] {
          seen = CurrentName();
          throw std::runtime_error("task failure");
        },
        c.name);
    EXPECT_NO_THROW(done.get());
    EXPECT_EQ(c.expected, seen) << c.name;
    EXPECT_LE(seen.size(), 15u);
  }
  auto value = ThreadWrapper::RunAsync([]() -> int { throw 7; }, "value");
  EXPECT_EQ(0, value.get());
}

TEST(ThreadWrapperTest, DetachedFunctionRunsOnceNamedAndSwallowsItsException) {
  std::mutex mutex;
  std::condition_variable changed;
  int runs = 0;
  std::string seen;
  for (int i = 0; i < 2; ++i) {
    ThreadWrapper::RunDetached(
        [&] {
          {
            std::lock_guard<std::mutex> guard(mutex);
            ++runs;
            seen = CurrentName();
            changed.notify_all();
          }
          throw std::runtime_error("detached failure");
        },
        "");
  }
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return runs == 2; }));
  EXPECT_EQ(0u, seen.rfind(OSUtils::kThreadNamePrefix, 0));
  EXPECT_EQ(15u, seen.size());
  // The caller's own name is untouched.
  EXPECT_EQ(std::string::npos, CurrentName().find("com.zubro.vek-"));
}

}  // namespace
}  // namespace zubro::vek::internal
