// The host's own life: starting the browser again while the old one still reports its pages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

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

}  // namespace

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
