// TyxLib.dylib stand-in: the identity service's run-time client library.
//
// It keeps a per-user store of signed-in users: for each client id its default user, and for each
// user the device token and device id stored for it ("TyxStore.json" in
// ~/Library/Application Support/Zubro/TyxLib, under KIVO_HOME when set; folder 0700, file 0600,
// written to a temporary file and renamed). Storing a device token (Tyx_fetchIDPResponseForKey)
// makes its user the client's default user; the user is the "user_id" of the token's payload, a
// device token being shaped as a JSON web token. Tyx_fetchAccessToken2 answers for a stored user.
// Both answer through the caller's callback from a worker thread of the reference, which
// Tyx_releaseRef joins.
//
// Tests script failures with KIVO_TYXLIB_SCRIPT (a JSON object, or the path of a file holding one):
//   "createRef": false           Tyx_createRefExWithXMLParams gives null
//   "registerClient", "setProxy", "fetchDefaultUser", "releaseData", "fetchAccessToken",
//   "fetchIDPResponse", "releaseRef": n
//                                the call returns error n (without calling back)
//   "callbackError": n           the callback gets error n and no data
//   "noCallback": true           calls that take a callback return 0 and never call it
//   "callbackDelayMs": n         the worker waits n ms before calling back
//   "userXml": text              Tyx_fetchDefaultUserInfoForClientId hands out this text
//   "storeAnswer": text          the callback of Tyx_fetchIDPResponseForKey gets this text
// KIVO_TYXLIB_RECORD names a file that gets one JSON line per call (secrets left out).
#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/StandInScript.h"
#include "../common/StandInXml.h"

#define TYX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Error codes of the library.
enum : int {
  kTyxSuccess = 0,
  kTyxInvalidArgument = 1,
  kTyxNoDefaultUser = 12,
  kTyxStoreFailed = 14,
  kTyxInvalidDeviceToken = 401,
};

__attribute__((used, section("__info_plist"))) const char kInfoPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict>"
    "<key>CFBundleIdentifier</key><string>com.zubro.tyxlib</string>"
    "<key>CFBundleVersion</key><string>3.4.0.12</string>"
    "</dict></plist>\n";

using Callback = void (*)(int error, const char* data, void* owner);

struct Reference {
  void* owner = nullptr;
  std::string clientId;
  std::string deviceId;
  std::mutex mutex;
  std::vector<std::thread> workers;
};

std::mutex gStoreMutex;
std::atomic<unsigned> gTokenCounter{0};

Json::Value Script() { return standin::LoadScript("KIVO_TYXLIB_SCRIPT"); }

void Record(const char* call, Json::Value line = Json::Value(Json::objectValue)) {
  line["call"] = call;
  standin::AppendRecord("KIVO_TYXLIB_RECORD", line);
}

// The scripted error of a call; 0 when none.
int ScriptedError(const Json::Value& script, const char* name) {
  return script.isMember(name) && script[name].isInt() ? script[name].asInt() : 0;
}

