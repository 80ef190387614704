#include "bootstrap/SilentFailureLine.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "bootstrap/DictionaryText.h"

namespace silent_failure {

namespace {

// Largest dictionary file read; a bigger one counts as unreadable.
constexpr size_t kMaxDictionaryBytes = 8 * 1024 * 1024;
// Longest line written: a dictionary text is meant for one alert, not for pages.
constexpr size_t kMaxTextBytes = 2000;
constexpr const char* kGenericKey = "InitErrorGeneric";
constexpr const char* kFallbackLocale = "en_US";

struct State {
  std::mutex mutex;
  bool silent = false;
  bool page = false;
  std::string logPath;
  std::string locale = kFallbackLocale;
  std::string folder;       // dictionary folder set by a test
  std::string text;         // the recorded error's words
  std::string detail;       // the failed start-up check, after the words
  bool detailFirst = false;  // the detail leads the line, before the words
  std::string cause;        // what caused it, when known
  std::string causeKey;     // the dictionary key of the cause, when it has one (read again for a new locale)
  std::vector<std::string> causeValues;
  std::string causeFallback;  // the cause's words when no dictionary holds the key
  std::string genericText;  // the dictionary's generic error text, read while the bundle is there
};

State& TheState() {
  static State* state = new State();  // records may arrive from any thread until the process ends
  return *state;
}

std::atomic<bool> gWritten{false};
std::atomic<int> gCallerStderr{-1};

bool PlainLocale(const std::string& locale) {
  if (locale.empty() || locale.size() > 32) return false;
  for (char c : locale) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string DictionaryFolder(const std::string& configured) {
  if (!configured.empty()) return configured;
  std::string bundle;
  if (!KivoUtils::FileUtils::GetDirectoryPath(19, bundle) || bundle.empty()) return "";
  return bundle + "/Contents/Resources/Dictionary";
}

// A regular file's bytes, read without following a link and up to the limit; empty otherwise.
std::string ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxDictionaryBytes) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  return bytes;
}

std::string MessageIn(const std::string& folder, const std::string& locale, const std::string& key) {
  if (folder.empty() || key.empty() || !PlainLocale(locale)) return "";
  // Read as the page's mediator reads it: the shipped dictionaries are UTF-8 or UTF-16.
  const std::string text = kivo::DictionaryText(ReadSmallFile(folder + "/" + locale + ".json"));
  if (text.empty()) return "";
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) return "";
  } catch (const std::exception&) {
    return "";
  }
  const Json::Value& entry = root[key];
  if (!entry.isObject() || !entry["message"].isString()) return "";
  return entry["message"].asString();
}

std::string Message(const std::string& folder, const std::string& locale, const std::string& key) {
  std::string text = MessageIn(folder, locale, key);
  if (text.empty() && locale != kFallbackLocale) text = MessageIn(folder, kFallbackLocale, key);
  return text;
}

// Dictionary text for a terminal: line breaks of the page become blanks, other markup goes, the
// five entities of the page are decoded, control characters (a terminal's escapes) become blanks
// and runs of blanks one.
std::string ForTerminal(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      const size_t end = text.find('>', i);
      if (end != std::string::npos) {
        plain += ' ';
        i = end;
        continue;
      }
    }
    if (text[i] == '&') {
      static const struct {
        const char* entity;
        char c;
      } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
      bool decoded = false;
      for (const auto& e : kEntities) {
        const std::string entity = e.entity;
        if (text.compare(i, entity.size(), entity) == 0) {
          plain += e.c;
          i += entity.size() - 1;
          decoded = true;
          break;
        }
      }
      if (decoded) continue;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    plain += (b < 0x20 || b == 0x7f) ? ' ' : text[i];
  }
  std::string out;
  for (char c : plain) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() > kMaxTextBytes) {
    size_t cut = kMaxTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    out = out.substr(0, cut) + "...";
  }
  return out;
}

// Whether text[at] starts a value slot "{n}" (one digit), as the page's script reads them.
bool IsSlotAt(const std::string& text, size_t at) {
  return at + 2 < text.size() && text[at] == '{' && text[at + 1] >= '0' && text[at + 1] <= '9' &&
         text[at + 2] == '}';
}

// Fills the slots of a dictionary text as the page does: a part in brackets (no bracket inside)
// that names a slot is kept without its brackets when every slot it names has a value, and goes
// otherwise; a bracketed part that names none stays as it is. Then every "{n}" gets the n-th value,
// or nothing when there is none.
std::string Fill(const std::string& text, const std::vector<std::string>& values) {
  const auto value = [&](char digit) {
    const size_t n = static_cast<size_t>(digit - '0');
    return n < values.size() ? values[n] : std::string();
  };
  std::string kept;
  for (size_t i = 0; i < text.size();) {
    const size_t close = text[i] == '[' ? text.find_first_of("[]", i + 1) : std::string::npos;
    if (close == std::string::npos || text[close] != ']') {
      // No bracketed part starts here: the character stays (an inner '[' may start one).
      kept += text[i++];
      continue;
    }
    const std::string inner = text.substr(i + 1, close - i - 1);
    bool names = false, filled = true;
    for (size_t at = 0; at < inner.size(); ++at) {
      if (!IsSlotAt(inner, at)) continue;
      names = true;
      if (value(inner[at + 1]).empty()) filled = false;
    }
    kept += !names ? text.substr(i, close - i + 1) : filled ? inner : std::string();
    i = close + 1;
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!IsSlotAt(kept, i)) {
      out += kept[i];
      continue;
    }
    out += value(kept[i + 1]);
    i += 2;
  }
  return out;
}

