#include "package_manager/AssetBase.h"

namespace zubro::PackageDownloadManager {

// No asset kind is known yet: every asset element is rejected, and a manifest's parsing fails.
AssetBase* AssetFactory::create(const std::string&, const std::string&) { return nullptr; }

}  // namespace zubro::PackageDownloadManager
