#pragma once
// Gzip decompression with an explicit output limit; StringUtils::GunzipString uses
// StringUtils::kMaxGunzipOutputBytes. Kept apart so the limit can be exercised with small data.
#include <cstddef>
#include <string>

namespace KivoUtils {

// As StringUtils::GunzipString, with `maxOutputBytes` as the largest output allowed.
bool GunzipWithLimit(const std::string& in, std::string& out, size_t maxOutputBytes);

}  // namespace KivoUtils
