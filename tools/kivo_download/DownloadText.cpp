#include "kivo_download/DownloadText.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "../common/ToolArguments.h"
#include "platform/LogRedaction.h"

namespace kivo_download {
namespace {

// The code points of `text` in `codePoints`; false when it is not well-formed UTF-8.
bool DecodeUtf8(std::string_view text, std::u32string& codePoints) {
  codePoints.clear();
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t length = kivo::platform::DecodeUtf8At(text, i, c);
    if (length == 0) return false;
    codePoints.push_back(c);
    i += length;
  }
  return true;
}

// Whether the error is a server that answered a request for a part of the file with the whole file:
// error -45 with the code 200, the answer's HTTP status. A connection error has a system or
// transfer code there, none of them 200.
bool RangeNotHonoured(const ErrorStruct& e) { return e.errorType == -45 && e.extendedErrorCode == 200; }

// Whether the error is the final name taken in FOLDER (not the partial file held by another
// download, which the engine reports with EBUSY).
bool NameTaken(const ErrorStruct& e) { return e.errorType == -100 && e.extendedErrorCode != EBUSY; }

// The engine's error type in words.
const char* ErrorTypeText(const ErrorStruct& e) {
  if (RangeNotHonoured(e)) return kivo_tools::kRangeNotHonouredText;
  switch (e.errorType) {
    case -4: return "file not found on the server";
    case -7: return "authentication failed";
    case -8: return "proxy authentication required";
    case -9: return "the download could not be set up";
    case -10: return "invalid input or preferences";
    case -15: return "the server does not serve parts of the file";
    case -20: return "access denied";
    case -30: return "disk full";
    case -40: return "server error";
    case -45: return "connection error or time-out";
    case -50: return "server unreachable";
    case -55: return "the file changed on the server";
    case -60: return "segment validation failed";
    case -70: return "file-system error";
    case -80: return "invalid or unavailable path";
    case -100: return "the file name is taken";
    default: return "download error";
  }
}

// What the engine's error says, in words: a name taken and a range not honoured as what happened,
// else the engine's own message, or when it gave none (HTTP answers come with their status alone)
// the code in words.
std::string Describe(const ErrorStruct& e, const RIRInputStruct& input) {
  const RIRPrefStruct& preferences = input.preferences;
  if (e.errorType == -30) return "no space left on " + input.targetFolder;
  // The transfer's own code 60: the server's certificate does not verify against the authorities.
  if (e.errorType == -40 && e.extendedErrorCode == 60) return kivo_tools::UntrustedServerText();
  if (NameTaken(e)) return TargetPath(input.targetFolder, input.targetFileName) + " is already in that folder and is kept";
  if (RangeNotHonoured(e))
    return "server answered 200 with the whole file to a request for a part of it";
  if (!e.message.empty()) return e.message;
  const uint64_t code = e.extendedErrorCode;
  const bool status = code >= 100 && code <= 599;
  const std::string answered = "server answered " + std::to_string(code);
  switch (e.errorType) {
    case -4:
      return status ? answered + " (the file is not there)" : "the file was not found on the server";
    case -7:
      return "server authentication failed" + (status ? " (" + answered + ")" : std::string());
    case -8:
      return "proxy authentication failed" + (status ? " (the proxy answered " + std::to_string(code) + ")" : std::string());
    case -40:
      if (code == 408 || code == 429 || code == 503 || code == 504) {
        if (preferences.noRetryOnSpecificHttpErrors)
          return answered + " (busy); retries on busy answers are switched off (--no-retry-on-busy)";
        if (e.action == ERROR_ACTION_FATAL) {
          // Only a single stream waits for a Retry-After, and stops only when the wait asked for is
          // too long; a download in segments stops at a 429 whatever the server asked.
          if (!preferences.singleStream) return answered + " (busy); a download in segments is not retried after it";
          const uint64_t most = preferences.maxRetryAfterSeconds ? preferences.maxRetryAfterSeconds : 60;
          return answered + " (busy) and asked to be retried after more than the " + std::to_string(most) +
                 " seconds allowed (--max-retry-after)";
        }
        return answered + " (busy) every time it was retried";
      }
      break;
    default:
      break;
  }
  return status ? answered : "no further detail";
}

// Whether a later run with the same folder resumes the failed download: only a download in segments
// that keeps its state file, stopped by something that may pass without the user (the network, the
// server, a full disk once there is room). A name taken, something planted at a working name (access
// denied), refused credentials, a path that cannot be or invalid input stop a later run the same way.
bool LaterRunResumes(const ErrorStruct& e, const RIRInputStruct& input) {
  if (!e.isResumable || !input.resumeEnabled || input.preferences.singleStream) return false;
  switch (e.errorType) {
    case -30:  // disk full
    case -40:  // server error
    case -45:  // connection error or time-out
    case -50:  // server unreachable
    case -60:  // segment validation failed
    case -70:  // file-system error
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string NameProblem(const std::string& name, NameSource source) {
  const bool option = source == NameSource::kOption;
  const std::string subject = option ? "--name" : "the address's last path segment";
  const std::string next = option ? "; it names a file in FOLDER" : "; name the file with --name=NAME";
  std::u32string codePoints;
  if (!DecodeUtf8(name, codePoints)) return subject + " is not valid UTF-8" + next;
  for (const char32_t c : codePoints) {
    // C0 and C1 controls alike: a terminal acts on both.
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) return subject + " holds a control character" + next;
  }
  for (const char32_t c : codePoints) {
    if (!kivo::platform::IsBidirectionalControl(c)) continue;
    char number[8];
    std::snprintf(number, sizeof number, "%04X", static_cast<unsigned>(c));
    return subject + " holds the Unicode bidirectional control U+" + number + next;
  }
  if (name == "." || name == "..") return subject + " " + name + " is not a file name" + next;
  if (name.find('/') != std::string::npos) return subject + " " + name + " is not a file name (it holds \"/\")" + next;
  if (!name.empty() && name[0] == '-')
    return subject + " " + name + " begins with \"-\", which other programs take for an option" +
           (option ? "" : next);
  return "";
}

std::string TargetPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path != "/") path += '/';
  return path + name;
}

ErrorStruct NameTakenError() {
  ErrorStruct e;
  e.errorType = RIR_ERROR_NAME_TAKEN;
  e.extendedErrorCode = 0;
  e.isResumable = false;
  e.action = ERROR_ACTION_FATAL;
  return e;
}

std::string FailureText(const ErrorStruct& error, const RIRInputStruct& input) {
  std::string text = "download failed: error " + std::to_string(error.errorType) + ", " + ErrorTypeText(error);
  // The code of a name taken is 0, and says nothing.
  if (!NameTaken(error)) text += " (code " + std::to_string(error.extendedErrorCode) + ")";
  text += ": " + Describe(error, input);
  if (LaterRunResumes(error, input)) text += "; a later run with the same folder resumes it";
  return text;
}

}  // namespace kivo_download
