#pragma once
// Suite install utilities shared by the bootstrapper, the product metadata and the workflow engine:
// folder tokens of a property bag, product folders of a driver document made absolute beside the
// driver file, a prefix test over a list, and the key that verifies the bundle's signed files.
#include <string>
#include <vector>

class FWProperty;

namespace FW {

// Folder tokens that the folder lookup does not know always receive FWProperty::kErrorMarker.
// True (and nothing changed) when the bag already has the token; otherwise the token is set to its
// folder, or to the error marker when there is none, and the lookup's success is returned.
bool resolveFolderToken(FWProperty& bag, const std::string& token);
// The standard folder tokens, in their fixed order. Always true.
bool addStandardFolderTokens(FWProperty& bag);
// "installLanguage" defaults to "en_US" when empty; then the standard tokens and "ZubroCommon",
// "ZubroProgramFiles", "_KivoHome". Always true; `unused` is not read.
bool initializeFolderTokens(FWProperty& bag, bool unused = false);

// `path` becomes the folder of `baseFilePath` (made absolute where it exists) joined with `path`,
// normalised.
void resolvePathBesideFile(const std::string& baseFilePath, std::string& path);
// Makes the EsdDirectory of the product and of each dependency absolute beside the driver file
// where nothing exists at the written path (or always with `force`), and writes the document back
// pretty-printed. A relative folder that would lead out of the driver file's folder is left as it
// is. Text that is not XML stays unchanged.
void resolveEsdDirectories(const std::string& driverFilePath, std::string& driverText, bool force);

// True when `text` begins (byte-wise) with one of the prefixes; an empty prefix matches anything.
// A plain text test: it is no way to check addresses (see FWBSUtils::isURLUnderLocation).
// True when a relative path joined to a folder stays inside it (no ".." climbs above it); an
// absolute path is not joined to anything and counts as inside.
bool staysInsideFolder(const std::string& relative);

bool startsWithAnyPrefix(const std::string& text, const std::vector<std::string>& prefixes);

// The Base64 SubjectPublicKeyInfo (RSA, 3072 bits, exponent 65537) that verifies the bundle's signed
// member files, from the deployment configuration.
void getMetadataPublicKey(std::string& key);

}  // namespace FW
