// The user principal store: the stored record, device tokens, statuses of the keychain outcomes, the
// encrypted identifier and profile information, and the helper commands after a save or delete.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <random>
#include <thread>

#include "signin/foundation/platform/OSUtils.h"
#include "signin/foundation/platform/TextUtils.h"
#include "signin/foundation/storage/StorageManager.h"
#include "signin/services/UserPrincipal.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekUCommands.h"
#include "support/FakeKeychain.h"
#include "support/HelperStandIn.h"
#include "support/SigninSandbox.h"

using namespace zubro::vek::internal;
using kivo::test::HelperStandIn;
using kivo::test::Sha256Hex;
using kivo::test::SigninSandbox;

namespace {

// The length is passed on explicitly, so the text is encoded whole whatever characters it holds.
std::string B64(const std::string& text) {
  return EncodingUtils().Base64UrlEncode(reinterpret_cast<const unsigned char*>(text.data()),
                                         static_cast<int>(text.size()), false);
}

// Builds the three dot-separated parts of a device token around a payload that is encoded exactly
// as given, valid JSON or not. The third part is a fixed text, which is enough here because the
// parser accepts a token whatever its last part says, as RandomDeviceTokens shows.
std::string Token(const std::string& payload) { return B64("{\"alg\":\"none\"}") + "." + B64(payload) + ".c2ln"; }

// The outcome of the parse is dropped. Text that is not JSON therefore shows up as missing members
// in the caller's expectations, not as a failure here.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  r->parse(text.data(), text.data() + text.size(), &v, nullptr);
  return v;
}

class UserPrincipalTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the commands object goes while the sandbox and the
  // fake keychain still exist.
  void TearDown() override { VekUCommands::ReleaseInstance(); }
  std::unique_ptr<IUserPrincipalMgr> Manager() { return VekLibFactory::GetInstance()->CreateUserPrincipalManager(); }
  // Reads the record straight from storage, past the manager, so that a test sees the text that
  // was really saved. The status is ignored, and the caller has to judge by the text.
  std::string Stored() {
    std::string text;
    VekLibFactory::GetInstance()->CreateStorageManager(1)->GetUserProfile(text, {});
    return text;
  }
  // Puts any text in place of the record, including text the manager would not write itself. A
  // failed ASSERT leaves this helper alone, not the test that called it.
  void Store(const std::string& text) {
    ASSERT_EQ(VekLibFactory::GetInstance()->CreateStorageManager(1)->SaveUserProfile(text, {}), 0);
  }
  std::string Log() const { return SigninSandbox::Read(sandbox_.defaultLog()); }

  SigninSandbox sandbox_;
  kivo::test::FakeKeychain keychain_;
};

