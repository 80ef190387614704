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

#include "KivoUtils/CommandLineParser.h"
#include "KivoUtils/FileUtils.h"
#include "bootstrap/DictionaryText.h"
#include "platform/LogRedaction.h"

namespace silent_failure {

namespace {

// Largest dictionary file read; a bigger one counts as unreadable.
constexpr size_t kMaxDictionaryBytes = 8 * 1024 * 1024;
// Longest line written: a dictionary text is meant for one alert, not for pages.
constexpr size_t kMaxTextBytes = 2000;
constexpr const char* kGenericKey = "InitErrorGeneric";
constexpr const char* kFallbackLocale = "en_US";
constexpr const char* kEnglishLogLabel = "Installer log:";

// One part of the line: words as they stand, or a dictionary key with the values of its slots (read
// again for a new locale) and the words that stand when no dictionary holds it.
struct Part {
  std::string key;
  std::vector<std::string> values;
  std::string fallback;
  std::string shown;  // as the line gives it, in the chosen locale

  void clear() { *this = Part(); }
};

struct State {
  std::mutex mutex;
  bool silent = false;
  bool page = false;
  std::string logPath;
  std::string locale = kFallbackLocale;
  std::string folder;        // dictionary folder set by a test
  Part text;                 // the recorded error's words
  Part detail;               // the failed start-up check, after the words
  bool detailFirst = false;  // the detail leads the line, before the words
  Part cause;                // what caused it, when known
  bool causeFirst = false;   // the cause leads the line, before the words
  bool causeTaken = false;   // the cause went to an alert already
  bool pageFailed = false;   // a page run ended on a failure its person was shown
  std::string genericText;   // the dictionary's generic error text, read while the bundle is there
  std::string logLabel = kEnglishLogLabel;  // the words before the log's path
  std::string titledFormat;  // how a title and a message join ("{0}: {1}"); empty: that way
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

// Dictionary text without its markup: line breaks of the page become blanks, other markup goes,
// the five entities of the page are decoded.
std::string Unmarked(const std::string& text) {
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
    plain += text[i];
  }
  return plain;
}

// Text kept on one line of a terminal: control characters (a terminal's escapes) become blanks and
// runs of blanks one; cut to whole characters after kMaxTextBytes.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = ' ';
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

// Dictionary text (or words of the installer) for a terminal.
std::string ForTerminal(const std::string& text) { return OneLine(Unmarked(text)); }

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

// A dictionary text with its slots filled for the line: the text's markup goes, the values stay as
// they stand (they are no markup), and the whole stays on one line.
std::string Filled(const std::string& text, const std::vector<std::string>& values) {
  return OneLine(Fill(Unmarked(text), values));
}

// The words of an alert: "<title>: <message>" (joined as `titledFormat` says, "{0}" the title and
// "{1}" the message), the parameter in place of "{0}" or after the message.
std::string Compose(const std::string& title, std::string message, const std::string& param, bool appendParam,
                    const std::string& titledFormat) {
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
  if (shownTitle.empty()) return shownMessage;
  const std::string joined = titledFormat.empty() ? std::string() : Filled(titledFormat, {shownTitle, shownMessage});
  return joined.empty() ? shownTitle + ": " + shownMessage : joined;
}

// A part recorded by its key, in the words of the chosen dictionary; without one, its fallback, or
// the words read before (a temporary copy's dictionaries go before the run ends).
void Resolve(const State& state, Part& part) {
  if (part.key.empty()) {
    part.shown = part.fallback;
    return;
  }
  const std::string text = Message(DictionaryFolder(state.folder), state.locale, part.key);
  const std::string shown = text.empty() ? std::string() : Filled(text, part.values);
  if (!shown.empty()) {
    part.shown = shown;
  } else if (part.shown.empty()) {
    part.shown = part.fallback;
  }
}

Part KeyedPart(const State& state, const std::string& key, const std::vector<std::string>& values,
               const std::string& fallback) {
  Part part;
  part.key = key;
  part.values = values;
  part.fallback = OneLine(fallback);  // the installer's own words and values: no markup
  // Resolved now, while the installer's files are certainly there, and again for a later locale.
  Resolve(state, part);
  return part;
}

// Words as they stand, for a terminal.
Part PlainPart(const std::string& words) {
  Part part;
  part.fallback = part.shown = ForTerminal(words);
  return part;
}

// Records a part by its key in `into`; false (and nothing recorded) when it has no words at all.
bool RecordKeyed(State& state, Part& into, const std::string& key, const std::vector<std::string>& values,
                 const std::string& fallback) {
  Part part = KeyedPart(state, key, values, fallback);
  if (part.shown.empty()) return false;
  into = std::move(part);
  return true;
}

// Everything the line takes from the dictionaries, read again for the chosen locale.
void RefreshGenericText(State& state) {
  const std::string folder = DictionaryFolder(state.folder);
  // Words read before stay when no dictionary can be read now.
  const std::string generic = ForTerminal(Message(folder, state.locale, kGenericKey));
  if (!generic.empty()) state.genericText = generic;
  const std::string label = ForTerminal(Message(folder, state.locale, kLogLabelKey));
  if (!label.empty()) state.logLabel = label;
  const std::string titled = Message(folder, state.locale, kTitledWordsKey);
  if (!titled.empty()) state.titledFormat = titled;
  for (Part* part : {&state.text, &state.detail, &state.cause}) Resolve(state, *part);
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done == bytes.size();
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
  Part part = PlainPart(text);
  if (part.shown.empty()) return;
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.text = std::move(part);
  state.detail.clear();
  state.detailFirst = false;
}

void recordTextKey(const std::string& key, const std::vector<std::string>& values, const std::string& fallback) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!RecordKeyed(state, state.text, key, values, fallback)) return;
  state.detail.clear();
  state.detailFirst = false;
}

