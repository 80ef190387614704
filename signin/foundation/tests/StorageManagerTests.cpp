// The library's keychain items over a scripted keychain, the process-wide proxy pair, and the
// in-memory sign-in state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "signin/foundation/storage/InMemoryStorage.h"
#include "signin/foundation/storage/StorageManager.h"
#include "signin/services/VekLibFactory.h"
#include "support/FakeKeychain.h"
#include "support/SigninSandbox.h"

using namespace zubro::vek::internal;
using kivo::test::FakeKeychain;
using kivo::test::SigninSandbox;

namespace {

// Checks the names and return codes of the storage manager's keychain items, the proxy pair that
// its instances share, and the in-memory sign-in singleton. Keychain calls land in a fake whose
// items, call counts and scripted results the tests read or set. The fixture clears the proxy pair
// before and after its tests, because the pair is static and would leak from one test into the
// next. Two tests also shut the library down through its factory and expect the shared state to be
// gone.
struct StorageManagerTest : public ::testing::Test {
  SigninSandbox sandbox;
  FakeKeychain keychain;
  void SetUp() override { StorageManager::ClearProxyCredentials(); }
  void TearDown() override {
    StorageManager::ClearProxyCredentials();
    ::unsetenv("VEK_ENVIRONMENT");
  }
};

TEST_F(StorageManagerTest, ItemNamesFollowTheEnvironment) {
  struct Case {
    const char* environment;
    int code;
    const char* principal;
    const char* profile;
  };
  // DEV is the mixed row: its user item carries the STG suffix while its profile item has the
  // plain name, so one common suffix per environment would not do.
  const Case cases[] = {
      {"DEV", 1, "Zubro User Info (STG)", "Zubro Profile Info"},
      {"STAGE", 2, "Zubro User Info (STG)", "Zubro Profile Info (STG)"},
      {"PROD", 5, "Zubro User Info", "Zubro Profile Info"},
  };
  for (const Case& c : cases) {
    ::setenv("VEK_ENVIRONMENT", c.environment, 1);
    // Starting without items makes the count of three below cover just this round's saves.
    keychain.items.clear();
    auto manager = VekLibFactory::GetInstance()->CreateStorageManager(1);
    ASSERT_TRUE(manager);
    EXPECT_EQ(c.code, manager->GetEnvironment()) << c.environment;
    ASSERT_EQ(0, manager->SaveUserProfile("{\"p\":1}", {}));
    ASSERT_EQ(0, manager->SaveUserProfileInfo("cHJvZmlsZQ=="));
    ASSERT_EQ(0, manager->SaveOSUserGuid(std::string(64, 'a'), {}));
    EXPECT_TRUE(keychain.Has(0, c.principal, "User DT")) << c.environment;
    EXPECT_TRUE(keychain.Has(0, c.profile, "User Profile")) << c.environment;
    EXPECT_TRUE(keychain.Has(0, "Zubro User OS Info", "User OS Info")) << c.environment;
    EXPECT_EQ(3u, keychain.items.size()) << c.environment;
    std::string out;
    EXPECT_EQ(0, manager->GetUserProfile(out, {}));
    EXPECT_EQ("{\"p\":1}", out);
    EXPECT_EQ(0, manager->RemoveUserProfile(true));
    EXPECT_EQ(0, manager->RemoveUserProfileInfo());
    EXPECT_EQ(0, manager->RemoveOSUserGuid());
    EXPECT_TRUE(keychain.items.empty());
  }
  ::unsetenv("VEK_ENVIRONMENT");
}

TEST_F(StorageManagerTest, EmptyValuesAndFailedReads) {
  StorageManager manager(false);
  // An empty value is refused with 5 before the keychain is reached, as the empty call record
  // below shows.
  EXPECT_EQ(5, manager.SaveOSUserGuid("", {}));
  EXPECT_EQ(5, manager.SaveUserProfile("", {}));
  EXPECT_TRUE(keychain.calls.empty());
  // A failed profile-information read hands back what the storage layer left: nothing.
  std::string data = "stale";
  EXPECT_EQ(8, manager.GetUserProfileInfo(data));
  EXPECT_EQ("", data);
  // A keychain failure must surface as 9, apart from the 8 that a missing item gives.
  keychain.Script("Find", {-25293, -25293});
  EXPECT_EQ(9, manager.GetUserProfile(data, {}));
}

TEST_F(StorageManagerTest, ProxyPairRules) {
  StorageManager manager(false);
  std::string user, password;
  // Not persisted: memory only, and read back without the keychain.
  EXPECT_EQ(0, manager.SaveProxyCredentials("kskt-proxy", "pw1", false));
  EXPECT_TRUE(keychain.items.empty());
  EXPECT_EQ(0, manager.GetProxyCredentials(user, password));
  EXPECT_EQ("kskt-proxy", user);
  EXPECT_EQ("pw1", password);
  EXPECT_EQ(0, keychain.calls["Find"]);

  // Persisted: both items.
  EXPECT_EQ(0, manager.SaveProxyCredentials("kskt-proxy", "pw2", true));
  // Indexing adds an empty entry for an absent key, so a missing item fails the comparison. The
  // outer parentheses keep the commas of the braced key from splitting the macro's arguments.
  EXPECT_EQ("kskt-proxy", (keychain.items[{0, "Zubro Proxy Username", "Username"}].data));
  EXPECT_EQ("pw2", (keychain.items[{0, "Zubro Proxy Password", "Password"}].data));

  // A cleared memory reads the keychain once, then keeps the pair.
  EXPECT_TRUE(StorageManager::ClearProxyCredentials());
  user.clear();
  password.clear();
  EXPECT_EQ(0, manager.GetProxyCredentials(user, password));
  EXPECT_EQ("pw2", password);
  const int finds = keychain.calls["Find"];
  // A second manager gets the pair without another Find, so the pair belongs to the process and
  // not to one instance.
  EXPECT_EQ(0, StorageManager(false).GetProxyCredentials(user, password));
  EXPECT_EQ(finds, keychain.calls["Find"]);

  // Empty user with persist: memory emptied, both items deleted.
  EXPECT_EQ(0, manager.SaveProxyCredentials("", "ignored", true));
  EXPECT_TRUE(keychain.items.empty());
  EXPECT_EQ(8, manager.GetProxyCredentials(user, password));

  // The user-name item already gone: 8, and the password item stays.
  keychain.Put(0, "Zubro Proxy Password", "Password", "orphan");
  EXPECT_EQ(8, manager.SaveProxyCredentials("", "", true));
  EXPECT_TRUE(keychain.Has(0, "Zubro Proxy Password", "Password"));

  // A user-name item without a password item: 8 with the user filled, memory stays empty.
  keychain.items.clear();
  keychain.Put(0, "Zubro Proxy Username", "Username", "only-user");
  user.clear();
  EXPECT_EQ(8, manager.GetProxyCredentials(user, password));
  EXPECT_EQ("only-user", user);
  keychain.Put(0, "Zubro Proxy Password", "Password", "late");
  // The late password can only come from the keychain. Had the half pair above been kept in
  // memory, this read would not have reached the new item.
  EXPECT_EQ(0, manager.GetProxyCredentials(user, password));
  EXPECT_EQ("late", password);

  // The library shutdown forgets the pair.
  VekLibFactory::GetInstance();
  VekLibFactory::Shutdown();
  // With the items gone as well, a pair that survived the shutdown in memory would be the one way
  // for the next read to succeed.
  keychain.items.clear();
  EXPECT_EQ(8, manager.GetProxyCredentials(user, password));
}

TEST_F(StorageManagerTest, ProxyMutexIsHeldAcrossKeychainCalls) {
  // One full keychain read costs two Finds, one for each of these items, which is the total
  // expected at the end.
  keychain.Put(0, "Zubro Proxy Username", "Username", "u");
  keychain.Put(0, "Zubro Proxy Password", "Password", "p");
  std::atomic<int> inside{0}, most{0};
  // Counts how many callers are inside Find at once. The 5 ms sleep widens the window, so threads
  // without a common lock would overlap and push the maximum above 1.
  keychain.onFind = [&] {
    const int n = ++inside;
    if (n > most) most = n;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --inside;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each thread has a manager of its own, so a lock held per instance would not keep them apart.
    threads.emplace_back([] {
      std::string user, password;
      StorageManager(false).GetProxyCredentials(user, password);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, most.load());
  // Only the first thread found the pair empty; the others took it from memory.
  EXPECT_EQ(2, keychain.calls["Find"]);
}

TEST(InMemoryStorageTest, FlushKeepsTheGuidsResetEmptiesAll) {
  SigninSandbox sandbox;
  InMemoryStorage* state = InMemoryStorage::GetInstance();
  ASSERT_EQ(state, InMemoryStorage::GetInstance());
  state->Reset();
  EXPECT_EQ("", state->GetPrincipal());
  EXPECT_EQ("", state->GetUserGuid());
  state->SetPrincipal("device-token");
  state->SetIdentifierForTyxInteraction("identifier");
  state->SetCachedGuid("cached");
  state->SetUserGuid("user");
  // Emptying the principal leaves the identifier alone, so its loss further down is the work of
  // Flush.
  state->SetPrincipal("");
  EXPECT_EQ("identifier", state->GetIdentifierForTyxInteraction());
  state->SetPrincipal("device-token");
  state->Flush();
  EXPECT_EQ("", state->GetPrincipal());
  EXPECT_EQ("", state->GetIdentifierForTyxInteraction());
  EXPECT_EQ("cached", state->GetCachedGuid());
  EXPECT_EQ("user", state->GetUserGuid());
  // Nothing in this test sets the status, so 404 is its resting value, and the shutdown must leave
  // the same.
  EXPECT_EQ(404, state->GetOverrideStatusForLocalSignout());
  // The library shutdown resets it.
  state->SetPrincipal("again");
  VekLibFactory::GetInstance();
  VekLibFactory::Shutdown();
  EXPECT_EQ("", state->GetPrincipal());
  EXPECT_EQ("", state->GetCachedGuid());
  EXPECT_EQ("", state->GetUserGuid());
  EXPECT_EQ(404, state->GetOverrideStatusForLocalSignout());
}

}  // namespace
