// DataStorage over a scripted keychain: validation limits, the attribute companion, routing, the
// unlock-and-retry of a denied read, the save paths and the status mapping.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "signin/foundation/platform/FileLocations.h"
#include "signin/foundation/platform/FileSystemUtils.h"
#include "signin/foundation/platform/OSUtils.h"
#include "signin/foundation/storage/DataStorage.h"
#include "support/FakeKeychain.h"
#include "support/SigninSandbox.h"

using namespace zubro::vek::internal;
using kivo::test::FakeKeychain;
using kivo::test::SigninSandbox;

namespace {

// Fixture with a fake keychain and a clock that stands still. The fake's items are keyed by store,
// service and account, with store 0 for the user and 1 for the device; calls counts the keychain
// functions used, and Script queues the statuses that the next calls of one function answer. The
// storage object lasts for the whole test, which matters because its unlock retry can be used
// once.
struct SecureStorageTest : public ::testing::Test {
  SigninSandbox sandbox;
  FakeKeychain keychain;
  DataStorage storage{0, {}};
  std::chrono::steady_clock::time_point now{};

  void SetUp() override {
    // The clock reads the fixture's own field, so a look-up takes no time unless a test moves it.
    DataStorage::SetClockForTesting([this] { return now; });
  }
  // The clock is static and its function holds a pointer to this fixture; left in place, it would
  // be called after the fixture is gone.
  void TearDown() override { DataStorage::SetClockForTesting(nullptr); }

