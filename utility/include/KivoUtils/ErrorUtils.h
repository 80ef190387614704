#pragma once
// ErrorUtils: chained component error texts, newest first ("A:3,B:7").
#include <cstdint>
#include <string>

namespace KivoUtils {

class ErrorUtils {
 public:
  // errorText becomes component + ":" + decimal code, followed by "," and the previous errorText
  // when that was not empty.
  static void AddComponentError(const std::string& component, int32_t code, std::string& errorText);
};

}  // namespace KivoUtils
