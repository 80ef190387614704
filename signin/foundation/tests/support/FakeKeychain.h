/*
 * Stands in for the system keychain in tests, reached through a process-wide hook that the
 * constructor sets. Every operation first goes through Next, which counts the call and takes its
 * next scripted status. For the operations that work on items, a nonzero status ends the call
 * there, while 0 lets it go on to the in-memory map. A test fills the map and the queues, runs the
 * code under test, then reads the items and call counts back.
 */
#pragma once
// A scripted keychain: items in memory, and for each operation a queue of statuses that its next
// calls return instead of doing their work. Installed as the process's keychain for its lifetime.
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <tuple>

#include "signin/foundation/platform/KeychainServices.h"

namespace kivo::test {

class FakeKeychain : public zubro::vek::internal::KeychainServices {
 public:
  using Ref = zubro::vek::internal::KeychainItemRef;
  struct Item {
    std::string data;
    std::string date = "20260102030405Z";
  };
  using Key = std::tuple<int, std::string, std::string>;

  // Registers a plain pointer to this object, so keep one instance at a time: the destructor sets
  // the hook to null whichever instance is registered.
  FakeKeychain() { zubro::vek::internal::SetKeychainServicesForTesting(this); }
  ~FakeKeychain() override { zubro::vek::internal::SetKeychainServicesForTesting(nullptr); }

  std::map<Key, Item> items;
  // The names are those passed to Next, for example "Find" and not "FindGenericPassword"; a status
  // queued under another name is never used.
  std::map<std::string, std::deque<int32_t>> script;  // operation name -> statuses of its next calls
  std::map<std::string, int> calls;
  std::function<void()> onFind;  // runs inside every find (a test clock may move on here)

  // Does not go through Next, so it neither counts nor uses up a status. Replacing an item keeps
  // its date, as only the data is assigned.
  void Put(int domain, const std::string& service, const std::string& account, const std::string& data) {
    items[{domain, service, account}].data = data;
  }
  bool Has(int domain, const std::string& service, const std::string& account) const {
    return items.count({domain, service, account}) != 0;
  }
  // Appends to what is still queued. A 0 takes a turn too: after Script("Find", {0, 5}) the first
  // find does its work, the second returns 5 and the third works again.
  void Script(const std::string& operation, std::initializer_list<int32_t> statuses) {
    for (int32_t s : statuses) script[operation].push_back(s);
  }

  int32_t CopyDomainDefault(int) override { return Next("CopyDomainDefault"); }
  int32_t Unlock(int) override { return Next("Unlock"); }
  int32_t Lock(int) override { return Next("Lock"); }
  int32_t FindGenericPassword(int domain, const std::string& service, const std::string& account,
                              std::string& data, Ref* item) override {
    // Runs before the call is counted and its status taken, so the hook can still change the
    // outcome of this same find.
    if (onFind) onFind();
    if (int32_t s = Next("Find")) return s;
    auto it = items.find({domain, service, account});
    if (it == items.end()) return zubro::vek::internal::kKeychainItemNotFound;
    data = it->second.data;
    if (item != nullptr) *item = {domain, service, account};
    return 0;
  }
  int32_t CreateGenericPassword(int domain, const std::string& service, const std::string& account,
                                const std::string& data) override {
    if (int32_t s = Next("Create")) return s;
    if (Has(domain, service, account)) return zubro::vek::internal::kKeychainDuplicateItem;
    Put(domain, service, account, data);
    return 0;
  }
  int32_t ModifyGenericPassword(const Ref& item, const std::string& service, const std::string& account,
                                const std::string& data) override {
    if (int32_t s = Next("Modify")) return s;
    // Taking the node out of the map lets its key change, so a renamed item keeps its date.
    auto node = items.extract({item.domain, item.service, item.account});
    if (node.empty()) return zubro::vek::internal::kKeychainItemNotFound;
    node.mapped().data = data;
    node.key() = {item.domain, service, account};
    items.insert(std::move(node));
    return 0;
  }
  int32_t DeleteItem(const Ref& item) override {
    if (int32_t s = Next("Delete")) return s;
    // Comes after the scripted status, so a scripted failure still wins.
    if (deleteKeeps) return 0;
    return items.erase({item.domain, item.service, item.account}) ? 0 : zubro::vek::internal::kKeychainItemNotFound;
  }
  int32_t CopyModificationDate(const Ref& item, std::string& date) override {
    if (int32_t s = Next("Date")) return s;
    auto it = items.find({item.domain, item.service, item.account});
    if (it == items.end()) return zubro::vek::internal::kKeychainItemNotFound;
    date = it->second.date;
    return 0;
  }
  int32_t ListGenericPasswords(std::vector<Ref>& list) override {
    if (int32_t s = Next("List")) return s;
    for (const auto& [key, item] : items) {
      // Lists domain 0 only, and appends without emptying the caller's list.
      if (std::get<0>(key) == 0) list.push_back({0, std::get<1>(key), std::get<2>(key)});
    }
    return 0;
  }
  int32_t CreateAccess(const std::string&) override { return Next("CreateAccess"); }
  int32_t CopyItemAccess(const Ref&) override { return Next("CopyItemAccess"); }
  int32_t CopyAccessEntries(int& count) override {
    // Set before the status is taken, so the count is filled in even when a failure is scripted.
    count = entries;
    return Next("CopyAccessEntries");
  }
  int32_t CopyEntryContents(int) override { return Next("CopyEntryContents"); }
  int32_t SetEntryContents(int, int) override { return Next("SetEntryContents"); }

  int entries = 2;
  bool deleteKeeps = false;  // a delete answers 0 but the item stays

 private:
  int32_t Next(const std::string& operation) {
    ++calls[operation];
    // Indexing creates an empty queue for a name that was never scripted, which then gives 0.
    auto& queue = script[operation];
    if (queue.empty()) return 0;
    const int32_t s = queue.front();
    queue.pop_front();
    return s;
  }
};

}  // namespace kivo::test