char* Copy(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// ---- The per-user store ----

std::string HomeFolder() {
  const char* home = std::getenv("KIVO_HOME");
  if (home == nullptr || *home == '\0') home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// Creates the missing folders of `path` (0700); true when it is a folder this user owns.
bool MakePrivateFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    if (::mkdir(path.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::string StoreFolder() {
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/Library/Application Support/Zubro/TyxLib";
}

// The store; an empty one when there is none (or it is not a regular file of this user).
Json::Value ReadStore() {
  Json::Value store(Json::objectValue);
  const std::string folder = StoreFolder();
  if (folder.empty()) return store;
  // Non-blocking: a FIFO planted at the name must not hold the caller; only a regular file of this
  // user, and only its first megabyte, is read.
  const int fd = ::open((folder + "/TyxStore.json").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return store;
  struct stat st {};
  std::string text;
  constexpr size_t kMaxStoreBytes = 1u << 20;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    char buffer[4096];
    for (ssize_t n; text.size() < kMaxStoreBytes && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  try {  // the reader throws on text nested past its stack limit
    if (reader->parse(text.data(), text.data() + text.size(), &parsed, nullptr) && parsed.isObject()) store = parsed;
  } catch (const std::exception&) {
  }
  return store;
}

bool WriteStore(const Json::Value& store) {
  const std::string folder = StoreFolder();
  if (folder.empty() || !MakePrivateFolders(folder)) return false;
  const std::string path = folder + "/TyxStore.json";
  const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  Json::StreamWriterBuilder builder;
  const std::string text = Json::writeString(builder, store) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// ---- Arguments ----

// The text children of a "pwaArgs" document; false when it is not one.
bool ReadArgs(const char* xml, Json::Value& args) {
  xmlDoc* doc = standin::ReadXml(xml);
  const xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
  if (root == nullptr || std::strcmp(reinterpret_cast<const char*>(root->name), "pwaArgs") != 0) {
    if (doc != nullptr) xmlFreeDoc(doc);
    return false;
  }
  args = Json::Value(Json::objectValue);
  for (const xmlNode* n = root->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    xmlChar* text = xmlNodeGetContent(n);
    args[reinterpret_cast<const char*>(n->name)] = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
  }
  xmlFreeDoc(doc);
  return true;
}

std::string Base64UrlDecode(std::string in) {
  for (char& c : in) c = c == '-' ? '+' : c == '_' ? '/' : c;
  static const std::string k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int value = 0, bits = -8;
  for (char c : in) {
    const size_t pos = k.find(c);
    if (pos == std::string::npos) break;
    value = (value << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// The "user_id" of a device token's payload; empty when the token is not one.
std::string UserOfDeviceToken(const std::string& token) {
  const size_t a = token.find('.');
  const size_t b = a == std::string::npos ? a : token.find('.', a + 1);
  if (b == std::string::npos) return "";
  const std::string text = Base64UrlDecode(token.substr(a + 1, b - a - 1));
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value payload;
  bool parsed = false;
  try {  // the reader throws on text nested past its stack limit
    parsed = reader->parse(text.data(), text.data() + text.size(), &payload, nullptr);
  } catch (const std::exception&) {
  }
  if (!parsed || !payload.isObject() || !payload["user_id"].isString()) {
    return "";
  }
  return payload["user_id"].asString();
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// The profile answer of a user: the store's token answer.
Json::Value TokenAnswer(const std::string& user) {
  Json::Value answer(Json::objectValue);
  answer["userId"] = user;
  answer["email"] = user + "@example.test";
  answer["access_token"] = "tyxlib-at-" + std::to_string(++gTokenCounter);
  answer["token_type"] = "bearer";
  return answer;
}

// The stored-token answer: <TyxLibData><profileData><UserData><UserID/><TyxProfile/>...
std::string StoreAnswer(const std::string& user) {
  xmlDoc* doc = xmlNewDoc(BAD_CAST "1.0");
  xmlNode* root = xmlNewNode(nullptr, BAD_CAST "TyxLibData");
  xmlDocSetRootElement(doc, root);
  xmlNode* data = xmlNewChild(xmlNewChild(root, nullptr, BAD_CAST "profileData", nullptr), nullptr,
                              BAD_CAST "UserData", nullptr);
  xmlNewTextChild(data, nullptr, BAD_CAST "UserID", BAD_CAST user.c_str());
  xmlNewTextChild(data, nullptr, BAD_CAST "TyxProfile", BAD_CAST Compact(TokenAnswer(user)).c_str());
  xmlChar* text = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc, &text, &size, "UTF-8");
  std::string out = text != nullptr ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size)) : "";
  xmlFree(text);
  xmlFreeDoc(doc);
  return out;
}

// Runs `work` on a worker of the reference, which then calls back with its result (error, data).
template <typename Work>
void CallBackLater(Reference* ref, const Json::Value& script, Callback callback, Work work) {
  const int64_t delay = script.get("callbackDelayMs", 0).asInt64();
  const int scriptedError = ScriptedError(script, "callbackError");
  void* owner = ref->owner;
  std::lock_guard<std::mutex> lock(ref->mutex);
  ref->workers.emplace_back([=]() {
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (scriptedError != 0) return callback(scriptedError, "", owner);
    std::string data;
    const int error = work(data);
    callback(error, data.c_str(), owner);
  });
}

}  // namespace

TYX_EXPORT void* Tyx_createRefExWithXMLParams(void* owner, const char* xmlParams) {
  const Json::Value script = Script();
  Json::Value args;
  const bool valid = ReadArgs(xmlParams, args) && args["LEID"].isString();
  Json::Value line(Json::objectValue);
  line["params"] = args;
  Record("Tyx_createRefExWithXMLParams", line);
  if (!valid || !script.get("createRef", true).asBool()) return nullptr;
  auto* ref = new Reference;
  ref->owner = owner;
  return ref;
}

TYX_EXPORT int Tyx_registerClientToGroup(void* reference, const char* clientId, int) {
  Json::Value line(Json::objectValue);
  line["clientId"] = standin::Text(clientId);
  Record("Tyx_registerClientToGroup", line);
  auto* ref = static_cast<Reference*>(reference);
  if (ref == nullptr || clientId == nullptr || *clientId == '\0') return kTyxInvalidArgument;
  if (const int error = ScriptedError(Script(), "registerClient")) return error;
  ref->clientId = clientId;
  // The device id of this user's installation: made once and kept in the store.
  std::lock_guard<std::mutex> lock(gStoreMutex);
  Json::Value store = ReadStore();
  if (!store["deviceId"].isString()) {
    store["deviceId"] = "tyx-device-" + std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
    WriteStore(store);
  }
  ref->deviceId = store["deviceId"].asString();
  return kTyxSuccess;
}

TYX_EXPORT int Tyx_setProxyCredentialsInTyxLibSession(void* reference, const char* user, const char* password, int) {
  Json::Value line(Json::objectValue);
  line["user"] = standin::Text(user);
  line["password"] = password != nullptr && *password != '\0';
  Record("Tyx_setProxyCredentialsInTyxLibSession", line);
  if (reference == nullptr) return kTyxInvalidArgument;
  return ScriptedError(Script(), "setProxy");
}

TYX_EXPORT int Tyx_fetchDefaultUserInfoForClientId(void* reference, const char* clientId, char** userXml) {
  const Json::Value script = Script();
  Json::Value line(Json::objectValue);
  line["clientId"] = standin::Text(clientId);
  Record("Tyx_fetchDefaultUserInfoForClientId", line);
  if (reference == nullptr || clientId == nullptr || userXml == nullptr) return kTyxInvalidArgument;
  if (const int error = ScriptedError(script, "fetchDefaultUser")) return error;
  if (script["userXml"].isString()) {
    *userXml = Copy(script["userXml"].asString());
    return kTyxSuccess;
  }
  std::lock_guard<std::mutex> lock(gStoreMutex);
  const Json::Value store = ReadStore();
  const std::string user = store["clients"][clientId]["defaultUser"].asString();
  if (user.empty() || !store["users"][user]["deviceToken"].isString()) return kTyxNoDefaultUser;
  xmlDoc* doc = xmlNewDoc(BAD_CAST "1.0");
  xmlNode* root = xmlNewNode(nullptr, BAD_CAST "UserData");
  xmlDocSetRootElement(doc, root);
  xmlNewTextChild(root, nullptr, BAD_CAST "UserID", BAD_CAST user.c_str());
  xmlChar* text = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc, &text, &size, "UTF-8");
  *userXml = Copy(text != nullptr ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size)) : "");
  xmlFree(text);
  xmlFreeDoc(doc);
  return kTyxSuccess;
}

TYX_EXPORT int Tyx_releaseData(void*, int, char** data) {
  Record("Tyx_releaseData");
  if (data == nullptr) return kTyxInvalidArgument;
  std::free(*data);
  *data = nullptr;
  return ScriptedError(Script(), "releaseData");
}

TYX_EXPORT int Tyx_fetchAccessToken2(void* reference, const char* xmlArgs, Callback callback) {
  const Json::Value script = Script();
  Json::Value args;
  const bool valid = ReadArgs(xmlArgs, args);
  Json::Value line(Json::objectValue);
  for (const char* name : {"clientId", "scope", "userGUID"}) line[name] = args[name];
  line["clientSecret"] = !args["clientSecret"].asString().empty();
  Record("Tyx_fetchAccessToken2", line);
  auto* ref = static_cast<Reference*>(reference);
  if (ref == nullptr || callback == nullptr || !valid) return kTyxInvalidArgument;
  if (const int error = ScriptedError(script, "fetchAccessToken")) return error;
  if (script.get("noCallback", false).asBool()) return kTyxSuccess;
  const std::string client = args["clientId"].asString();
  const std::string user = args["userGUID"].asString();
  CallBackLater(ref, script, callback, [client, user](std::string& data) {
    std::lock_guard<std::mutex> lock(gStoreMutex);
    const Json::Value store = ReadStore();
    if (user.empty() || store["clients"][client]["defaultUser"].asString() != user ||
        !store["users"][user]["deviceToken"].isString()) {
      return static_cast<int>(kTyxNoDefaultUser);
    }
    data = Compact(TokenAnswer(user));
    return static_cast<int>(kTyxSuccess);
  });
  return kTyxSuccess;
}

TYX_EXPORT int Tyx_fetchIDPResponseForKey(void* reference, const char* xmlArgs, Callback callback) {
  const Json::Value script = Script();
  Json::Value args;
  const bool valid = ReadArgs(xmlArgs, args);
  Json::Value line(Json::objectValue);
  for (const char* name : {"clientId", "scope", "deviceId"}) line[name] = args[name];
  line["clientSecret"] = !args["clientSecret"].asString().empty();
  line["deviceToken"] = !args["deviceToken"].asString().empty();
  Record("Tyx_fetchIDPResponseForKey", line);
  auto* ref = static_cast<Reference*>(reference);
  if (ref == nullptr || callback == nullptr || !valid) return kTyxInvalidArgument;
  if (const int error = ScriptedError(script, "fetchIDPResponse")) return error;
  if (script.get("noCallback", false).asBool()) return kTyxSuccess;
  const std::string answer = script["storeAnswer"].asString();
  const bool scriptedAnswer = script["storeAnswer"].isString();
  CallBackLater(ref, script, callback, [args, answer, scriptedAnswer](std::string& data) {
    const std::string token = args["deviceToken"].asString();
    const std::string user = UserOfDeviceToken(token);
    if (user.empty()) return static_cast<int>(kTyxInvalidDeviceToken);
    std::lock_guard<std::mutex> lock(gStoreMutex);
    Json::Value store = ReadStore();
    store["users"][user]["deviceToken"] = token;
    store["users"][user]["deviceId"] = args["deviceId"].asString();
    store["clients"][args["clientId"].asString()]["defaultUser"] = user;
    if (!WriteStore(store)) return static_cast<int>(kTyxStoreFailed);
    data = scriptedAnswer ? answer : StoreAnswer(user);
    return static_cast<int>(kTyxSuccess);
  });
  return kTyxSuccess;
}

#ifndef TYXLIB_WITHOUT_DEVICE_ID
TYX_EXPORT int Tyx_getDeviceID(void* reference, const char** deviceId) {
  Record("Tyx_getDeviceID");
  auto* ref = static_cast<Reference*>(reference);
  if (ref == nullptr || deviceId == nullptr) return kTyxInvalidArgument;
  *deviceId = ref->deviceId.c_str();
  return kTyxSuccess;
}
#endif

TYX_EXPORT int Tyx_releaseRef(void** reference) {
  Record("Tyx_releaseRef");
  if (reference == nullptr || *reference == nullptr) return kTyxInvalidArgument;
  auto* ref = static_cast<Reference*>(*reference);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(ref->mutex);
    workers.swap(ref->workers);
  }
  // No callback runs after the reference is released.
  for (std::thread& worker : workers) worker.join();
  delete ref;
  *reference = nullptr;
  return ScriptedError(Script(), "releaseRef");
}