TEST_F(UserPrincipalTest, SaveGetDeleteRoundTrip) {
  HelperStandIn helper;
  const std::string token = Token(R"({"user_id":"KSKT-u1","device_id":"d","client_id":"c","id":"i"})");
  ASSERT_EQ(Manager()->SaveUserPrincipal(token, "ident-1"), 0);  // the helper's identity update fails: ignored
  const std::string text = Stored();
  // A result of 0 from rfind with start position 0 means "begins with". JsonCpp keeps object
  // members sorted by name, so creationTimestamp comes before creatorId ('i' sorts before 'o'),
  // and the check also pins the tab indentation and the spaces around the colon.
  EXPECT_EQ(text.rfind("{\n\t\"creationTimestamp\" : ", 0), 0u) << text;
  const Json::Value stored = Parse(text);
  EXPECT_EQ(stored["creatorId"], "VEK_CREATOR_ID");
  EXPECT_EQ(stored["deviceToken"], token);
  // A count of seconds since 1970 would be about a thousand times too small for this bound, so the
  // check also pins the unit to milliseconds.
  EXPECT_GT(stored["creationTimestamp"].asUInt64(), 1600000000000u);
  EXPECT_GE(stored["modificationTimestamp"].asUInt64(), stored["creationTimestamp"].asUInt64());
  // The identifier is stored encrypted with the device key, in Base64.
  std::string key, encrypted;
  ASSERT_EQ(VekLibFactory::GetInstance()->GetDeviceId().empty(), false);
  // Comparing against a second encryption works because the same text under the same key gives the
  // same bytes. If EncryptData began to mix in random data, this expectation would have to decrypt
  // the stored value instead.
  OSUtils::EncryptData("ident-1", VekLibFactory::GetInstance()->GetDeviceId(), encrypted);
  EXPECT_EQ(stored["identifierForTyxInteraction"].asString(),
            EncodingUtils().Base64Encode(reinterpret_cast<const unsigned char*>(encrypted.data()),
                                         static_cast<int>(encrypted.size())));
  // Starts at a value that no expectation here accepts, so a call that leaves the status alone is
  // noticed.
  int status = -1;
  auto principal = Manager()->GetUserPrincipal(status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(principal);
  EXPECT_EQ(principal->GetUserId(), "KSKT-u1");
  EXPECT_EQ(principal->GetIdentifierForTyxInteraction(), "ident-1");
  // GetId gives the creatorId of the record, not the "id" member of the token, which is "i" here.
  EXPECT_EQ(principal->GetId(), "VEK_CREATOR_ID");

  // Each save writes its own creation time.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // Without the pause above, both saves could fall into the same millisecond and the strict
  // comparison would fail now and then.
  ASSERT_EQ(Manager()->SaveUserPrincipal(token, "ident-1"), 0);
  EXPECT_GT(Parse(Stored())["creationTimestamp"].asUInt64(), stored["creationTimestamp"].asUInt64());

  // The delete is given no user id. The one that reaches the helper as userguid comes from the
  // token saved earlier.
  ASSERT_EQ(Manager()->DeleteUserPrincipal(), 0);
  Manager()->GetUserPrincipal(status);
  EXPECT_EQ(status, 6);
  // The helper heard of the sign-out (and, without a configured library, of no identity update).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (helper.log().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The save with its failed identity update must have left no entry, so the sign-out is the
  // single one. The helper's log holds values as SHA-256 digests, which is why the user id is
  // hashed before the search.
  ASSERT_EQ(helper.log().size(), 1u);
  EXPECT_NE(helper.log()[0].find("mode=signout"), std::string::npos);
  EXPECT_NE(helper.log()[0].find("profileinfo/userguid:" + Sha256Hex("KSKT-u1")), std::string::npos);
  EXPECT_NE(Log().find("Successfully saved principal"), std::string::npos);
  EXPECT_NE(Log().find("Successfully removed principal"), std::string::npos);
}

// The same keychain code gives different statuses depending on the operation: -25293 becomes 4 on
// a read but 5 on a save or delete. Other codes become 2 on a read (-25316) and 1 on a delete
// (-25312).
TEST_F(UserPrincipalTest, KeychainOutcomesBecomeStatuses) {
  const std::string token = Token(R"({"user_id":"u"})");
  int status = -1;
  Manager()->GetUserPrincipal(status);
  EXPECT_EQ(status, 6);  // absent

  // There has to be a record, or the read could end as absent. Its content does not matter,
  // because the scripted error comes before any parsing.
  Store("{}");
  keychain_.Script("Find", {-25293, -25293, -25293});
  Manager()->GetUserPrincipal(status);
  EXPECT_EQ(status, 4);  // denied while reading
  // Script entries that a step did not use up are dropped, or they would decide the outcome of the
  // next step.
  keychain_.script.clear();

  keychain_.Script("Find", {-25316, -25316});
  Manager()->GetUserPrincipal(status);
  EXPECT_EQ(status, 2);  // another storage error
  keychain_.script.clear();

  // Both ways of writing an item are made to fail, so the save cannot succeed by falling back from
  // changing the item to creating it.
  keychain_.Script("Modify", {-25293, -25293});
  keychain_.Script("Create", {-25293, -25293});
  EXPECT_EQ(Manager()->SaveUserPrincipal(token, "id"), 5);
  keychain_.script.clear();
  keychain_.Script("Delete", {-25293, -25293});
  EXPECT_EQ(Manager()->DeleteUserPrincipal(), 5);
  keychain_.script.clear();
  keychain_.Script("Delete", {-25312, -25312});
  EXPECT_EQ(Manager()->DeleteUserPrincipal(), 1);
}

TEST_F(UserPrincipalTest, StoredRecordsThatCannotBeUsed) {
  const std::string good = Token(R"({"user_id":"u"})");
  // Writes a record without the manager and its checks. An empty creator leaves the member out,
  // while the other values are written even when they are 0 or empty.
  auto record = [](const std::string& creator, uint64_t created, uint64_t modified, const std::string& token,
                   const std::string& identifier) {
    Json::Value v(Json::objectValue);
    if (!creator.empty()) v["creatorId"] = creator;
    v["creationTimestamp"] = Json::UInt64(created);
    v["modificationTimestamp"] = Json::UInt64(modified);
    v["deviceToken"] = token;
    v["identifierForTyxInteraction"] = identifier;
    Json::StreamWriterBuilder w;
    return Json::writeString(w, v);
  };
  // One stored text, the status its read must give, and a log line that must appear, where ""
  // means that no line is checked.
  struct Case {
    std::string text;
    int status;
    const char* line;
  };
  // The rows follow the stages of a read: record fields, number of token parts, token payload,
  // then the record's own JSON. "a.b" has two parts and good + ".d" has four, and both are
  // refused. "[1,2]" is valid JSON but no object and ends in the exception line, while "{nope"
  // fails in the parser. The timestamps 1 and 2 pass in the last row, so it is zero that is
  // refused, not an old time.
  const Case cases[] = {
      {record("", 1, 2, good, "x"), 3, "GetUserPrincipal : error invalid stored principal"},
      {record("C", 0, 2, good, "x"), 3, "GetUserPrincipal : error invalid stored principal"},
      {record("C", 1, 0, good, "x"), 3, "GetUserPrincipal : error invalid stored principal"},
      {record("C", 1, 2, "", "x"), 3, "GetUserPrincipal : error invalid stored principal"},
      {record("C", 1, 2, "a.b", "x"), 3, "GetUserPrincipal failed in parsing device token"},
      {record("C", 1, 2, good + ".d", "x"), 3, "GetUserPrincipal failed in parsing device token"},
      {record("C", 1, 2, "a." + B64("[1,2]") + ".c", "x"), 3, "Exception thrown in ParseDeviceTokenInternal"},
      {record("C", 1, 2, "a." + B64("{nope") + ".c", "x"), 3, "Failed in parsing device token in ParseDeviceTokenInternal"},
      {"not json", 3, "GetUserPrincipal failed in parsing principal"},
      {R"({"creatorId":{"x":1}})", 3, "GetUserPrincipal : exception in parsing principal"},
      {record("C", 1, 2, good, ""), 0, ""},  // an empty identifier is accepted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Store(c.text);
    int status = -1;
    auto principal = Manager()->GetUserPrincipal(status);
    EXPECT_EQ(status, c.status);
    // Status and pointer have to agree: a principal comes back exactly when the status is 0.
    EXPECT_EQ(principal != nullptr, c.status == 0);
    if (*c.line) {
      EXPECT_NE(Log().find(c.line), std::string::npos);
    }
  }
}

TEST_F(UserPrincipalTest, RandomStoredRecords) {
  // The fixed seed makes every run draw the same records, so a failing round can be repeated.
  std::mt19937 random(2033);
  for (int round = 0; round < 60; ++round) {
    // Each flag is false in about a quarter of the rounds. The draws happen from left to right, so
    // adding or moving one changes all later records.
    const bool creator = random() % 4 != 0, created = random() % 4 != 0, modified = random() % 4 != 0;
    const int tokenKind = static_cast<int>(random() % 4);  // 0 good, 1 empty, 2 two parts, 3 not JSON
    // The user id carries the round number, so a principal left over from an earlier round would
    // be noticed. In round 5 it is "u-5", with the timestamps 1700000000005 and 1700000000006.
    const std::string tokens[] = {Token(R"({"user_id":"u-)" + std::to_string(round) + "\"}"), "", "a.b",
                                  "a." + B64("{x") + ".c"};
    Json::Value v(Json::objectValue);
    if (creator) v["creatorId"] = "VEK_CREATOR_ID";
    if (created) v["creationTimestamp"] = Json::UInt64(1700000000000 + round);
    if (modified) v["modificationTimestamp"] = Json::UInt64(1700000000001 + round);
    v["deviceToken"] = tokens[tokenKind];
    // The identifier is either empty or missing. Neither makes a record unusable, so it plays no
    // part in the expectation below.
    if (random() % 2) v["identifierForTyxInteraction"] = "";
    Json::StreamWriterBuilder w;
    Store(Json::writeString(w, v));
    // One missing field is enough for status 3, and a missing timestamp is treated like a zero
    // one.
    const bool usable = creator && created && modified && tokenKind == 0;
    int status = -1;
    auto principal = Manager()->GetUserPrincipal(status);
    SCOPED_TRACE(Json::writeString(w, v));
    EXPECT_EQ(status, usable ? 0 : 3);
    if (usable) {
      ASSERT_TRUE(principal);
      EXPECT_EQ(principal->GetUserId(), "u-" + std::to_string(round));
      EXPECT_EQ(principal->GetCreationTimestamp(), 1700000000000u + round);
    }
  }
}

