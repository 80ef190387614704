#pragma once
// Runs a call that is handed a FIFO in place of a file, without letting a reader that waits for a
// writer hang the test.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace kivo::test {

// Runs `call` on a thread and waits for it at most `bound`. A call still waiting then is released:
// the FIFO's writing end is opened and closed, so that its reader sees the end of the file. True
// when the call ended on its own, without a writer.
inline bool EndsWithoutAWriter(const std::string& fifo, const std::function<void()>& call,
                               std::chrono::seconds bound = std::chrono::seconds(30)) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread runner([&] {
    call();
    done.set_value();
  });
  bool onItsOwn = ended.wait_for(bound) == std::future_status::ready;
  for (int attempt = 0; !onItsOwn && attempt < 1000; ++attempt) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    if (ended.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
  }
  runner.join();
  return onItsOwn;
}

}  // namespace kivo::test
