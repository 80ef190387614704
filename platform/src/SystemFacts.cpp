/*
 * Collects facts about the running machine (processor, machine name, locale, mounted volumes) from
 * text supplied by the kernel and the process environment. Each getter first takes a copy of the
 * process-wide override and, where that supplies the input, uses it instead of the live source.
 * The parsers receive their text as an argument and touch no shared state, so tests and live calls
 * run the same code. Input that cannot be read or understood leaves a field unset or drops the
 * line or entry concerned; no error is reported.
 */
#include "platform/SystemFacts.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

// POSIX leaves this declaration to the program. It has to stay at global scope: inside the
// namespace it would name a different variable.
extern char** environ;

namespace kivo::platform {
namespace {

// Guards gOverride, which is reached through the setter and getter at the end. Both copy under the
// lock, so callers work on a snapshot of their own.
std::mutex gOverrideMutex;
SystemFactsOverride gOverride;

// These four compare plain ASCII ranges, so unlike std::isalpha and its kin they do not depend on
// the C locale and accept negative char values.
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Returns a view into the caller's text, which must outlive it. A carriage return is dropped at
// the end only, where a CRLF line leaves one.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads a whole (small, virtual) file; nothing when it cannot be opened.
std::optional<std::string> ReadTextFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Streams to the end instead of asking for a size, because files under /proc report a size of
  // zero. An empty file yields an empty string, not nullopt.
  text << in.rdbuf();
  return text.str();
}

// Splits text into lines without their line feeds.
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into `text`. "a\n\nb\n" gives "a", "" and "b": inner empty lines are kept, but
  // a final line feed adds no empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Accepts plain digits only, so "-1" and "+1" are refused. At most 18 digits are taken, and the
// largest such number, just under 10^18, fits int64_t without an overflow check in the loop.
std::optional<int64_t> ParseInteger(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : s) {
    if (!IsAsciiDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<double> ParseDecimal(std::string_view s) {
  // strtod needs a terminated string, which a view does not promise.
  std::string text(s);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  // The whole text must be consumed, so "12abc" fails. Writing !(value >= 0) instead of value < 0
  // also refuses NaN, for which every comparison is false.
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || !(value >= 0)) return std::nullopt;
  return value;
}

// Decodes the octal escapes ("\040") that the kernel writes for blanks, tabs, line feeds and
// backslashes in mount fields. A backslash not followed by three octal digits stays as it is.
std::string DecodeMountField(std::string_view field) {
  auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // More than three characters must remain counting the backslash, so the three digit reads stay
    // inside the field.
    if (field[i] == '\\' && field.size() - i > 3 && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
        isOctal(field[i + 3])) {
      // "\040" gives 0*64 + 4*8 + 0 = 32, a blank. Three octal digits can reach 511; anything
      // above 255 does not fit a byte and is copied as text.
      int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 0xFF) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Runs of blanks and tabs count as one separator, so no field is empty; blanks at the end of the
// line leave start equal to i and add nothing.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// A variable set to an empty value counts as unset, so the callers move on to their next choice.
std::optional<std::string> GetEnv(const Environment& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

Environment ProcessEnvironment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splits at the first "=", so a value may contain further ones: "A=b=c" gives "A" and "b=c".
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// Normalised pieces: language in lower case, region in upper case. Script and region are empty
// when the name gives none.
struct PosixLocaleParts {
  std::string language;
  std::string script;
  std::string region;
};

// Takes the name apart from its end: "sr_RS.UTF-8@latin" loses "@latin", then ".UTF-8", and leaves
// language "sr", region "RS" and script "Latn". Other modifiers, such as "@euro", are ignored.
std::optional<PosixLocaleParts> SplitPosixLocale(std::string_view name) {
  std::string_view modifier;
  if (size_t at = name.find('@'); at != std::string_view::npos) {
    modifier = name.substr(at + 1);
    name = name.substr(0, at);
  }
  if (size_t dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  // Tested after the codeset is cut off, so "C.UTF-8" is refused like "C": neither names a
  // language.
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;

  std::string_view language = name, region;
  if (size_t sep = name.find_first_of("_-"); sep != std::string_view::npos) {
    language = name.substr(0, sep);
    region = name.substr(sep + 1);
  }
  if (language.size() < 2 || language.size() > 8) return std::nullopt;
  PosixLocaleParts parts;
  for (char c : language) {
    if (!IsAsciiAlpha(c)) return std::nullopt;
    parts.language.push_back(AsciiLower(c));
  }
  if (language.size() != name.size() && region.empty()) return std::nullopt;  // "en_"
  // A second separator is neither letter nor digit, so a name such as "zh_Hant_TW" is refused as a
  // whole.
  for (char c : region) {
    if (!IsAsciiAlpha(c) && !IsAsciiDigit(c)) return std::nullopt;
    parts.region.push_back(AsciiUpper(c));
  }
  if (modifier == "latin") parts.script = "Latn";
  if (modifier == "cyrillic") parts.script = "Cyrl";
  return parts;
}

}  // namespace

// ---- Processor ----

CpuFacts ParseCpuInfo(std::string_view cpuInfoText) {
  CpuFacts facts;
  // Name keys, best first.
  static const char* const kNameKeys[] = {"model name", "Hardware", "cpu model", "uarch"};
  // The initial rank means no name yet. The loop below tries better ranks only, so a better key
  // replaces a worse one and the first value of the same key stays.
  size_t bestNameRank = std::size(kNameKeys);
  // Pairs of physical id and core id. Hardware threads of one core repeat its pair, so 8
  // "processor" blocks on 4 cores leave 4 entries; the physical id keeps equal core ids on two
  // sockets apart.
  std::set<std::pair<std::string, std::string>> cores;
  std::string physicalId;
  bool haveCoreId = false;
  std::optional<int64_t> cpuCores;
  int64_t processors = 0;

  for (std::string_view line : Lines(cpuInfoText)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    if (key == "processor") {
      ++processors;
      // Starts a new block, which must not inherit the socket of the previous one. "physical id"
      // therefore has to come before "core id" within a block.
      physicalId.clear();
    } else if (key == "physical id") {
      physicalId = std::string(value);
    } else if (key == "core id") {
      cores.emplace(physicalId, std::string(value));
      haveCoreId = true;
    } else if (key == "cpu cores") {
      if (!cpuCores) cpuCores = ParseInteger(value);
    } else if (key == "cpu MHz") {
      if (!facts.frequencyHz) {
        if (auto mhz = ParseDecimal(value)) facts.frequencyHz = *mhz * 1e6;
      }
    } else {
      for (size_t rank = 0; rank < bestNameRank; ++rank) {
        if (key == kNameKeys[rank] && !value.empty()) {
          facts.name = std::string(value.substr(0, kMaxCpuNameLength));
          bestNameRank = rank;
          break;
        }
      }
    }
  }
  // Distinct cores are the best count. Without core ids the first readable "cpu cores" value is
  // used, and the number of logical processors comes last. A count of zero leaves coreCount unset.
  int64_t count = 0;
  if (haveCoreId) {
    count = static_cast<int64_t>(cores.size());
  } else if (cpuCores) {
    count = *cpuCores;
  } else {
    count = processors;
  }
  if (count > 0 && count <= INT32_MAX) facts.coreCount = static_cast<int32_t>(count);
  return facts;
}

CpuFacts GetCpuFacts() {
  auto override = GetSystemFactsOverride();
  // An override that is present but empty is still used; the live file is then not read.
  if (override.cpuInfoText) return ParseCpuInfo(*override.cpuInfoText);
  auto text = ReadTextFile("/proc/cpuinfo");
  return text ? ParseCpuInfo(*text) : CpuFacts{};
}

std::optional<std::string> GetMachineName() {
  auto override = GetSystemFactsOverride();
  if (override.machineName) return *override.machineName;
  struct utsname name {};
  if (uname(&name) != 0) return std::nullopt;
  return std::string(name.machine);
}

// ---- Locale and preferred languages ----

std::optional<std::string> PosixLocaleToLanguageTag(std::string_view posixName) {
  auto parts = SplitPosixLocale(posixName);
  if (!parts) return std::nullopt;
  // The order is language, script, region, joined by "-": "sr_RS@latin" becomes "sr-Latn-RS".
  std::string tag = parts->language;
  if (!parts->script.empty()) tag += "-" + parts->script;
  if (!parts->region.empty()) tag += "-" + parts->region;
  return tag;
}

LocaleFacts LocaleFactsFromEnvironment(const Environment& environment) {
  LocaleFacts facts;
  std::optional<std::string> localeName;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // The assignment is intended: the first non-empty variable decides, even if it cannot be
    // parsed. LC_ALL=C with LANG=de_DE leaves the locale unset.
    if ((localeName = GetEnv(environment, name))) break;
  }
  std::optional<std::string> localeTag;
  if (localeName) {
    if (auto parts = SplitPosixLocale(*localeName)) {
      // The locale keeps "_" and carries no script; the script survives in the language tag alone.
      facts.locale = parts->language + (parts->region.empty() ? "" : "_" + parts->region);
      localeTag = PosixLocaleToLanguageTag(*localeName);
    }
  }
  // A colon-separated list, best first: "de:en_US" gives "de" and "en-US". Empty or unusable
  // entries are skipped, and if none remains the locale's own tag is used.
  if (auto languages = GetEnv(environment, "LANGUAGE")) {
    std::string_view rest = *languages;
    while (true) {
      size_t colon = rest.find(':');
      if (auto tag = PosixLocaleToLanguageTag(rest.substr(0, colon))) {
        facts.preferredLanguages.push_back(*tag);
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (facts.preferredLanguages.empty() && localeTag) facts.preferredLanguages.push_back(*localeTag);
  return facts;
}

LocaleFacts GetLocaleFacts() {
  auto override = GetSystemFactsOverride();
  // Replaces the environment as a whole; real variables are not mixed in.
  if (override.environment) return LocaleFactsFromEnvironment(*override.environment);
  return LocaleFactsFromEnvironment(ProcessEnvironment());
}

// ---- Mounted volumes ----

std::vector<MountedVolume> ParseMountInfo(std::string_view mountInfoText) {
  std::vector<MountedVolume> volumes;
  for (std::string_view line : Lines(mountInfoText)) {
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    auto fields = SplitFields(line);
    // The separator "-" follows at least six fields and is followed by type and source at least.
    if (fields.size() < 9) continue;
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // Type and source must follow the separator; the super-options after them may be absent.
    if (dash + 2 >= fields.size()) continue;
    MountedVolume v;
    auto id = ParseInteger(fields[0]);
    auto parent = ParseInteger(fields[1]);
    size_t colon = fields[2].find(':');
    if (!id || !parent || colon == std::string_view::npos) continue;
    auto major = ParseInteger(fields[2].substr(0, colon));
    auto minor = ParseInteger(fields[2].substr(colon + 1));
    // Checked before the casts below, which would otherwise cut larger numbers silently.
    if (!major || !minor || *major > UINT32_MAX || *minor > UINT32_MAX) continue;
    v.mountId = *id;
    v.parentId = *parent;
    v.deviceMajor = static_cast<uint32_t>(*major);
    v.deviceMinor = static_cast<uint32_t>(*minor);
    // Decoding comes after the split, so a blank escaped in a path cannot break its field in two.
    v.root = DecodeMountField(fields[3]);
    v.mountPoint = DecodeMountField(fields[4]);
    v.mountOptions = std::string(fields[5]);
    v.fileSystemType = DecodeMountField(fields[dash + 1]);
    v.source = DecodeMountField(fields[dash + 2]);
    if (dash + 3 < fields.size()) v.superOptions = DecodeMountField(fields[dash + 3]);
    if (v.mountPoint.empty() || v.mountPoint.front() != '/') continue;
    volumes.push_back(std::move(v));
  }
  return volumes;
}

std::vector<MountedVolume> GetMountedVolumes() {
  auto override = GetSystemFactsOverride();
  if (override.mountInfoText) return ParseMountInfo(*override.mountInfoText);
  auto text = ReadTextFile("/proc/self/mountinfo");
  return text ? ParseMountInfo(*text) : std::vector<MountedVolume>{};
}

// Picks the deepest mount point that is a prefix of the path, by text alone: links and ".." are
// not resolved. The result points into `volumes` and is valid only as long as that vector is
// unchanged.
const MountedVolume* FindVolumeContaining(const std::vector<MountedVolume>& volumes,
                                          std::string_view absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/') return nullptr;
  const MountedVolume* best = nullptr;
  size_t bestLength = 0;
  for (const auto& v : volumes) {
    std::string_view mount = v.mountPoint;
    while (mount.size() > 1 && mount.back() == '/') mount.remove_suffix(1);
    bool holds = false;
    // The root needs its own case: for "/usr" the boundary test below would look at "u" instead of
    // a slash.
    if (mount == "/") {
      holds = true;
    } else if (absolutePath.substr(0, mount.size()) == mount) {
      // The prefix must end at a name boundary: "/mnt/a" holds "/mnt/a/x" but not "/mnt/ab".
      holds = absolutePath.size() == mount.size() || absolutePath[mount.size()] == '/';
    }
    // With >= the later of two mounts on the same point wins.
    if (holds && (best == nullptr || mount.size() >= bestLength)) {
      best = &v;
      bestLength = mount.size();
    }
  }
  return best;
}

// ---- Test overrides ----

void SetSystemFactsOverride(const SystemFactsOverride& override) {
  // Replaces the whole override; fields left unset in the new one go back to the live source.
  std::lock_guard<std::mutex> lock(gOverrideMutex);
  gOverride = override;
}

SystemFactsOverride GetSystemFactsOverride() {
  std::lock_guard<std::mutex> lock(gOverrideMutex);
  return gOverride;
}

}  // namespace kivo::platform
