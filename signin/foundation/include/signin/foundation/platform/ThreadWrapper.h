#pragma once
// Runs a task at once on a new thread named for it; the thread's name is restored when the task ends,
// and the task's exceptions end there too (a value-returning task then yields a default value).
// Destroying the last future of the task waits for it to finish. RunDetached runs a function the same
// way on a thread that nobody waits for.
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "signin/foundation/platform/OSUtils.h"

namespace zubro::vek::internal {

class ThreadWrapper {
 public:
  template <typename Task>
  static auto RunAsync(Task task, const std::string& name) -> std::future<std::invoke_result_t<Task&>> {
    using Result = std::invoke_result_t<Task&>;
    return std::async(std::launch::async, [task = std::move(task), name]() mutable -> Result {
      struct Restore {
        std::string previous;
        ~Restore() { OSUtils::RestoreThreadName(previous); }
      } restore{OSUtils::SetThreadName(name)};
      try {
        return task();
      } catch (...) {
        if constexpr (!std::is_void_v<Result>) return Result{};
      }
    });
  }

  // Starts `function` at once on a new detached thread named for it (an empty name gives
  // "com.zubro.vek-" + thread id); its exceptions end there. A thread that cannot be created raises
  // std::system_error to the caller.
  template <typename Function>
  static void RunDetached(Function function, const std::string& name) {
    std::thread([function = std::move(function), name]() mutable {
      struct Restore {
        std::string previous;
        ~Restore() { OSUtils::RestoreThreadName(previous); }
      } restore{OSUtils::SetThreadName(name)};
      try {
        function();
      } catch (...) {
      }
    }).detach();
  }
};

}  // namespace zubro::vek::internal
