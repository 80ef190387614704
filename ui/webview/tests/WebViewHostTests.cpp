// The host's own life: starting the browser again while the old one still reports its pages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "support/ScopedEnv.h"
#include "support/WebViewTestSupport.h"
#include "webview/UILoop.h"
#include "webview/WebViewHost.h"

using namespace kivo::webview;

namespace {

// A browser that answers every call on its pipe, and that reports a page gone when asked to close,
// before it ends, as a real browser can.
constexpr const char* kReportingBrowser = R"SH(#!/bin/bash
while IFS= read -r -d '' msg <&3; do
  id=${msg#\{\"id\":}
  id=${id%%[!0-9]*}
  if [[ $msg == *'"method":"Browser.close"'* ]]; then
    printf '{"method":"Target.targetDestroyed","params":{"targetId":"kskt-page-1"}}\0' >&4
    sleep 1
    exit 0
  fi
  printf '{"id":%s,"result":{}}\0' "$id" >&4
done
)SH";

// A browser whose only window its user closes as it starts: it answers until the host sets its
// cookie, then ends as a browser ends with its last window (status 0); the same with another end.
std::string BrowserEndingAtTheCookie(const std::string& end) {
  return R"SH(#!/bin/bash
while IFS= read -r -d '' msg <&3; do
  id=${msg#\{\"id\":}
  id=${id%%[!0-9]*}
  if [[ $msg == *'"method":"Storage.setCookies"'* ]]; then
    )SH" + end + R"SH(
  fi
  printf '{"id":%s,"result":{}}\0' "$id" >&4
done
)SH";
}

// A browser with windows whose first window its user closes as soon as the host watches it: it
// reports that page gone (before its answer) and goes on answering; every start of its program is
// noted in "starts" beside it.
constexpr const char* kBrowserWhoseWindowCloses = R"SH(#!/bin/bash
echo "$@" >> "$(dirname "$0")/starts"
pages='{"targetId":"kskt-page-1","type":"page","url":"data:kivo-installer?,","attached":false}'
while IFS= read -r -d '' msg <&3; do
  id=${msg#\{\"id\":}
  id=${id%%[!0-9]*}
  if [[ $msg == *'"method":"Target.setDiscoverTargets"'* ]]; then
    printf '{"method":"Target.targetDestroyed","params":{"targetId":"kskt-page-1"}}\0' >&4
    pages=''
  fi
  if [[ $msg == *'"method":"Target.getTargets"'* ]]; then
    printf '{"id":%s,"result":{"targetInfos":[%s]}}\0' "$id" "$pages" >&4
  else
    printf '{"id":%s,"result":{}}\0' "$id" >&4
  fi
done
)SH";

// The same, but the browser has not reported the close yet: its list of pages no longer holds the
// window (from the host's first look on, once the host has taken it as the browser's first), and
// nothing says why.
constexpr const char* kBrowserWhoseWindowClosesUnreported = R"SH(#!/bin/bash
echo "$@" >> "$(dirname "$0")/starts"
pages='{"targetId":"kskt-page-1","type":"page","url":"data:kivo-installer?,","attached":false}'
while IFS= read -r -d '' msg <&3; do
  id=${msg#\{\"id\":}
  id=${id%%[!0-9]*}
  if [[ $msg == *'"method":"Target.getTargets"'* ]]; then
    printf '{"id":%s,"result":{"targetInfos":[%s]}}\0' "$id" "$pages" >&4
    pages=''
  else
    printf '{"id":%s,"result":{}}\0' "$id" >&4
  fi
done
)SH";

// The starts of the fake browser's program noted in `folder`.
long StartsIn(const std::string& folder) {
  std::ifstream starts(folder + "/starts");
  std::stringstream seen;
  seen << starts.rdbuf();
  const std::string lines = seen.str();
  return std::count(lines.begin(), lines.end(), '\n');
}

}  // namespace

// The window the browser started with, closed by its user before a view took it, is the end of the
// window: the first view's page opens in no other window, which the browser's program would be asked
// for (only to wait for it in vain while the browser ends).
TEST(WebViewHostTest, NoWindowOpensInPlaceOfAFirstWindowItsUserClosed) {
  kivo::webview::test::ScratchDir dir;
  // When we are root the browser runs as another account, which must reach the fake and note its
  // starts.
  if (::geteuid() == 0) {
    const auto account = BrowserAccountForRoot();
    ASSERT_TRUE(account.has_value());
    ASSERT_EQ(::chown(dir.path().c_str(), account->uid, account->gid), 0);
  }
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string fake = dir.write("browser", kBrowserWhoseWindowCloses);
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  kivo::test::ScopedEnv display("DISPLAY", ":99");  // a window's browser needs one; the fake draws none
  UILoop loop;
  loop.startThread();
  BrowserOptions o = BrowserOptions::FromEnvironment();
  o.executable = fake;
  o.headless = false;
  o.caFile.clear();
  WebViewHost host(loop, o);
  ASSERT_TRUE(host.start()) << host.startFailure();
  // The close was reported before the start's last answer.
  EXPECT_TRUE(host.firstWindowClosed());
  EXPECT_TRUE(host.browser().running());
  std::string target, session;
  EXPECT_FALSE(host.openPage(&target, &session));
  host.stop();
  loop.stop();
  std::ifstream starts(dir.path() + "/starts");
  std::stringstream seen;
  seen << starts.rdbuf();
  const std::string lines = seen.str();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << "the browser's program was started again:\n" << lines;
}

