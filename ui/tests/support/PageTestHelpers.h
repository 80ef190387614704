#pragma once
// The waits and page look-ups the user-interface tests share: a bounded wait for a state that the
// test polls, a script run in a view's page, and the screen the page shows.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "webview/HtmlView.h"

namespace uitest {

// How long a test waits for what the browser does: long, since the browser is slow on a loaded
// machine; a wait ends as soon as what it waits for is there.
inline constexpr auto kPageWait = std::chrono::seconds(90);

// Asks `done` every `poll` until it answers true or `limit` has passed; its last answer.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::steady_clock::duration limit = kPageWait,
                    std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

// The value of `text` run in frame `frame` of `view`'s page; "(failed)" when it could not run (a
// window may be going away while a test polls it).
inline std::string Script(KivoUtils::UIUtils::HtmlView& view, const std::string& text, int frame = 0) {
  std::string value;
  return view.executeScript(text, frame, &value) ? value : "(failed)";
}

// The value of `text` run in a page that must answer: a script that cannot run fails the test, and
// its value is then empty.
inline std::string CheckedScript(KivoUtils::UIUtils::HtmlView& view, const std::string& text, int frame = 0) {
  std::string value;
  EXPECT_TRUE(view.executeScript(text, frame, &value)) << text;
  return value;
}

// The script that answers the screen the page shows (its body's data-visible-screen).
inline constexpr const char* kVisibleScreenScript = "document.body.getAttribute('data-visible-screen')";

// The screen the page shows; empty when the page does not answer.
inline std::string VisibleScreen(KivoUtils::UIUtils::HtmlView& view) {
  std::string screen;
  view.executeScript(kVisibleScreenScript, 0, &screen);
  return screen;
}

}  // namespace uitest