void recordDetail(const std::string& detail) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.detail = PlainPart(detail);
  state.detailFirst = false;
}

void recordDetailFirst(const std::string& detail) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.detail = PlainPart(detail);
  state.detailFirst = !state.detail.shown.empty();
}

void recordDetailKey(const std::string& key, const std::vector<std::string>& values, const std::string& fallback,
                     bool leads) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.detail = KeyedPart(state, key, values, fallback);
  state.detailFirst = leads && !state.detail.shown.empty();
}

void recordKeys(const std::string& titleKey, const std::string& messageKey, const std::string& param,
                bool appendParam) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  const std::string folder = DictionaryFolder(state.folder);
  // Resolved now, while the installer's files are certainly there.
  const std::string title = titleKey.empty() ? std::string() : Message(folder, state.locale, titleKey);
  const std::string words = Compose(title, Message(folder, state.locale, messageKey), param, appendParam,
                                    Message(folder, state.locale, kTitledWordsKey));
  // A key the dictionary lacks still replaces an earlier error: the generic text stands for it.
  state.text.clear();
  state.text.fallback = state.text.shown = words;
  state.detail.clear();
  state.detailFirst = false;
}

void recordCause(const std::string& text) {
  Part part = PlainPart(text);
  if (part.shown.empty()) return;
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.cause = std::move(part);
  state.causeFirst = false;
  state.causeTaken = false;
}

void recordCauseKey(const std::string& key, const std::vector<std::string>& values, const std::string& fallback,
                    bool leads) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!RecordKeyed(state, state.cause, key, values, fallback)) return;
  state.causeFirst = leads;
  state.causeTaken = false;
}

bool takeCause(std::string& words, bool& leads) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.causeTaken || state.cause.shown.empty()) return false;
  state.causeTaken = true;
  words = state.cause.shown;
  leads = state.causeFirst;
  return true;
}

void setPageRunFailed() {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.pageFailed = true;
}

std::string words(const std::string& key, const std::vector<std::string>& values, const std::string& fallback) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return KeyedPart(state, key, values, fallback).shown;
}

void reset() {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.silent = false;
  state.page = false;
  state.cause.clear();
  state.causeFirst = false;
  state.causeTaken = false;
  state.pageFailed = false;
  state.detailFirst = false;
  state.logPath.clear();
  state.locale = kFallbackLocale;
  state.folder.clear();
  state.text.clear();
  state.detail.clear();
  state.genericText.clear();
  state.logLabel = kEnglishLogLabel;
  state.titledFormat.clear();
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
  if ((exitCode == 0 && !(state.page && state.pageFailed)) || (!state.silent && !state.page)) return "";
  const auto sentence = [](std::string words) {
    if (words.back() != '.' && words.back() != '!' && words.back() != '?') words += '.';
    return words;
  };
  std::string text = !state.text.shown.empty() ? state.text.shown
                     : !state.genericText.empty() ? state.genericText
                                                  : "The installer ended with error " + std::to_string(exitCode);
  text = sentence(text);
  if (!state.detail.shown.empty()) {
    text = state.detailFirst ? sentence(state.detail.shown) + " " + text : text + " " + sentence(state.detail.shown);
  }
  if (!state.cause.shown.empty()) {
    text = state.causeFirst ? sentence(state.cause.shown) + " " + text : text + " " + sentence(state.cause.shown);
  }
  if (!state.logPath.empty()) text += " " + state.logLabel + " " + state.logPath;
  return text;
}

bool writeLine(int fd, int32_t exitCode) {
  const std::string line = lineFor(exitCode);
  if (line.empty() || gWritten.exchange(true)) return false;
  return WriteAll(fd, line + '\n');
}

std::string shownOption(const std::string& name, const std::string& value) {
  std::string option = "--" + name;
  if (KivoUtils::CommandLineParser::ValueMayBeShown(name)) option += "=" + value;
  return kivo::platform::EscapeControlCharacters(kivo::platform::RedactSecrets(option), true);
}

std::string ignoredOptionLine(const std::string& name, const std::string& value) {
  const std::string option = shownOption(name, value);
  return words(kIgnoredOptionKey, {option}, "ignored option: " + option);
}

std::string ignoredArgumentLine(int32_t position) {
  const std::string number = std::to_string(position);
  return words(kIgnoredArgumentKey, {number}, "argument " + number + " was ignored");
}

bool writeText(int fd, const std::string& text) { return WriteAll(fd, text + '\n'); }

}  // namespace silent_failure
