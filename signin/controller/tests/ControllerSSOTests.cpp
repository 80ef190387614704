// The controller following sign-in and sign-out made by other applications through the flag file, and
// the start and end of its watcher and log upload thread, on a scripted library and a manual clock.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "signin/controller/MockedWorkflows.h"
#include "support/ControllerFixture.h"

namespace zubro::vekcontroller::test {
namespace {

using zubro::vek::internal::VekSSOHandler;

class ControllerSSOTest : public ControllerFixture {
 protected:
  // A signed-in controller with its recurring checks (and the flag-file watcher) running.
  void SignedIn() {
    StorePrincipal("device-token-1");
    script->cached = Cached(0, R"({"userId":"U-31"})");
    Make();
    Init();
    Workflows(true);
    ASSERT_TRUE(Eventually([&] { return controller->GetAuthState() == 3; }));
  }
  // Another application replacing the flag file, with a modification time `offset` whole seconds
  // from now; the time in milliseconds.
  int64_t WriteFlag(const std::string& content, int offset) {
    const std::string path = sandbox.home() + "/Library/Application Support/Zubro/.zubrolicnotification";
    const std::string temp = path + ".new";
    std::ofstream(temp, std::ios::binary) << content;
    const time_t seconds = std::time(nullptr) + offset;
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    EXPECT_EQ(0, ::utimensat(AT_FDCWD, temp.c_str(), times, 0));
    EXPECT_EQ(0, ::rename(temp.c_str(), path.c_str()));
    return static_cast<int64_t>(seconds) * 1000;
  }
  // Numbers of the requests of a kind, in order.
  std::vector<unsigned long> RequestIds(int api) {
    std::vector<unsigned long> ids;
    for (unsigned long id = 1; id <= controller->RequestMap().Size(); ++id) {
      auto request = controller->RequestMap().GetRequest(id);
      if (request && request->api == api) ids.push_back(id);
    }
    return ids;
  }
};

TEST_F(ControllerSSOTest, SignOutWrittenElsewhereSignsOutLocallyAfterTheQuietPeriodAndShutdownStopsTheWatcher) {
  SignedIn();
  auto handler = VekSSOHandler::Current();
  ASSERT_NE(nullptr, handler);
  ASSERT_TRUE(Eventually([&] { return handler->IsWatching(); }));
  const size_t profileRequests = RequestIds(kApiGetProfile).size();

  const int64_t written = WriteFlag("SIGNOUT", 2);
  ASSERT_TRUE(Eventually([&] { return handler->LastProcessed() == written; }));
  clock->Advance(4s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(3, controller->GetAuthState());
  EXPECT_EQ(profileRequests, RequestIds(kApiGetProfile).size());

  clock->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return RequestIds(kApiGetProfile).size() == profileRequests + 1; }));
  const unsigned long signout = RequestIds(kApiGetProfile).back();
  ASSERT_TRUE(recorder.Await('d', signout));
  EXPECT_EQ(1, controller->GetAuthState());
  const auto reported = controller->GetProfile(signout);
  ASSERT_NE(nullptr, reported.result);
  EXPECT_EQ("{}", reported.result->GetProfile().GetUserProfile());
  EXPECT_EQ("{}", controller->GetInMemoryResult().result->GetProfile().GetUserProfile());
  EXPECT_EQ("", zubro::vek::internal::InMemoryStorage::GetInstance()->GetPrincipal());

  controller.reset();
  EXPECT_TRUE(handler->IsStopped());
  EXPECT_FALSE(handler->IsWatching());
  EXPECT_EQ(0, clock->Waiters());  // no debounce waiter, recurring check or log upload thread left
}

TEST_F(ControllerSSOTest, SignInElsewhereWhileSignedInSignsOutOnlyForAnotherDevice) {
  struct Case {
    const char* name;
    std::string storedToken;
    bool signsOut;
  } cases[] = {
      {"same principal: nothing", "device-token-1", false},
      {"another principal: local sign-out, then the added token's refresh", "device-token-9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zubro::vek::internal::InMemoryStorage::GetInstance()->Reset();
    script = std::make_shared<Script>();
    script->principalStatus = 0;
    script->principalToken = c.storedToken;
    SignedIn();
    const size_t profileRequests = RequestIds(kApiGetProfile).size();
    const size_t refreshes = RequestIds(kApiRefreshProfile).size();

    controller->HandleSSOEvent(zubro::vek::internal::kSignInDetected);
    if (c.signsOut) {
      ASSERT_TRUE(Eventually([&] { return RequestIds(kApiRefreshProfile).size() == refreshes + 1; }));
      ASSERT_EQ(profileRequests + 1, RequestIds(kApiGetProfile).size());
      EXPECT_TRUE(recorder.Await('d', RequestIds(kApiGetProfile).back()));
      const std::string added = MockedWorkflows::DeviceTokenAdded().GetId();
      ASSERT_TRUE(script->Await([&] {
        return !script->latestCalls.empty() && script->latestCalls.back().workflowId == added;
      }));
      EXPECT_EQ(zubro::vek::internal::kProfileSignIn, script->Calls().back().type);
      EXPECT_TRUE(Eventually([&] { return controller->GetAuthState() == 2; }));
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(3, controller->GetAuthState());
      EXPECT_EQ(profileRequests, RequestIds(kApiGetProfile).size());
      EXPECT_EQ(refreshes, RequestIds(kApiRefreshProfile).size());
    }
    controller.reset();
  }
}

TEST_F(ControllerSSOTest, LogUploadStartsWithTheProfileUpdatesAndEndsAtShutdown) {
  Make();
  EXPECT_EQ(0, clock->Waiters());
  Init();
  // Before the workflows nothing else waits on the clock: the upload thread waits for its first pass.
  EXPECT_TRUE(clock->AwaitWaiters(1));
  controller.reset();
  EXPECT_EQ(0, clock->Waiters());
}

}  // namespace
}  // namespace zubro::vekcontroller::test
