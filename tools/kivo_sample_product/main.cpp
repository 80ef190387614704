// kivo_sample_product: makes the sample product of the demo, the end-to-end tests and the
// benchmarks: a copy of a product bundle fixture whose product lists packages on a package server,
// those packages (for the fixture's version and for an update) under the server's root, and the
// update feed that names the update.
//
//   kivo_sample_product --fixture DIR --out DIR --server-root DIR --base-url URL
//                       [--large-size BYTES] [--small-count N] [--small-size BYTES]
//                       [--segment-size BYTES] [--update-version V] [--no-update] [--skip-launch]
//
// --out receives a copy of the fixture whose products/<SAP>/Application.json gains "Packages" (the
// manifests' URLs) and "UpdateFeedURL". Under --server-root (served at --base-url, for example by
// kivo_services --root):
//   packages/<SAP>/<version>/<package>/manifest.xml, asset.zip, asset.xml (SHA-256 segments)
//   updates/<SAP>/<base version>/<platform>.xml   the update feed: a driver of the update version
// Three packages per version: "<SAP>Core" (one large file of incompressible bytes and a version
// file), "<SAP>Resources" (many small files, half text, half incompressible) and "<SAP>Help" (one
// compressible text a quarter of the large size). --skip-launch makes the copy's resources/Config.xml
// skip the product's launch after an install, so that a run with the page ends on its finish screen. Defaults: 4 MiB large, 200 small files of 4 KiB,
// 1 MiB segments, update version 3.2.0. Every byte follows from the names and sizes, so two runs
// make the same files.
//
// Prints one line per package ("package NAME VERSION ASSET-BYTES MANIFEST-URL"), the feed's URL
// ("feed URL") and the total of the assets ("total ASSET-BYTES"). Uses the zip command. Exit status
// 0, 1 on a failure, 2 for wrong usage.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../common/ToolArguments.h"
#include "KivoUtils/ValidatorBase.h"
#include "platform/XmlText.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const char* kUsage =
    "usage: kivo_sample_product --fixture DIR --out DIR --server-root DIR --base-url URL\n"
    "         [--large-size BYTES] [--small-count N] [--small-size BYTES] [--segment-size BYTES]\n"
    "         [--update-version V] [--no-update] [--skip-launch]\n";

struct Options {
  std::string fixture, out, serverRoot, baseURL, updateVersion = "3.2.0";
  uint64_t largeSize = 4u << 20, smallCount = 200, smallSize = 4096, segmentSize = 1u << 20;
  bool update = true;
  bool skipLaunch = false;
};

struct Product {
  std::string sapCode, name, version, baseVersion, platform;
};

struct Package {
  std::string name, version, manifestURL;
  uint64_t assetSize = 0;
};

[[noreturn]] void Fail(const std::string& problem) {
  std::fprintf(stderr, "kivo_sample_product: %s\n", problem.c_str());
  std::exit(1);
}

// Bytes that do not compress, different for every seed.
std::string NoiseBytes(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x >> 56);
  }
  return out;
}

// Text that compresses well: numbered lines of a few words.
std::string TextBytes(size_t size, const std::string& title) {
  static const char* const kWords[] = {"brush", "layer", "canvas", "stroke", "palette", "sketch", "outline", "shade"};
  std::string out;
  out.reserve(size + 80);
  for (uint64_t line = 1; out.size() < size; ++line) {
    out += title + " " + std::to_string(line) + ": ";
    for (int w = 0; w < 6; ++w) out += std::string(kWords[(line * 3 + static_cast<uint64_t>(w)) % 8]) + " ";
    out += "\n";
  }
  out.resize(size);
  return out;
}

uint64_t SeedOf(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) Fail("cannot write " + path.string());
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int Run(const std::vector<std::string>& args, const std::string& folder) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Element texts of the documents written here have their quotes escaped too.
std::string XmlEscape(const std::string& text) { return kivo::platform::XmlEscaped(text, {.quotes = true}); }

// The content of one package, written into `folder`.
void WriteContent(const fs::path& folder, const std::string& kind, const Product& product, const std::string& version,
                  const Options& options) {
  const uint64_t seed = SeedOf(product.sapCode + kind + version);
  if (kind == "Core") {
    WriteFile(folder / "Contents/MacOS" / product.sapCode, NoiseBytes(options.largeSize, seed));
    WriteFile(folder / "Contents/Info.json",
              "{\"SAPCode\": \"" + product.sapCode + "\", \"CodexVersion\": \"" + version + "\"}\n");
  } else if (kind == "Resources") {
    for (uint64_t i = 0; i < options.smallCount; ++i) {
      const fs::path file = folder / "Contents/Resources" / ("set" + std::to_string(i % 8)) /
                            ("item" + std::to_string(i) + (i % 2 == 0 ? ".txt" : ".bin"));
      WriteFile(file, i % 2 == 0 ? TextBytes(options.smallSize, "item " + std::to_string(i) + " " + version)
                                 : NoiseBytes(options.smallSize, seed + i));
    }
  } else {
    WriteFile(folder / "Contents/Resources/Help/guide.txt",
              TextBytes(std::max<uint64_t>(options.largeSize / 4, 1), product.name + " " + version));
  }
}