TEST_F(UserPrincipalTest, RandomDeviceTokens) {
  std::mt19937 random(20261213);
  // Quotes, backslashes, braces and dots are included on purpose: user ids must survive JSON
  // escaping, and a dot inside a part must not count as a separator once it is encoded.
  const std::string alphabet = "abcXYZ019-_\"\\{}[]:,. ";
  auto text = [&](size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) out.push_back(alphabet[random() % alphabet.size()]);
    return out;
  };
  for (int round = 0; round < 200; ++round) {
    // Gives 1 to 5 parts, of which 3 is the accepted number.
    const int parts = 1 + static_cast<int>(random() % 5);
    const bool object = random() % 3 != 0;
    Json::Value payload(Json::objectValue);
    const std::string user = text(random() % 12);
    payload["user_id"] = user;
    payload["device_id"] = text(5);
    // The id is written as a number, yet the parser hands it out as decimal text, so 42 comes back
    // as "42".
    if (random() % 2) payload["id"] = static_cast<Json::Int>(random() % 1000);
    Json::StreamWriterBuilder w;
    std::string token = B64(text(4));
    // The part at index 1 is the payload. Its bad form starts with "[", so it can never be an
    // object, whatever three characters follow. The remaining parts are random text, which the
    // parser must not mind.
    for (int p = 1; p < parts; ++p) token += "." + (p == 1 ? B64(object ? Json::writeString(w, payload) : "[" + text(3)) : B64(text(6)));
    std::string deviceId = "unset", userId = "unset", id = "unset", clientId = "unset";
    // The four outputs are all strings, so the compiler would not notice a swap. The order is
    // device, user, id, client.
    const bool ok = DeviceTokenParser::ParseDeviceToken(token, deviceId, userId, id, clientId);
    SCOPED_TRACE(token);
    EXPECT_EQ(ok, parts == 3 && object);
    if (ok) {
      EXPECT_EQ(userId, user);
      EXPECT_EQ(deviceId, payload["device_id"].asString());
      EXPECT_EQ(id, payload.isMember("id") ? std::to_string(payload["id"].asInt()) : "");
      // No payload here has a client_id, and a missing member must empty the output instead of
      // leaving "unset" in it.
      EXPECT_EQ(clientId, "");
    } else if (parts != 3) {
      // A wrong number of parts is found before the outputs are touched. For three parts with a
      // bad payload nothing is promised about them.
      EXPECT_EQ(userId, "unset");
    }
  }
}