// The window the browser started with, gone from the browser's pages before the browser reported its
// close (as the browser ends with it, its last window): it was closed, and no view's page opens in a
// window asked of the browser's program in its place, the first view's nor a later one's (with the
// browser ending, the program would be a browser of its own, showing an empty window).
TEST(WebViewHostTest, NoWindowIsAskedOfABrowserWithoutWindowsBeforeItReportsTheClose) {
  kivo::webview::test::ScratchDir dir;
  if (::geteuid() == 0) {
    const auto account = BrowserAccountForRoot();
    ASSERT_TRUE(account.has_value());
    ASSERT_EQ(::chown(dir.path().c_str(), account->uid, account->gid), 0);
  }
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string fake = dir.write("browser", kBrowserWhoseWindowClosesUnreported);
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  kivo::test::ScopedEnv display("DISPLAY", ":99");  // a window's browser needs one; the fake draws none
  UILoop loop;
  loop.startThread();
  BrowserOptions o = BrowserOptions::FromEnvironment();
  o.executable = fake;
  o.headless = false;
  o.caFile.clear();
  WebViewHost host(loop, o);
  ASSERT_TRUE(host.start()) << host.startFailure();
  EXPECT_FALSE(host.firstWindowClosed()) << "nothing reported the close yet";
  std::string target, session;
  EXPECT_FALSE(host.openPage(&target, &session));
  EXPECT_TRUE(host.firstWindowClosed());
  EXPECT_FALSE(host.openPage(&target, &session));
  EXPECT_TRUE(target.empty());
  host.stop();
  loop.stop();
  EXPECT_EQ(StartsIn(dir.path()), 1) << "the browser's program was started again";
}

// A browser that ends on its own as it starts with status 0 is one whose window its user closed (a
// browser ends so with its last window): the host's start fails as such, not as a browser that
// stopped answering, which one that ends otherwise still is.
TEST(WebViewHostTest, ABrowserWhoseWindowClosedAsItStartedIsToldFromOneThatStoppedAnswering) {
  struct Case {
    const char* end;  // how the fake browser ends
    StartFailureKind kind;
  };
  const Case cases[] = {
      {"exit 0", StartFailureKind::WindowClosed},
      {"exit 1", StartFailureKind::StoppedAnswering},
      {"kill -KILL $$", StartFailureKind::StoppedAnswering},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    kivo::webview::test::ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // as root the browser runs as another account
    const std::string fake = dir.write("browser", BrowserEndingAtTheCookie(c.end));
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    UILoop loop;
    loop.startThread();
    BrowserOptions o = BrowserOptions::FromEnvironment();
    o.executable = fake;
    o.headless = true;
    o.caFile.clear();
    WebViewHost host(loop, o);
    EXPECT_FALSE(host.start());
    EXPECT_EQ(host.startFailureFacts().kind, c.kind) << host.startFailure();
    EXPECT_EQ(host.startFailure(), c.kind == StartFailureKind::WindowClosed
                                       ? "the browser's window was closed as it started"
                                       : "the browser " + fake + " stopped answering as it started");
    loop.stop();
  }
}

// The old browser's last events reach the host while it restarts: the restart neither waits on them
// for good nor lets them report a page of the new browser.
TEST(WebViewHostTest, ARestartWhileTheOldBrowserReportsItsPagesGoneEnds) {
  kivo::webview::test::ScratchDir dir;
  // When we are root the browser runs as another account, which must reach the fake.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string fake = dir.write("browser", kReportingBrowser);
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  UILoop loop;
  loop.startThread();
  BrowserOptions o = BrowserOptions::FromEnvironment();
  o.executable = fake;
  o.headless = true;
  o.caFile.clear();
  o.startTimeout = std::chrono::milliseconds(30000);
  WebViewHost host(loop, o);
  ASSERT_TRUE(host.start());
  int gone = 0;
  host.watchTarget("kskt-page-1", [&gone] { ++gone; });

  // The restarts run on a thread of their own, as on the UI loop's in the application. It lives
  // until the host stops: a browser dies with the thread that started it.
  std::promise<bool> restarts[2];
  std::promise<void> hostStopped;
  std::thread restarter([&] {
    for (auto& restarted : restarts) restarted.set_value(host.restartBrowser());
    hostStopped.get_future().wait();
  });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto restarted = restarts[round].get_future();
    if (restarted.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // A host that waits on itself never returns: nothing can be cleaned up after it.
      std::fprintf(stderr, "the restart did not end within 60 s\n");
      std::_Exit(1);
    }
    EXPECT_TRUE(restarted.get());
  }
  EXPECT_TRUE(host.browser().running());
  // The page was the old browser's: its end is not one of the new browser's pages.
  EXPECT_EQ(gone, 0);
  host.stop();
  hostStopped.set_value();
  restarter.join();
}