// Writes one package (content, ZIP, validation document, manifest) under the server root.
Package WritePackage(const Product& product, const std::string& version, const std::string& kind,
                     const Options& options) {
  Package package;
  package.name = product.sapCode + kind;
  package.version = version;
  const std::string relative = "packages/" + product.sapCode + "/" + version + "/" + package.name;
  const fs::path folder = fs::path(options.serverRoot) / relative;
  const fs::path content = fs::path(options.serverRoot) / ".work" / relative;
  fs::remove_all(folder);
  fs::remove_all(content);
  fs::create_directories(folder);
  fs::create_directories(content);
  WriteContent(content, kind, product, version, options);
  const fs::path zip = folder / "asset.zip";
  if (Run({"zip", "-q", "-r", "-X", zip.string(), "."}, content.string()) != 0) Fail("zip failed for " + package.name);
  fs::remove_all(content);
  KivoUtils::SHA256Validator validator;
  if (!validator.createSignatureFile(zip.string(), (folder / "asset.xml").string(),
                                     static_cast<uint32_t>(options.segmentSize))) {
    Fail("cannot write the validation document of " + package.name);
  }
  package.assetSize = fs::file_size(zip);
  const std::string base = options.baseURL + "/" + relative;
  package.manifestURL = base + "/manifest.xml";
  WriteFile(folder / "manifest.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<manifest><version>1.0</version><asset_list><asset>"
            "<asset_type>ZIP</asset_type><validation_data>" + XmlEscape(base + "/asset.xml") +
                "</validation_data><asset_path>" + XmlEscape(base + "/asset.zip") +
                "</asset_path><sequence_no>1</sequence_no><asset_size>" + std::to_string(package.assetSize) +
                "</asset_size><actions><action><name>extract</name><type>default</type><sequence_no>1</sequence_no>"
                "</action></actions></asset></asset_list></manifest>\n");
  std::printf("package %s %s %llu %s\n", package.name.c_str(), version.c_str(),
              static_cast<unsigned long long>(package.assetSize), package.manifestURL.c_str());
  return package;
}

std::vector<Package> WriteVersion(const Product& product, const std::string& version, const Options& options) {
  std::vector<Package> packages;
  for (const char* kind : {"Core", "Resources", "Help"}) packages.push_back(WritePackage(product, version, kind, options));
  return packages;
}

// The text of the first `<name>` element of an XML text (the fixture's own driver file).
std::string ElementText(const std::string& xml, const std::string& name) {
  const size_t start = xml.find("<" + name + ">");
  if (start == std::string::npos) return "";
  const size_t from = start + name.size() + 2;
  const size_t end = xml.find("</" + name + ">", from);
  return end == std::string::npos ? "" : xml.substr(from, end - from);
}

