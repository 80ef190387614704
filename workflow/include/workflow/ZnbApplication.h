#pragma once
// ZnbApplication: what the helper reads from the package service's applications list: the version
// and manifest URL of the desktop manager's installer package ("VADER"), and the desktop manager's
// own application element ("Nimbrel") with the list's cdn element appended to it.
//
// Log component "ZnbApplication".
#include <string>

class ZnbApplication {
 public:
  // False (logged) for a list that is not XML, does not hold exactly two applications, has a
  // package without assetSize or an application without a name, or lacks either application.
  bool parse(const std::string& applicationsXml);

  std::string packageVersion;
  std::string manifestUrl;
  std::string applicationXml;
};