  std::vector<std::string> Log() { return SigninSandbox::Lines(sandbox.defaultLog()); }
  // The pattern is a regular expression searched for anywhere in a line, so a plain dot in it
  // matches any character. The log is read again on each call and covers the whole test up to
  // then.
  bool Logged(const std::string& pattern) {
    for (const auto& line : Log()) {
      if (std::regex_search(line, std::regex(pattern))) return true;
    }
    return false;
  }
  // Switches routing on. The modes are set explicitly so that they do not depend on the umask, and
  // the closing check proves that the marker is accepted before a test relies on it.
  void PlaceRoutingMarker() {
    std::string folder;
    ASSERT_EQ(0, FileLocations::GetConfigurationFolderPath(folder));
    ASSERT_TRUE(FileSystemUtils::CreateDirectoryWithIntermediates(folder));
    ::chmod(folder.c_str(), 0755);
    const std::string marker = folder + "/" + FileLocations::kRoutingMarker;
    SigninSandbox::Write(marker, "");
    ::chmod(marker.c_str(), 0644);
    ASSERT_TRUE(FileLocations::IsKeychainRoutedToVekU());
  }
};

TEST_F(SecureStorageTest, LimitsOfNamesKeysDataAndAttributes) {
  struct Case {
    size_t resource, key, data;
    size_t pairs, nameSize, valueSize;  // pairs == 0: no list
    int expected;
  };
  // Each limit is tried on both sides: names of 1 to 255 bytes, keys of 1 to 513, at least one
  // byte of data, at most 64 attributes, and up to 256 bytes for an attribute's name and value.
  // Each refused row breaks a single limit, so its status 5 points to that one.
  const Case cases[] = {
      {255, 1, 1, 0, 0, 0, 0},       {256, 1, 1, 0, 0, 0, 5},     {0, 1, 1, 0, 0, 0, 5},
      {1, 513, 1, 0, 0, 0, 0},       {1, 514, 1, 0, 0, 0, 5},     {1, 0, 1, 0, 0, 0, 5},
      {1, 1, 0, 0, 0, 0, 5},         {1, 1, 1, 64, 1, 1, 0},      {1, 1, 1, 65, 1, 1, 5},
      {1, 1, 1, 1, 256, 256, 0},     {1, 1, 1, 1, 257, 1, 5},     {1, 1, 1, 1, 1, 257, 5},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    const std::string resource(c.resource, 'R'), key = std::string(c.key, 'k');
    const std::string data(c.data, 'd');
    // Repeats one attribute c.pairs times; equal names are accepted, as the row with 64 shows. For
    // 0 pairs a null pointer is passed below instead of an empty list, which would be a different
    // request.
    const StorageAttributeList list(c.pairs, {std::string(c.nameSize, 'n'), std::string(c.valueSize, 'v')});
    // Emptied for each row, so an item or a count from an earlier row cannot satisfy the checks.
    keychain.items.clear();
    keychain.calls.clear();
    EXPECT_EQ(c.expected, storage.SaveToUserStorage(resource, key, data, c.pairs ? &list : nullptr, {})) << "case " << n;
    if (c.expected == 5) {
      EXPECT_TRUE(keychain.items.empty()) << "case " << n;
      EXPECT_EQ(0, keychain.calls["Find"]) << "case " << n << ": the keychain is not touched";
    } else {
      EXPECT_TRUE(keychain.Has(0, resource, key)) << "case " << n;
    }
  }
  // Reads and deletes check the name and the key too.
  std::string out;
  // The same limits hold here, one byte over each: 256 for the name and 514 for the key.
  EXPECT_EQ(5, storage.GetFromUserStorage(std::string(256, 'R'), "k", out, nullptr, {}));
  EXPECT_EQ(5, storage.GetFromUserStorage("R", std::string(514, 'k'), out, nullptr, {}));
  EXPECT_EQ(5, storage.DeleteFromUserStorage("", "k", true));
  EXPECT_EQ(5, storage.DeleteFromDeviceStorage("R", "", true));
  EXPECT_TRUE(Logged("Component=vek-lib_DataStorageDataValidator Description=\"ValidateDataKey failed: key size not valid.\""));
  EXPECT_TRUE(Logged("Description=\"GetItemFromStorage: Error invalid storage parameter\""));
}

TEST_F(SecureStorageTest, LongKeysWithAttributesRollTheItemBack) {
  const StorageAttributeList list{{"a", "b"}};
  // 500 + 13 characters of the companion suffix still fit; 501 to 513 do not.
  for (size_t size = 500; size <= 513; ++size) {
    keychain.items.clear();
    const std::string key(size, 'k');
    // Each of these keys is valid by itself, so the item is written first and the refusal comes
    // from the longer companion key: 501 + 13 = 514, one over the limit. The save then has to undo
    // the first write and answer 5.
    const int status = storage.SaveToUserStorage("R", key, "value", &list, {});
    if (size == 500) {
      EXPECT_EQ(0, status);
      EXPECT_TRUE(keychain.Has(0, "R", key));
      EXPECT_TRUE(keychain.Has(0, "R", key + "{|}ATTRIBUTES"));
    } else {
      EXPECT_EQ(5, status) << size;
      EXPECT_TRUE(keychain.items.empty()) << size << ": the item was deleted again";
    }
  }
  EXPECT_TRUE(Logged("Description=\"SaveToStorage: Invalid Storage Data\""));
}

TEST_F(SecureStorageTest, AttributesComeBackEncodedWithTheModificationTime) {
  const StorageAttributeList list{{"a b", "x&y=z"}, {"n", "v"}};
  ASSERT_EQ(0, storage.SaveToUserStorage("Svc", "Acct", "value", &list, {}));
  // Pairs are joined by "&" and each name to its value by "=". Those characters are therefore
  // escaped inside a value, in lower-case hexadecimal, and a space becomes "+".
  EXPECT_EQ("a+b=x%26y%3dz&n=v", (keychain.items[{0, "Svc", "Acct{|}ATTRIBUTES"}].data));

  std::string out;
  // Starts with an entry to show that a read appends to the caller's list instead of replacing it.
  StorageAttributeList read{{"kept", "1"}};
  ASSERT_EQ(0, storage.GetFromUserStorage("Svc", "Acct", out, &read, {}));
  EXPECT_EQ("value", out);
  // Names and values come back still encoded, so a caller who wants "x&y=z" has to decode it. The
  // time is added last, in milliseconds since 1970: 1767323045 seconds is 2 January 2026, 03:04:05
  // UTC.
  const StorageAttributeList expected{
      {"kept", "1"}, {"a+b", "x%26y%3dz"}, {"n", "v"}, {"ZubroTime", "1767323045000"}};
  EXPECT_EQ(expected, read);

  // Without a companion item only the time is added; an empty list writes an empty companion.
  ASSERT_EQ(0, storage.SaveToUserStorage("Svc", "Plain", "v", nullptr, {}));
  read.clear();
  ASSERT_EQ(0, storage.GetFromUserStorage("Svc", "Plain", out, &read, {}));
  EXPECT_EQ((StorageAttributeList{{"ZubroTime", "1767323045000"}}), read);
  // An empty list and a null pointer differ: the null pointer wrote no companion for "Plain", the
  // empty list does write one.
  const StorageAttributeList empty;
  ASSERT_EQ(0, storage.SaveToUserStorage("Svc", "Empty", "v", &empty, {}));
  EXPECT_TRUE(keychain.Has(0, "Svc", "Empty{|}ATTRIBUTES"));

  // A date that cannot be read adds nothing, and the read still succeeds.
  for (const char* date : {"", "2026-01-02T03", "20260102xx0405Z"}) {
    keychain.items[{0, "Svc", "Plain"}].date = date;
    read.clear();
    EXPECT_EQ(0, storage.GetFromUserStorage("Svc", "Plain", out, &read, {})) << date;
    EXPECT_TRUE(read.empty()) << date;
  }
  // Here the date query itself is denied. The value has been read by then, so the time is left out
  // and the status stays 0.
  keychain.Script("Date", {-25293});
  read.clear();
  EXPECT_EQ(0, storage.GetFromUserStorage("Svc", "Plain", out, &read, {}));
  EXPECT_TRUE(read.empty());
}

TEST_F(SecureStorageTest, FailedCompanionRemovesTheItem) {
  const StorageAttributeList list{{"a", "b"}};
  keychain.Script("Create", {0, -25312});  // the item is written, the disk is full for its companion
  // The caller gets the status of the failed companion, where -25312 maps to 7, and no item is
  // left behind without its attributes.
  EXPECT_EQ(7, storage.SaveToUserStorage("R", "K", "v", &list, {}));
  EXPECT_TRUE(keychain.items.empty());
}

TEST_F(SecureStorageTest, DeletingAMissingItemStillTriesItsCompanion) {
  // The missing item decides the status, 8, but the delete goes on, so a companion left over from
  // an earlier item would still be removed.
  EXPECT_EQ(8, storage.DeleteFromUserStorage("R", "K", true));
  EXPECT_EQ(2, keychain.calls["Find"]);  // the item and "K{|}ATTRIBUTES"
  keychain.Put(0, "R", "K", "v");
  keychain.Put(0, "R", "K{|}ATTRIBUTES", "a=b");
  EXPECT_EQ(0, storage.DeleteFromUserStorage("R", "K", true));
  EXPECT_TRUE(keychain.items.empty());
  EXPECT_TRUE(Logged("Description=\"DeleteItemFromStorageImpl: Resource successfully deleted\""));
}

TEST_F(SecureStorageTest, RoutedRequestsGoToTheHelperUnvalidated) {
  // From here on, requests are meant for the helper program instead of the keychain in this
  // process.
  PlaceRoutingMarker();
  std::string out = "unchanged";
  StorageAttributeList read{{"kept", "1"}};
  // The helper executable is not available: "no storage" (4), also for what validation would refuse.
  EXPECT_EQ(4, storage.SaveToUserStorage("R", "", "v", nullptr, {}));
  EXPECT_EQ(4, storage.GetFromUserStorage("R", std::string(600, 'k'), out, &read, {}));
  EXPECT_EQ(4, storage.DeleteFromDeviceStorage("R", "K", true));
  // A routed read that fails leaves both the value and the attribute list as the caller passed
  // them.
  EXPECT_EQ("unchanged", out);
  EXPECT_EQ((StorageAttributeList{{"kept", "1"}}), read);
  // The map itself is empty, so no keychain function was called at all. Looking up a count with an
  // index before this line would add an entry and break the check.
  EXPECT_TRUE(keychain.calls.empty());
  EXPECT_TRUE(Logged("Description=\"GetFromUserStorage: Routed to VekU\""));
  EXPECT_TRUE(Logged("Description=\"DeleteFromDeviceStorage: Routed to VekU\""));
  // The marker is looked for on every call: without it the keychain serves the next request.
  std::string folder;
  ASSERT_EQ(0, FileLocations::GetConfigurationFolderPath(folder));
  ASSERT_EQ(0, ::unlink((folder + "/" + FileLocations::kRoutingMarker).c_str()));
  EXPECT_EQ(0, storage.SaveToUserStorage("R", "K", "v", nullptr, {}));
  EXPECT_TRUE(keychain.Has(0, "R", "K"));
}

TEST_F(SecureStorageTest, DeniedReadIsRetriedOnceAfterUnlocking) {
  keychain.Put(0, "R", "K", "v");
  // One denial is queued: the first look-up gets it, and the one after the unlock finds the item.
  keychain.Script("Find", {-25293});
  std::string out;
  EXPECT_EQ(0, storage.GetFromUserStorage("R", "K", out, nullptr, {}));
  EXPECT_EQ("v", out);
  // The retry locks the keychain before unlocking it, so the number of Lock calls tells how often
  // a retry was made.
  EXPECT_EQ(1, keychain.calls["Lock"]);
  EXPECT_TRUE(Logged("TryUnlockAgain Got keychain unlock status as 0"));
  // The retry is used up for this object: a second denial answers 9 at once.
  keychain.Script("Find", {-25293});
  EXPECT_EQ(9, storage.GetFromUserStorage("R", "K", out, nullptr, {}));
  EXPECT_EQ(1, keychain.calls["Lock"]);
  // A new object has its own retry; a failed unlock gives 9.
  DataStorage second(0, {});
  keychain.Script("Find", {-25293});
  keychain.Script("Unlock", {0, -128});  // the handle's unlock, then the retry's
  EXPECT_EQ(9, second.GetFromUserStorage("R", "K", out, nullptr, {}));
  // The count runs on from the first object: one retry there and one here.
  EXPECT_EQ(2, keychain.calls["Lock"]);
  EXPECT_TRUE(Logged("TryUnlockAgain Keychain unlock failed with status -128"));
}

TEST_F(SecureStorageTest, SlowDenialIsNotRetried) {
  keychain.Put(0, "R", "K", "v");
  struct Case {
    std::chrono::nanoseconds took;
    int expected;
  };
  // The limit is half a second: a denial after 499999999 ns is retried, one after exactly
  // 500000000 ns is not.
  const Case cases[] = {{std::chrono::nanoseconds(499999999), 0}, {std::chrono::nanoseconds(500000000), 9}};
  for (const Case& c : cases) {
    // A new object for each row, since the first row uses up the retry of its own.
    DataStorage fresh(0, {});
    keychain.calls.clear();
    // Moves the clock during the look-up, so the look-up seems to take that long and the test does
    // not have to wait.
    keychain.onFind = [this, &c] { now += c.took; };
    keychain.Script("Find", {-25293});
    std::string out;
    EXPECT_EQ(c.expected, fresh.GetFromUserStorage("R", "K", out, nullptr, {})) << c.took.count();
    EXPECT_EQ(c.expected == 0 ? 1 : 0, keychain.calls["Lock"]) << c.took.count();
  }
}

TEST_F(SecureStorageTest, SavePaths) {
  // Over an existing item: rewritten in place.
  keychain.Put(0, "R", "K", "old");
  // The item exists, so the save must change it in place: one Modify and no Create. The log still
  // speaks of a new note, so that line does not tell the two paths apart.
  ASSERT_EQ(0, storage.SaveToUserStorage("R", "K", "new", nullptr, {}));
  EXPECT_EQ("new", (keychain.items[{0, "R", "K"}].data));
  EXPECT_EQ(1, keychain.calls["Modify"]);
  EXPECT_EQ(0, keychain.calls["Create"]);
  EXPECT_TRUE(Logged("Description=\"SaveToStorageImpl: New note created\""));

  // A rewrite answering -25299 deletes the item and writes it once more.
  keychain.Script("Modify", {-25299});
  EXPECT_EQ(0, storage.SaveToUserStorage("R", "K", "third", nullptr, {}));
  EXPECT_EQ("third", (keychain.items[{0, "R", "K"}].data));
  EXPECT_EQ(1, keychain.calls["Create"]);

  // The same answer again: 1.
  keychain.deleteKeeps = true;
  keychain.Script("Modify", {-25299, -25299});
  EXPECT_EQ(1, storage.SaveToUserStorage("R", "K", "fourth", nullptr, {}));
  EXPECT_TRUE(Logged("SaveToStorageImpl Got error -25299 again, returning error."));
  keychain.deleteKeeps = false;

  // The delete fails: 1.
  keychain.Script("Modify", {-25299});
  // The answer is 1 although -61 maps to 9 elsewhere: a failed delete on this path has a fixed
  // result.
  keychain.Script("Delete", {-61});
  EXPECT_EQ(1, storage.SaveToUserStorage("R", "K", "fifth", nullptr, {}));
  EXPECT_TRUE(Logged("SaveToStorageImpl Failed to delete data to try delete and write."));

  // Access steps of a new item: a failed creation stops the save; a failed entry fails it but the
  // other entries are still visited.
  keychain.Script("CreateAccess", {-50});
  EXPECT_EQ(1, storage.SaveToUserStorage("R", "New", "v", nullptr, {}));
  EXPECT_FALSE(keychain.Has(0, "R", "New"));
  // Reset so that the counts below belong to the next save alone.
  keychain.calls.clear();
  // The first of the two access entries cannot be read. Both are visited, giving two reads, but
  // only the second is written back, and the item is not created.
  keychain.Script("CopyEntryContents", {-25293});
  EXPECT_EQ(1, storage.SaveToUserStorage("R", "New", "v", nullptr, {}));
  EXPECT_EQ(2, keychain.calls["CopyEntryContents"]);
  EXPECT_EQ(1, keychain.calls["SetEntryContents"]);
  EXPECT_FALSE(keychain.Has(0, "R", "New"));
}

TEST_F(SecureStorageTest, CreateStatusesMapToStorageStatuses) {
  struct Case {
    int32_t os;
    int expected;
  };
  // -61 and -25293 both mean denied, 9. -25299 from a create gives 1 at once, without the delete
  // and rewrite that follow it on a rewrite. -36 has no entry of its own and falls to the general
  // 1.
  const Case cases[] = {{-25312, 7}, {-61, 9}, {-34, 6}, {-25293, 9}, {-25299, 1}, {-36, 1}};
  for (const Case& c : cases) {
    keychain.Script("Create", {c.os});
    EXPECT_EQ(c.expected, storage.SaveToDeviceStorage("R", "K", "v", nullptr, {})) << c.os;
    EXPECT_FALSE(keychain.Has(1, "R", "K"));
  }
  // No keychain: the look-up fails, and so does the create path's own handle.
  keychain.Script("CopyDomainDefault", {-25293, -25293});
  EXPECT_EQ(9, storage.SaveToUserStorage("R", "K", "v", nullptr, {}));
  EXPECT_TRUE(Logged("GetKeychainHandle Error: Failed in SecKeychainCopyDomainDefault with return val: -25293"));
  EXPECT_FALSE(keychain.Has(0, "R", "K"));
}

TEST_F(SecureStorageTest, StatusTable) {
  struct Case {
    int32_t os;
    int expected;
    const char* line;  // nullptr: no line
  };
  // Success and -25300 are the two statuses mapped without a log line, so an ordinary miss does
  // not fill the log. -25303 and -25306 give the same 8 but are logged. Statuses without an entry,
  // including the positive 1, become 1.
  const Case cases[] = {
      {0, 0, nullptr},
      {-25300, 8, nullptr},
      {-50, 5, "invalid parameter"},      {-909, 5, "invalid parameter"},     {-67767, 5, "invalid parameter"},
      {-67764, 5, "invalid parameter"},   {-34, 6, "insufficient memory"},    {-108, 6, "insufficient memory"},
      {-25311, 6, "insufficient memory"}, {-67735, 6, "insufficient memory"}, {-61, 9, "access denied"},
      {-128, 9, "access denied"},         {-25293, 9, "access denied"},       {-67726, 9, "access denied"},
      {-67594, 2, "data conversion"},     {-25316, 3, "data retrieval"},      {-25317, 3, "data retrieval"},
      {-25301, 7, "insufficient storage"}, {-25302, 7, "insufficient storage"}, {-25312, 7, "insufficient storage"},
      {-25303, 8, "data not found"},      {-25306, 8, "data not found"},      {-25299, 1, "Error occurred"},
      {-67763, 1, "Error occurred"},      {1, 1, "Error occurred"},
  };
  for (const Case& c : cases) {
    // Counting the lines before the call shows that it adds exactly one line, or none for the
    // silent statuses.
    const size_t before = Log().size();
    EXPECT_EQ(c.expected, DataStorage::MapOSErrorToSecureStorageError(c.os)) << c.os;
    const auto lines = Log();
    if (c.line == nullptr) {
      EXPECT_EQ(before, lines.size()) << c.os;
    } else {
      ASSERT_EQ(before + 1, lines.size()) << c.os;
      EXPECT_NE(std::string::npos, lines.back().find(std::string("MapOSErrorToSecureStorageError: Error ") +
                                                     (std::string(c.line) == "Error occurred" ? "occurred" : c.line)))
          << lines.back();
      // The original status has to stand in the line, since several of them share one mapped
      // value. The closing quote makes sure that the number ends there.
      EXPECT_NE(std::string::npos, lines.back().find("error returned : " + std::to_string(c.os) + "\"")) << lines.back();
    }
  }
}

TEST_F(SecureStorageTest, DeleteMatchingServices) {
  // With nothing to match, the answer is 4, not the 8 that deleting a missing item gives.
  EXPECT_EQ(4, storage.DeleteMatchingFromUserStorage("", "K"));
  keychain.Put(0, "Zubro One", "K", "1");
  keychain.Put(0, "Zubro Two", "K", "2");
  keychain.Put(0, "Other", "K", "3");
  // Shares its service with the first item but has another account, so it is listed as a match for
  // the service while a delete of "K" must leave it alone.
  keychain.Put(0, "Zubro One", "L", "4");
  keychain.Put(1, "Zubro Device", "K", "5");
  EXPECT_EQ(4, storage.DeleteMatchingFromUserStorage("Nothing", "K"));
  // The last matching item in the list is ("Zubro Two", "K"), deleted by then.
  EXPECT_EQ(0, storage.DeleteMatchingFromUserStorage("Zubro", "K"));
  EXPECT_FALSE(keychain.Has(0, "Zubro One", "K"));
  EXPECT_FALSE(keychain.Has(0, "Zubro Two", "K"));
  EXPECT_TRUE(keychain.Has(0, "Zubro One", "L"));
  EXPECT_TRUE(keychain.Has(0, "Other", "K"));
  // Its service matches the pattern too, but it is in the device store, which the user call does
  // not reach.
  EXPECT_TRUE(keychain.Has(1, "Zubro Device", "K"));
  // Every service with an empty pattern; the last listed item ("Zubro One", "L") names a service
  // whose "K" is gone already: 8.
  EXPECT_EQ(8, storage.DeleteMatchingFromUserStorage("", "K"));
  // The 8 does not mean that nothing was removed: "Other" was deleted first, and the later attempt
  // for "Zubro One" then set the status. The result is that of the last attempt, not a summary.
  EXPECT_FALSE(keychain.Has(0, "Other", "K"));
}

}  // namespace
