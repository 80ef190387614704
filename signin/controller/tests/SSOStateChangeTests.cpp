// The controller's state change for a cause from the flag file or the token processing, and the
// local sign-out request, on fakes of the controller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signin/controller/SSOStateChange.h"

namespace zubro::vek {
namespace {

// Stands in for the controller and keeps one ordered list of its side effects. The getters answer
// from plain fields and leave no entry, so an expected list holds changes and notifications but no
// reads.
class FakeController : public SSOStateChangeTarget {
 public:
  int state = 0;
  std::string storedToken, sessionPrincipal, guid;
  std::vector<std::string> calls;

  int GetAuthState() override { return state; }
  // Writes the field as well as the list, so a later GetAuthState in the same run sees the new
  // value and the test can check the end state apart from the order of calls.
  void SetAuthState(int s) override {
    state = s;
    calls.push_back("state=" + std::to_string(s));
  }
  void HandleTokenInvalidation() override { calls.push_back("invalidate"); }
  std::string GetStoredPrincipalDeviceToken() override { return storedToken; }
  std::string GetSessionPrincipal() override { return sessionPrincipal; }
  std::string GetUserGuid() override { return guid; }
  void TriggerLocalSignout() override { calls.push_back("signout"); }
  void GetRefreshProfile(const std::string& mocked, const std::string& suffix, int type) override {
    calls.push_back("refresh " + mocked + " [" + suffix + "] " + std::to_string(type));
  }
};

// Cause and state pick the expected calls. The stored token and the session principal decide the
// outcome where cause 3 meets state 3: equal non-empty values change nothing, while a different or
// empty stored value signs out first and then goes to state 2.
TEST(SSOStateChangeTest, EachCauseInEachAuthStateDoesWhatTheTableSays) {
  struct Row {
    int cause, state;
    std::string stored, session;
    std::vector<std::string> calls;
    int finalState;
  };
  const std::string added = "refresh device_token_added [] 1";
  // In the first row cause 1 meets state 3, so the state drops to 1 before the invalidation, the
  // sign-out and a refresh of type 2. With state 2 the list ends after the invalidation, and with
  // state 1 or 0 nothing is called.
  const std::vector<Row> rows = {
      {1, 3, "", "", {"state=1", "invalidate", "signout", "refresh device_token_invalidated [u+1%2f2] 2"}, 1},
      {1, 2, "", "", {"state=1", "invalidate"}, 1},
      {1, 1, "", "", {}, 1},
      {1, 0, "", "", {}, 0},
      {2, 3, "", "", {"state=1", "signout"}, 1},
      {2, 2, "", "", {"state=1", "signout"}, 1},
      {2, 1, "", "", {"state=1"}, 1},
      {2, 0, "", "", {"state=1"}, 1},
      {3, 3, "dt-1", "dt-1", {}, 3},                                  // the same user: nothing
      {3, 3, "dt-2", "dt-1", {"state=1", "signout", "state=2", added}, 2},  // another user
      {3, 3, "", "dt-1", {"state=1", "signout", "state=2", added}, 2},      // no stored principal
      {3, 2, "dt-1", "dt-1", {"state=2", added}, 2},
      {3, 1, "", "", {"state=2", added}, 2},
      {3, 0, "", "", {"state=2", added}, 2},
      {0, 3, "", "", {}, 3},
      {-1, 3, "", "", {}, 3},
      {4, 1, "", "", {}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("cause " + std::to_string(row.cause) + " state " + std::to_string(row.state) + " stored " +
                 row.stored);
    // A new fake for each row keeps calls of earlier rows out of the list. The start state is
    // assigned directly because SetAuthState would add an entry of its own.
    FakeController fake;
    fake.state = row.state;
    fake.storedToken = row.stored;
    fake.sessionPrincipal = row.session;
    // The space and the slash show that the guid is URL-encoded before it becomes the refresh
    // suffix: "u 1/2" turns into "u+1%2f2", with lower-case hex digits.
    fake.guid = "u 1/2";
    ApplyTriggeredStateChange(row.cause, fake);
    EXPECT_EQ(row.calls, fake.calls);
    EXPECT_EQ(row.finalState, fake.state);
  }
}

class FakeSignout : public LocalSignoutTarget {
 public:
  std::vector<std::string> calls;
  std::mutex profile;
  bool lockedDuringTask = true;

  void SetSessionPrincipal(const std::string& p) override { calls.push_back("principal=[" + p + "]"); }
  // Runs the task at once on the calling thread, so the list is complete when RunLocalSignout
  // returns. The 7 is the number that must come back in both the result and the data entry.
  void ExecuteLocalSignoutRequest(std::function<void(uint64_t)> task) override {
    calls.push_back("execute");
    task(7);
  }
  std::unique_lock<std::mutex> LockProfile() override {
    calls.push_back("lock");
    return std::unique_lock<std::mutex>(profile);
  }
  int GetOverrideStatusForLocalSignout() override {
    Held();
    calls.push_back("status");
    return 404;
  }
  void ClearInMemoryUserProfile() override {
    Held();
    calls.push_back("clear");
  }
  void FlushSessionStorage() override {
    Held();
    calls.push_back("flush");
  }
  void NotifyLibraryLocalSignout() override {
    Held();
    calls.push_back("notify-library");
  }
  void StoreLocalSignoutResult(uint64_t n, int status) override {
    Held();
    calls.push_back("result " + std::to_string(n) + " " + std::to_string(status));
  }
  void NotifyData(uint64_t n) override {
    Held();
    calls.push_back("data " + std::to_string(n));
  }

 private:
  void Held() {
    if (profile.try_lock()) {
      lockedDuringTask = false;
      profile.unlock();
    }
  }
};

TEST(LocalSignoutTest, EmptiesThePrincipalThenRunsTheRequestUnderTheProfileLock) {
  FakeSignout fake;
  RunLocalSignout(fake);
  // The principal is emptied before the request starts, and "lock" comes after "execute" because
  // the task itself takes the lock. The 404 from the status call has to reach the stored result
  // unchanged.
  const std::vector<std::string> expected = {"principal=[]", "execute",        "lock",         "status", "clear",
                                             "flush",        "notify-library", "result 7 404", "data 7"};
  EXPECT_EQ(expected, fake.calls);
  EXPECT_TRUE(fake.lockedDuringTask);
}

}  // namespace
}  // namespace zubro::vek
