// Concurrent profile queries, forced refreshes, sign-ins and shutdown with runs still going: every run
// ends, every wait is woken. Meant to run clean under ThreadSanitizer too.
#include <random>

#include "support/ControllerFixture.h"

namespace zubro::vekcontroller::test {
namespace {

TEST_F(ControllerFixture, ConcurrentRequestsRefreshesAndShutdown) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    script = std::make_shared<Script>();
    std::atomic<int> answers{0};
    script->latest = [&answers](const LatestCall& call) {
      const int n = ++answers;
      std::this_thread::sleep_for(std::chrono::microseconds(n % 7 * 50));
      if (n % 5 == 0) return LatestAnswer{Code(0), nullptr};  // a broken answer ends its run
      if (call.type == zubro::vek::internal::kProfileSignIn && n % 2 == 0) {
        return Latest(401, R"({"id":"SIGNIN","instanceId":"i-)" + std::to_string(n) + R"("})");
      }
      return Latest(n % 3 == 0 ? 0 : 404, "", R"({"userId":"U-)" + std::to_string(n % 4) + R"("})");
    };
    if (round == 1) StorePrincipal("device-token-s");
    Make();
    Init();
    Workflows(true);
    controller->EnableProfileRefresh(clock->Now());

    std::atomic<bool> stop{false};
    std::thread ticker([&] {
      while (!stop.load()) {
        clock->Advance(10min);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::mutex idsMutex;
    std::vector<unsigned long> ids;  // the requests made with a callback
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        std::mt19937 random(static_cast<unsigned>(t * 31 + round));
        for (int i = 0; i < 60; ++i) {
          switch (random() % 6) {
            case 0: {
              const unsigned long id = controller->GetProfile(recorder.Make('r'), nullptr);
              {
                std::lock_guard<std::mutex> guard(idsMutex);
                ids.push_back(id);
              }
              controller->GetProfile(id);
              break;
            }
            case 1: controller->ForceProfileRefresh(zubro::vek::internal::kAuthCheckRefreshProfile, random() % 2); break;
            case 2: controller->AsyncForceProfileRefresh(zubro::vek::internal::kDeviceTokenInvalidated, 0); break;
            case 3: controller->SignInWithoutSpinner(); break;
            case 4: controller->GetCurrentUserGuid(); break;
            default:
              if (random() % 2) {
                controller->DisableProfileRefresh();
              } else {
                controller->EnableProfileRefresh(clock->Now());
              }
          }
        }
      });
    }
    for (auto& caller : callers) caller.join();
    // Shut down while runs may still be going.
    controller.reset();
    stop = true;
    ticker.join();
    EXPECT_GT(answers.load(), 0);
    // Each request was taken by its caller and called back at most once; every call back is for a
    // request made; nothing waits on the controller's clock any more.
    for (unsigned long id : ids) EXPECT_LE(recorder.Count('r', id), 1u) << "request " << id;
    size_t profileCalls = 0;
    for (const auto& call : recorder.Calls()) profileCalls += call.first == 'r';
    EXPECT_LE(profileCalls, ids.size());
    EXPECT_EQ(0, clock->Waiters());
    {
      std::lock_guard<std::mutex> guard(recorder.mutex);
      recorder.calls.clear();
    }
    zubro::vek::internal::InMemoryStorage::GetInstance()->Reset();
  }
}

}  // namespace
}  // namespace zubro::vekcontroller::test
