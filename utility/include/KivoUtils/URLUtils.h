#pragma once
// URLUtils: appending query parameters to a URL.
#include <map>
#include <string>

namespace KivoUtils {

class URLUtils {
 public:
  // The url with every pair appended as key=value (nothing encoded; encode values first where
  // needed), in map order, before any "#" fragment. The first pair is joined with "?" when the url
  // has no query yet, else with "&" (nothing when the query already ends in "?" or "&").
  static std::string addQueryParamsToUrl(const std::string& url,
                                         const std::multimap<std::string, std::string>& params);
};

}  // namespace KivoUtils
