#include "platform/JsonText.h"

#include <json/reader.h>

#include <exception>
#include <memory>

namespace kivo::platform {

bool ParseJsonText(std::string_view text, Json::Value& root, std::string* errors) noexcept {
  try {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* begin = text.empty() ? "" : text.data();
    if (reader->parse(begin, begin + text.size(), &root, errors)) return true;
  } catch (const std::exception& e) {
    try {
      if (errors != nullptr) *errors = e.what();
    } catch (...) {
    }
  }
  root = Json::Value();
  return false;
}

}  // namespace kivo::platform