bool Number(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoull(text);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(kivo_tools::UsageError("kivo_sample_product", kivo_tools::NeedsValue(arg), kUsage));
      return argv[++i];
    };
    auto number = [&](uint64_t& out) {
      const std::string text = value();
      if (!Number(text, out)) {
        std::exit(kivo_tools::UsageError("kivo_sample_product", arg + " " + text + " is not a number", kUsage));
      }
    };
    if (arg == "--fixture") options.fixture = value();
    else if (arg == "--out") options.out = value();
    else if (arg == "--server-root") options.serverRoot = value();
    else if (arg == "--base-url") options.baseURL = value();
    else if (arg == "--update-version") options.updateVersion = value();
    else if (arg == "--large-size") number(options.largeSize);
    else if (arg == "--small-count") number(options.smallCount);
    else if (arg == "--small-size") number(options.smallSize);
    else if (arg == "--segment-size") number(options.segmentSize);
    else if (arg == "--no-update") options.update = false;
    else if (arg == "--skip-launch") options.skipLaunch = true;
    else if (kivo_tools::IsHelp(arg)) return kivo_tools::Help(kUsage);
    else {
      return kivo_tools::UsageError("kivo_sample_product",
                                    arg.rfind("-", 0) == 0 ? kivo_tools::UnknownOption(arg) : "unexpected argument " + arg,
                                    kUsage);
    }
  }
  for (const auto& [required, given] : {std::pair<const char*, const std::string*>{"--fixture", &options.fixture},
                                        {"--out", &options.out},
                                        {"--server-root", &options.serverRoot},
                                        {"--base-url", &options.baseURL}}) {
    if (given->empty()) return kivo_tools::UsageError("kivo_sample_product", kivo_tools::IsRequired(required), kUsage);
  }
  if (options.segmentSize == 0 || options.segmentSize > (1u << 30)) {
    return kivo_tools::UsageError("kivo_sample_product",
                                  "--segment-size " + std::to_string(options.segmentSize) + " is out of range (1 .. " +
                                      std::to_string(1u << 30) + ")",
                                  kUsage);
  }
  while (!options.baseURL.empty() && options.baseURL.back() == '/') options.baseURL.pop_back();

  // The fixture's product, from its driver file.
  const std::string driver = ReadFile(fs::path(options.fixture) / "products/Driver.xml");
  Product product{ElementText(driver, "SAPCode"), ElementText(driver, "Name"), ElementText(driver, "CodexVersion"),
                  ElementText(driver, "BaseVersion"), ElementText(driver, "Platform")};
  std::string esd = ElementText(driver, "EsdDirectory");
  if (esd.rfind("./", 0) == 0) esd.erase(0, 2);
  while (!esd.empty() && esd.back() == '/') esd.pop_back();
  if (product.sapCode.empty() || product.version.empty() || product.baseVersion.empty() || product.platform.empty() ||
      esd.empty() || esd.find('/') != std::string::npos || esd == "..") {
    Fail("the fixture's driver names no product with a payload folder");
  }

  // The fixture's copy.
  std::error_code error;
  if (fs::exists(options.out) && !fs::is_empty(options.out)) Fail(options.out + " exists and is not empty");
  fs::create_directories(options.out);
  fs::copy(options.fixture, options.out, fs::copy_options::recursive, error);
  if (error) Fail("cannot copy the fixture: " + error.message());
  fs::create_directories(options.serverRoot);
  if (options.skipLaunch) {
    const fs::path config = fs::path(options.out) / "resources/Config.xml";
    std::string text = ReadFile(config);
    const std::string from = "<SkipLaunch>false</SkipLaunch>";
    const size_t at = text.find(from);
    if (at == std::string::npos) Fail(config.string() + " has no <SkipLaunch>false</SkipLaunch>");
    text.replace(at, from.size(), "<SkipLaunch>true</SkipLaunch>");
    WriteFile(config, text);
  }

  const std::string feedRelative =
      "updates/" + product.sapCode + "/" + product.baseVersion + "/" + product.platform + ".xml";
  const std::string feedURL = options.baseURL + "/" + feedRelative;
  const std::vector<Package> packages = WriteVersion(product, product.version, options);
  uint64_t total = 0;
  for (const auto& p : packages) total += p.assetSize;

  const fs::path applicationJson = fs::path(options.out) / "products" / esd / "Application.json";
  Json::Value application;
  {
    std::istringstream in(ReadFile(applicationJson));
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &application, nullptr) || !application.isObject()) {
      Fail(applicationJson.string() + " is not a JSON object");
    }
  }
  Json::Value list(Json::arrayValue);
  for (const auto& p : packages) {
    Json::Value entry;
    entry["PackageName"] = p.name;
    entry["PackageVersion"] = p.version;
    entry["ManifestURL"] = p.manifestURL;
    list.append(entry);
  }
  application["Packages"]["Package"] = list;
  application["UpdateFeedURL"] = feedURL;
  WriteFile(applicationJson, application.toStyledString());

  if (options.update) {
    const std::vector<Package> update = WriteVersion(product, options.updateVersion, options);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DriverInfo><ProductInfo><Name>" +
                      XmlEscape(product.name) + "</Name><SAPCode>" + XmlEscape(product.sapCode) +
                      "</SAPCode><CodexVersion>" + XmlEscape(options.updateVersion) + "</CodexVersion><Platform>" +
                      XmlEscape(product.platform) + "</Platform><BaseVersion>" + XmlEscape(product.baseVersion) +
                      "</BaseVersion><UpdateFeedURL>" + XmlEscape(feedURL) + "</UpdateFeedURL><Packages>";
    for (const auto& p : update) {
      xml += "<Package><PackageName>" + XmlEscape(p.name) + "</PackageName><PackageVersion>" + XmlEscape(p.version) +
             "</PackageVersion><ManifestURL>" + XmlEscape(p.manifestURL) + "</ManifestURL></Package>";
    }
    xml += "</Packages></ProductInfo></DriverInfo>\n";
    WriteFile(fs::path(options.serverRoot) / feedRelative, xml);
    std::printf("feed %s\n", feedURL.c_str());
  }
  fs::remove_all(fs::path(options.serverRoot) / ".work");
  std::printf("total %llu\n", static_cast<unsigned long long>(total));
  return 0;
}
