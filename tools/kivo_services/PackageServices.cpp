// Package servers: the files under --root (GET with a byte range, HEAD with length and ETag) and
// the product catalogue at "/core/v5/products/all". The catalogue is the scenario's chosen file
// under the root, else the file "core/v5/products/all" under the root, else a built-in catalogue of
// made-up products.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Services.h"

namespace kivo::services {

namespace {

// Turns a GET or HEAD into a reply that names a file, or into the catalogue XML when the path is
// the catalogue's. The handler maps the request path to a regular file with FileUnderRoot;
// ServeFile then describes that file in the Reply, narrowed by ParseRange when a Range header
// came. No file contents are read here: the reply carries only path, offset and length. A path
// that matches no file returns false, which leaves the request unanswered by this group.
constexpr const char* kCataloguePath = "/core/v5/products/all";

const char* kBuiltInCatalogue = R"(<?xml version="1.0" encoding="UTF-8"?>
<channels>
  <channel name="sti">
    <products>
      <product id="KSKT" version="4.1.0">
        <platforms>
          <platform id="macuniversal">
            <languageSet baseVersion="4.0" buildGuid="6B1D2E10-0000-4A00-8000-000000000410" productVersion="4.1.0.12"/>
          </platform>
        </platforms>
      </product>
      <product id="KSKT" version="4.2.0">
        <platforms>
          <platform id="osx10-64">
            <languageSet baseVersion="4.0" buildGuid="6B1D2E10-0000-4A00-8000-000000000420" productVersion="4.2.0.7"/>
          </platform>
        </platforms>
      </product>
      <product id="KBRU" version="2.3.1">
        <platforms>
          <platform id="osx10"/>
          <platform id="macuniversal">
            <languageSet baseVersion="2.0" buildGuid="6B1D2E10-0000-4A00-8000-000000000231" productVersion="2.3.1.4"/>
          </platform>
        </platforms>
      </product>
    </products>
  </channel>
</channels>
)";

// The file under the root that `path` names: no "." or ".." segment, and the resolved file lies
// inside the resolved root. Empty when there is none.
std::string FileUnderRoot(const std::string& root, const std::string& path) {
  // The leading slash is required because the path is appended directly to the resolved root
  // below.
  if (path.empty() || path[0] != '/') return {};
  size_t start = 1;
  // Whole segments are compared, so "/a/../b" is refused while "/a/..b" passes. A path ending in a
  // slash yields one last empty segment, which matches neither name.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return {};
    start = end + 1;
  }
  char resolvedRoot[PATH_MAX], resolved[PATH_MAX];
  if (::realpath(root.c_str(), resolvedRoot) == nullptr) return {};
  const std::string full = std::string(resolvedRoot) + path;
  if (::realpath(full.c_str(), resolved) == nullptr) return {};
  // realpath has followed symbolic links by now, so a link under the root that leads outside it
  // fails this test. The added slash keeps siblings apart: with the root /srv/pkg, the file
  // /srv/pkg2/f does not start with "/srv/pkg/".
  const std::string inside = std::string(resolvedRoot) + "/";
  if (std::string(resolved).rfind(inside, 0) != 0) return {};
  struct stat st {};
  // Directories resolve as well, so the file type has to be tested separately.
  if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return resolved;
}

bool ParseNumber(const std::string& text, uint64_t& out) {
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so stoull cannot
  // overflow. The digit test also bars the signs and leading spaces that stoull would accept.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoull(text);
  return true;
}

// One "bytes=" range of a resource of `size` bytes. 0: no usable range (answer the whole),
// 1: [first, last], 2: not satisfiable.
int ParseRange(const std::string& header, uint64_t size, uint64_t& first, uint64_t& last) {
  if (header.rfind("bytes=", 0) != 0) return 0;
  const std::string ranges = header.substr(6);
  if (ranges.find(',') != std::string::npos) return 0;  // several ranges: the whole resource
  const size_t dash = ranges.find('-');
  if (dash == std::string::npos) return 0;
  const std::string a = ranges.substr(0, dash), b = ranges.substr(dash + 1);
  uint64_t x = 0, y = 0;
  // Suffix form, the last y bytes: with size 1000, "-200" gives 800 to 999 and "-5000" gives 0 to
  // 999. An empty resource leaves with 2 before size - 1 could wrap around.
  if (a.empty()) {
    if (!ParseNumber(b, y) || y == 0) return 2;
    if (size == 0) return 2;
    first = y >= size ? 0 : size - y;
    last = size - 1;
    return 1;
  }
  if (!ParseNumber(a, x)) return 0;
  // A reversed range such as "9-5" counts as unusable, not as unsatisfiable, so the whole resource
  // is answered.
  if (!b.empty() && (!ParseNumber(b, y) || y < x)) return 0;
  // This also catches size 0, which keeps size - 1 below from wrapping. With size 1000, "1000-" is
  // not satisfiable, while "900-5000" is cut to 900 to 999.
  if (x >= size) return 2;
  first = x;
  last = b.empty() ? size - 1 : std::min<uint64_t>(y, size - 1);
  return 1;
}

void ServeFile(const httplib::Request& request, const std::string& file, const std::string& contentType,
               Reply& reply) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return reply.text(404, "not found\n");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  char etag[64];
  // The tag joins size and modification time in nanoseconds, so a rewrite of equal length still
  // changes it once the time differs.
  snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
           static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
               static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  reply.headers.emplace_back("ETag", etag);
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  reply.contentType = contentType;
  // The reply is first set up as the whole file; the range cases below only adjust it.
  reply.status = 200;
  reply.file = file;
  reply.fileOffset = 0;
  reply.length = size;
  uint64_t first = 0, last = 0;
  switch (request.has_header("Range") ? ParseRange(request.get_header_value("Range"), size, first, last) : 0) {
    case 1:
      reply.status = 206;
      reply.fileOffset = first;
      // The file is the whole resource, so both offsets are the same. For "bytes=100-199" they are
      // 100 and the length is 199 - 100 + 1 = 100.
      reply.resourceOffset = first;
      reply.length = last - first + 1;
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                      "/" + std::to_string(size));
      break;
    case 2:
      // With no file named, bodyLength() counts the in-memory body instead, so no file bytes go
      // out with the 416.
      reply.file.clear();
      reply.length = 0;
      reply.status = 416;
      reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      break;
    default:
      break;
  }
}

}  // namespace

bool HandlePackageServices(const httplib::Request& request, const std::string& path, Context& context,
                           Reply& reply) {
  if (request.method != "GET" && request.method != "HEAD") return false;
  if (path == kCataloguePath) {
    std::string file;
    const std::string chosen = context.catalogue();
    if (!chosen.empty()) {
      // FileUnderRoot needs a leading slash, which a scenario value such as "catalogues/intel.xml"
      // lacks.
      file = FileUnderRoot(context.root, "/" + chosen);
      // A chosen catalogue that cannot be found ends in 404 and does not fall through to the
      // built-in one.
      if (file.empty()) {
        reply.text(404, "the chosen catalogue is missing\n");
        return true;
      }
    } else {
      file = FileUnderRoot(context.root, path);
    }
    if (file.empty()) {
      reply.text(200, kBuiltInCatalogue, "application/xml");
      return true;
    }
    ServeFile(request, file, "application/xml", reply);
    return true;
  }
  const std::string file = FileUnderRoot(context.root, path);
  if (file.empty()) return false;
  ServeFile(request, file, "application/octet-stream", reply);
  return true;
}

}  // namespace kivo::services
