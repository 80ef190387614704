#pragma once
// Helpers of the StringUtils sources that other parts of the utility library use as well. Not part
// of the public interface.
#include <string>

namespace KivoUtils {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const std::string& text);

}  // namespace KivoUtils