TEST_F(UserPrincipalTest, ProfileInformationIsKeyedByTheIdentifier) {
  auto manager = Manager();
  EXPECT_EQ(manager->SaveUserProfileInfo("", "k"), 12);
  EXPECT_EQ(manager->SaveUserProfileInfo("info", ""), 12);
  EXPECT_NE(Log().find("Profile or Key is Empty"), std::string::npos);

  ASSERT_EQ(manager->SaveUserPrincipal(Token(R"({"user_id":"u"})"), "ident-2"), 0);
  // The key has to be the identifier saved with the principal. GetUserProfileInfo takes no key and
  // uses the identifier from the stored principal, so another key here would make the information
  // unreadable.
  ASSERT_EQ(manager->SaveUserProfileInfo("{\"name\":\"Kskt\"}", "ident-2"), 0);
  std::string stored;
  ASSERT_EQ(VekLibFactory::GetInstance()->CreateStorageManager(1)->GetUserProfileInfo(stored), 0);
  EXPECT_EQ(stored.find("Kskt"), std::string::npos);  // encrypted
  std::string info;
  EXPECT_EQ(manager->GetUserProfileInfo(info), 0);
  EXPECT_EQ(info, "{\"name\":\"Kskt\"}");

  // Without a principal the information cannot be read: it is removed.
  ASSERT_EQ(manager->DeleteUserPrincipal(), 0);
  EXPECT_EQ(manager->GetUserProfileInfo(info), 12);
  // Asks storage directly, since the manager's 12 alone would not show that the item itself is
  // gone.
  EXPECT_NE(VekLibFactory::GetInstance()->CreateStorageManager(1)->GetUserProfileInfo(stored), 0);

  // An empty identifier: the principal is stored with the factory's, the profile is refused.
  EXPECT_EQ(manager->SaveUserPrincipalAndProfile(Token(R"({"user_id":"u"})"), "info", ""), 12);
  // The 12 speaks of the profile step alone. The principal was saved before it and is not rolled
  // back, so a caller that gets 12 may still find a user signed in.
  int status = -1;
  auto principal = manager->GetUserPrincipal(status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(principal->GetIdentifierForTyxInteraction(), VekLibFactory::GetInstance()->GetIdentifierForTyxInteraction(true));
}

}  // namespace
