#pragma once
// Gzip decompression with an explicit output limit; StringUtils::GunzipString uses
// StringUtils::kMaxGunzipOutputBytes. Kept apart so the limit can be exercised with small data.
#include <cstddef>
#include <string>

namespace KivoUtils {

// As StringUtils::GunzipString, with `maxOutputBytes` as the largest output allowed. When it gives
// false, *overLimit (if given) tells whether the output passed the limit rather than the data being
// damaged.
bool GunzipWithLimit(const std::string& in, std::string& out, size_t maxOutputBytes, bool* overLimit = nullptr);

}  // namespace KivoUtils
