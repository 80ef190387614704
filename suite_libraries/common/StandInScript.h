// Test scripts and call records of the stand-in suite libraries. A script is a JSON object given in
// an environment variable, either as the text itself or as the path of a file that holds it; a
// record file named by another environment variable gets one JSON line per call.
#pragma once

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {
namespace standin {

// The script in `variable`; an empty object when it is unset, unreadable or not a JSON object.
inline Json::Value LoadScript(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return Json::Value(Json::objectValue);
  std::string text = value;
  if (text.find('{') != 0) {
    std::ifstream in(text, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Json::Value script;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream stream(text);
  if (!Json::parseFromStream(builder, stream, &script, &errors) || !script.isObject()) {
    return Json::Value(Json::objectValue);
  }
  return script;
}

// A C string as a JSON value; null for a null pointer.
inline Json::Value Text(const char* text) { return text ? Json::Value(text) : Json::Value(Json::nullValue); }

// Appends `line` as one JSON line to the file named by `variable`, if set. The file is never
// reached through a link and is written only when it is a regular file this process owns.
inline void AppendRecord(const char* variable, const Json::Value& line) {
  const char* path = std::getenv(variable);
  if (path == nullptr || *path == '\0') return;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string text = Json::writeString(builder, line) + "\n";
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
  }
  ::close(fd);
}

}  // namespace standin
}  // namespace