// The words of an alert: "<title>: <message>", the parameter in place of "{0}" or after the message.
std::string Compose(const std::string& title, std::string message, const std::string& param, bool appendParam) {
  if (message.empty()) return "";
  if (message.find("{0}") != std::string::npos) {
    message = Fill(message, {param});
  } else {
    message = Fill(message, {});
    if (appendParam && !param.empty()) message += " " + param;
  }
  const std::string shownTitle = ForTerminal(title);
  const std::string shownMessage = ForTerminal(message);
  if (shownMessage.empty()) return "";
  return shownTitle.empty() ? shownMessage : shownTitle + ": " + shownMessage;
}

// The cause recorded by its key, in the words of the chosen dictionary (its fallback without one).
void RefreshCause(State& state) {
  if (state.causeKey.empty()) return;
  std::string words = Message(DictionaryFolder(state.folder), state.locale, state.causeKey);
  words = words.empty() ? state.causeFallback : ForTerminal(Fill(words, state.causeValues));
  if (!words.empty()) state.cause = words;
}

void RefreshGenericText(State& state) {
  state.genericText = ForTerminal(Message(DictionaryFolder(state.folder), state.locale, kGenericKey));
  RefreshCause(state);
}

}  // namespace

void setSilentRun(bool silent) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.silent = silent;
  // Read now: a copy of the installer run from a temporary folder removes itself before it ends.
  if (silent) RefreshGenericText(state);
}

bool isSilentRun() {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.silent;
}

void setPageRun(bool page) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.page = page;
  if (page) RefreshGenericText(state);
}

void setInstallerLogPath(const std::string& path) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.logPath = path;
}

void setCallerStandardError(int fd) { gCallerStderr.store(fd); }

int callerStandardError() { return gCallerStderr.load(); }

void setLocale(const std::string& locale) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.locale = PlainLocale(locale) ? locale : kFallbackLocale;
  if (state.silent || state.page) RefreshGenericText(state);
}

void setDictionaryFolder(const std::string& folder) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.folder = folder;
  if (state.silent || state.page) RefreshGenericText(state);
}

void recordText(const std::string& text) {
  const std::string shown = ForTerminal(text);
  if (shown.empty()) return;
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.text = shown;
  state.detail.clear();
  state.detailFirst = false;
}

void recordDetail(const std::string& detail) {
  const std::string shown = ForTerminal(detail);
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.detail = shown;
  state.detailFirst = false;
}

void recordDetailFirst(const std::string& detail) {
  const std::string shown = ForTerminal(detail);
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.detail = shown;
  state.detailFirst = !shown.empty();
}

void recordKeys(const std::string& titleKey, const std::string& messageKey, const std::string& param,
                bool appendParam) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  const std::string folder = DictionaryFolder(state.folder);
  // Resolved now, while the installer's files are certainly there.
  const std::string title = titleKey.empty() ? std::string() : Message(folder, state.locale, titleKey);
  const std::string words = Compose(title, Message(folder, state.locale, messageKey), param, appendParam);
  // A key the dictionary lacks still replaces an earlier error: the generic text stands for it.
  state.text = words;
  state.detail.clear();
  state.detailFirst = false;
}

void recordCause(const std::string& text) {
  const std::string shown = ForTerminal(text);
  if (shown.empty()) return;
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.cause = shown;
  state.causeKey.clear();
  state.causeValues.clear();
  state.causeFallback.clear();
}

void recordCauseKey(const std::string& key, const std::vector<std::string>& values, const std::string& fallback) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.causeKey = key;
  state.causeValues = values;
  state.causeFallback = ForTerminal(fallback);
  state.cause = state.causeFallback;
  // Resolved now, while the installer's files are certainly there, and again for a later locale.
  RefreshCause(state);
}

void reset() {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.silent = false;
  state.page = false;
  state.cause.clear();
  state.causeKey.clear();
  state.causeValues.clear();
  state.causeFallback.clear();
  state.detailFirst = false;
  state.logPath.clear();
  state.locale = kFallbackLocale;
  state.folder.clear();
  state.text.clear();
  state.detail.clear();
  state.genericText.clear();
  gWritten.store(false);
}

std::string dictionaryMessage(const std::string& key) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return Message(DictionaryFolder(state.folder), state.locale, key);
}

std::string lineFor(int32_t exitCode) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (exitCode == 0 || (!state.silent && !state.page)) return "";
  const auto endSentence = [](std::string& sentence) {
    if (sentence.back() != '.' && sentence.back() != '!' && sentence.back() != '?') sentence += '.';
  };
  std::string text = !state.text.empty()          ? state.text
                     : !state.genericText.empty() ? state.genericText
                                                  : "The installer ended with error " + std::to_string(exitCode);
  endSentence(text);
  if (!state.detail.empty()) {
    std::string detail = state.detail;
    endSentence(detail);
    text = state.detailFirst ? detail + " " + text : text + " " + detail;
  }
  if (!state.cause.empty()) {
    std::string cause = state.cause;
    endSentence(cause);
    text += " " + cause;
  }
  if (!state.logPath.empty()) text += " Installer log: " + state.logPath;
  return text;
}

bool writeLine(int fd, int32_t exitCode) {
  std::string line = lineFor(exitCode);
  if (line.empty() || gWritten.exchange(true)) return false;
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done == line.size();
}

}  // namespace silent_failure
