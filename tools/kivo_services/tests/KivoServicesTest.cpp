// kivo_services as a process: files with ranges, scenario switches, the request log, proxy
// authentication, the catalogue and its lifetime; and the package fixture maker the package tests use.
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <httplib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "KivoUtils/ValidatorBase.h"
#include "KivoUtils/XMLParser1.h"
#include "support/KivoServices.h"
#include "support/PackageFixtures.h"

namespace kivo::test {
namespace {

class KivoServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivo-services-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder = tmpl;
    root = folder + "/root";
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/pkg").c_str(), 0755);
    content = PatternBytes(300000, 7);
    ASSERT_TRUE(WriteBytes(root + "/pkg/a.bin", content));
  }
  void TearDown() override {
    services.reset();
    nftw(folder.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
  }
  void start(KivoServices::Options options = {}) {
    services = std::make_unique<KivoServices>(folder, root, options);
  }
  std::unique_ptr<httplib::Client> client() {
    auto c = std::make_unique<httplib::Client>(services->base());
    c->set_ca_cert_path(services->caFile().c_str());
    c->enable_server_certificate_verification(true);
    return c;
  }

  std::string folder, root, content;
  std::unique_ptr<KivoServices> services;
};

TEST_F(KivoServicesTest, ServesFilesWithRangesAndHead) {
  start();
  auto c = client();
  struct Case {
    const char* range;
    int status;
    size_t first, length;
  } cases[] = {
      {"", 200, 0, 300000},
      {"bytes=10-19", 206, 10, 10},
      {"bytes=299990-", 206, 299990, 10},
      {"bytes=-5", 206, 299995, 5},
      {"bytes=299999-400000", 206, 299999, 1},
      {"bytes=300000-", 416, 0, 0},
  };
  std::string etag;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.range);
    httplib::Headers headers;
    if (*k.range) headers.emplace("Range", k.range);
    auto res = c->Get("/pkg/a.bin", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    if (k.status == 416) {
      EXPECT_EQ(res->get_header_value("Content-Range"), "bytes */300000");
      continue;
    }
    EXPECT_EQ(res->body, content.substr(k.first, k.length));
    if (k.status == 206) {
      EXPECT_EQ(res->get_header_value("Content-Range"),
                "bytes " + std::to_string(k.first) + "-" + std::to_string(k.first + k.length - 1) + "/300000");
    }
    etag = res->get_header_value("ETag");
  }
  auto head = c->Head("/pkg/a.bin");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "300000");
  EXPECT_EQ(head->get_header_value("ETag"), etag);
  EXPECT_FALSE(etag.empty());
  EXPECT_TRUE(head->body.empty());
}

TEST_F(KivoServicesTest, ServesNothingOutsideTheRoot) {
  ASSERT_TRUE(WriteBytes(folder + "/secret.txt", "not for clients"));
  ASSERT_EQ(::symlink((folder + "/secret.txt").c_str(), (root + "/pkg/link.txt").c_str()), 0);
  start();
  auto c = client();
  for (const char* path : {"/pkg/link.txt", "/../secret.txt", "/pkg/../../secret.txt", "/pkg", "/missing"}) {
    SCOPED_TRACE(path);
    auto res = c->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body.find("not for clients"), std::string::npos);
  }
}

TEST_F(KivoServicesTest, ScenarioSwitchesApplyPerPathPrefix) {
  ASSERT_TRUE(WriteBytes(root + "/other.bin", "other"));
  start();
  auto c = client();

  // A status for the first two requests only; other prefixes are not touched.
  ASSERT_TRUE(services->setScenario(R"({"rules":[{"prefix":"/pkg/","status":503,"times":2}]})"));
  EXPECT_EQ(c->Get("/other.bin")->status, 200);
  EXPECT_EQ(c->Get("/pkg/a.bin")->status, 503);
  EXPECT_EQ(c->Get("/pkg/a.bin")->status, 503);
  EXPECT_EQ(c->Get("/pkg/a.bin")->status, 200);

  // A corrupted byte lies at its offset in the resource, also inside a range.
  ASSERT_TRUE(services->setScenario(R"({"rules":[{"prefix":"/pkg/","corruptAt":150000}]})"));
  auto whole = c->Get("/pkg/a.bin");
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->body.size(), content.size());
  std::string expected = content;
  expected[150000] = static_cast<char>(expected[150000] ^ 0xFF);
  EXPECT_EQ(whole->body, expected);
  auto part = c->Get("/pkg/a.bin", {{"Range", "bytes=149990-150009"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->body, expected.substr(149990, 20));

  // Without ranges the whole resource comes back, without Accept-Ranges.
  ASSERT_TRUE(services->setScenario(R"({"rules":[{"prefix":"/pkg/","noRanges":true}]})"));
  auto noRanges = c->Get("/pkg/a.bin", {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(noRanges);
  EXPECT_EQ(noRanges->status, 200);
  EXPECT_EQ(noRanges->body, content);
  EXPECT_FALSE(noRanges->has_header("Accept-Ranges"));

  // A dropped connection after N bytes: the client sees a short body.
  ASSERT_TRUE(services->setScenario(R"({"rules":[{"prefix":"/pkg/","dropAfter":1000}]})"));
  std::string received;
  auto dropped = c->Get("/pkg/a.bin", [&](const char* data, size_t length) {
    received.append(data, length);
    return true;
  });
  EXPECT_FALSE(dropped);
  EXPECT_EQ(received, content.substr(0, 1000));

  // A stall and a rate cap still deliver the right bytes.
  ASSERT_TRUE(services->setScenario(R"({"rules":[{"prefix":"/pkg/","stallMs":50,"rateLimit":4000000}]})"));
  auto slow = c->Get("/pkg/a.bin");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, content);

  // A refused scenario leaves the current one in place.
  for (const char* bad : {"not json", R"({"rules":[{"prefix":"/","stauts":500}]})", R"({"rules":[{"status":42}]})",
                          R"({"rules":{}})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(services->setScenario(bad));
  }
  EXPECT_EQ(c->Get("/pkg/a.bin")->body, content);
}

TEST_F(KivoServicesTest, ApplicationsListPointsBackAtThisServerAndFollowsItsSwitches) {
  start();
  auto c = client();
  const std::string path = "/core/v1/applications?name=Nimbrel&name=VADER&platform=osx10";
  auto list = c->Get(path);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200);
  KivoUtils::XMLParser1 parser;
  ASSERT_TRUE(parser.initWithXMLString(list->body)) << list->body;
  std::string secure, manifest, version;
  ASSERT_TRUE(parser.stringValueForXQuery("/applications/cdn/secure", secure));
  EXPECT_EQ(secure, services->base());
  ASSERT_TRUE(parser.stringValueForXQuery("/applications/application[name='VADER']//manifestUrl", manifest));
  EXPECT_EQ(manifest, "/vader/manifest.xml");
  ASSERT_TRUE(parser.stringValueForXQuery("/applications/application[name='VADER']//version", version));
  EXPECT_EQ(version, "5.2.0.14");
  int32_t apps = 0, sizes = 0;
  parser.getNodeListForXQuery("/applications/application", &apps);
  parser.getNodeListForXQuery("//package/assetSize", &sizes);
  EXPECT_EQ(apps, 2);
  EXPECT_EQ(sizes, 2);

  struct Case {
    const char* scenario;
    int32_t apps, sizes;
  };
  const Case cases[] = {
      {R"({"applications":{"count":1}})", 1, 1},
      {R"({"applications":{"count":3}})", 3, 3},
      {R"({"applications":{"assetSize":false}})", 2, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.scenario);
    ASSERT_TRUE(services->setScenario(k.scenario));
    auto answer = c->Get(path);
    ASSERT_TRUE(answer);
    KivoUtils::XMLParser1 p;
    ASSERT_TRUE(p.initWithXMLString(answer->body));
    p.getNodeListForXQuery("/applications/application", &apps);
    sizes = 0;
    p.getNodeListForXQuery("//package/assetSize", &sizes);
    EXPECT_EQ(apps, k.apps);
    EXPECT_EQ(sizes, k.sizes);
  }
  ASSERT_TRUE(services->setScenario(R"({"rules":[{"prefix":"/core/v1/applications","status":404}]})"));
  EXPECT_EQ(c->Get(path)->status, 404);
  EXPECT_FALSE(services->setScenario(R"({"applications":{"count":4}})"));
  EXPECT_FALSE(services->setScenario(R"({"applications":{"vaderVersion":"1<x>"}})"));
}

TEST_F(KivoServicesTest, LogsEachRequestWithCredentialsMasked) {
  start();
  auto c = client();
  c->set_keep_alive(true);
  ASSERT_TRUE(c->Get("/core/v5/products/all?&channel=sti&channel=nbm&platform=osx10",
                     {{"x-api-key", "KEY_1"}, {"Authorization", "Bearer tok-SECRET-1"},
                      {"Proxy-Authorization", "Basic cHJveHk6U0VDUkVULTI="},
                      {"Cookie", "kivo_page_token=SECRET-3; theme=dark"},
                      {"Referer", "https://127.0.0.1/oobe/?device_token=SECRET-4&lang=en"}}));
  ASSERT_TRUE(c->Post("/pkg/intake", "{\"event\":1}", "application/json"));
  const auto requests = services->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/core/v5/products/all");
  EXPECT_EQ(requests[0].query, "&channel=sti&channel=nbm&platform=osx10");
  EXPECT_EQ(requests[0].header("X-Api-Key"), "KEY_1");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer ****");
  EXPECT_EQ(requests[0].header("Proxy-Authorization"), "Basic ****");
  // Cookie names stay, so a test can see which cookies came; their values do not.
  EXPECT_EQ(requests[0].header("Cookie"), "kivo_page_token=****; theme=****");
  // The page that asked is named; a token in its address is not.
  EXPECT_EQ(requests[0].header("Referer"), "https://127.0.0.1/oobe/?device_token=****&lang=en");
  EXPECT_EQ(requests[0].answer, 200);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "{\"event\":1}");
  EXPECT_EQ(requests[1].answer, 404);
  EXPECT_EQ(requests[0].connection, requests[1].connection);  // one kept-alive connection
  EXPECT_GT(requests[0].connection, 0);
  const std::string raw = ReadAllBytes(services->logPath());
  EXPECT_EQ(raw.find("SECRET"), std::string::npos);
  EXPECT_EQ(raw.find("cHJveHk6U0VDUkVULTI="), std::string::npos);
}

// Each answer's line is followed, once its body has ended, by the body bytes actually written: the
// whole body, a range, nothing for HEAD, the bytes before a scenario's drop, and only part of a paced
// body whose client went away.
TEST_F(KivoServicesTest, LogsTheBodyBytesServedForEachAnswer) {
  start();
  auto c = client();
  struct Case {
    const char* what;
    const char* scenario;  // empty: none
    const char* method;
    const char* range;
    bool clientStops;  // the client ends the transfer after its first bytes
    int64_t served;    // -1: some but not all of the file
  } cases[] = {
      {"whole file", "", "GET", "", false, 300000},
      {"range", "", "GET", "bytes=10-19", false, 10},
      {"head", "", "HEAD", "", false, 0},
      {"dropped", R"({"rules":[{"prefix":"/pkg/","dropAfter":1000}]})", "GET", "", false, 1000},
      {"client gone", R"({"rules":[{"prefix":"/pkg/","rateLimit":20000}]})", "GET", "", true, -1},
  };
  uint64_t lastId = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    if (*k.scenario) {
      ASSERT_TRUE(services->setScenario(k.scenario));
    }
    httplib::Headers headers;
    if (*k.range) headers.emplace("Range", k.range);
    if (std::string(k.method) == "HEAD") {
      ASSERT_TRUE(c->Head("/pkg/a.bin"));
    } else {
      size_t received = 0;
      c->Get("/pkg/a.bin", headers, [&](const char*, size_t length) {
        received += length;
        return !k.clientStops;
      });
      EXPECT_GT(received, 0u);
    }
    // The line with the bytes comes once the server has let go of the answer.
    LoggedRequest last;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a hang guard only
    for (;;) {
      last = services->requestsFor("/pkg/a.bin").back();
      if (last.served >= 0 || std::chrono::steady_clock::now() > limit) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(last.id, lastId) << "requests are numbered in order";
    lastId = last.id;
    EXPECT_EQ(last.method, k.method);
    if (k.served >= 0) {
      EXPECT_EQ(last.served, k.served);
    } else {
      EXPECT_GT(last.served, 0);
      EXPECT_LT(last.served, 300000) << "the paced body went on after its client had gone";
    }
  }
  // The closing lines are not requests of their own.
  for (const auto& r : services->requests()) EXPECT_FALSE(r.method.empty());
}

TEST_F(KivoServicesTest, AsksForBasicProxyCredentialsOverHttp) {
  const std::string scenario = folder + "/proxy.json";
  ASSERT_TRUE(WriteBytes(scenario, R"({"rules":[{"prefix":"/","proxyUser":"kuser","proxyPassword":"kpass"}]})"));
  KivoServices::Options options;
  options.http = true;
  options.scenarioFile = scenario;
  start(options);
  // The stand-in is the proxy: requests go to it in proxy form.
  for (const char* password : {"", "wrong", "kpass"}) {
    SCOPED_TRACE(password);
    httplib::Client c("http://127.0.0.1:" + std::to_string(services->port()));
    c.set_proxy("127.0.0.1", services->port());
    if (*password) c.set_proxy_basic_auth("kuser", password);
    auto res = c.Get("/pkg/a.bin");
    ASSERT_TRUE(res);
    if (std::string(password) == "kpass") {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, content);
    } else {
      EXPECT_EQ(res->status, 407);
      EXPECT_EQ(res->get_header_value("Proxy-Authenticate"), "Basic realm=\"kivo\"");
    }
  }
  const auto logged = services->requestsFor("/pkg/a.bin");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[2].header("Proxy-Authorization"), "Basic ****");
}

TEST_F(KivoServicesTest, ServesTheBuiltInOrTheChosenCatalogue) {
  ASSERT_TRUE(WriteBytes(root + "/arm.xml", "<channels><channel/></channels>"));
  start();
  auto c = client();
  auto builtIn = c->Get("/core/v5/products/all?_type=xml");
  ASSERT_TRUE(builtIn);
  EXPECT_EQ(builtIn->status, 200);
  KivoUtils::XMLParser1 parser;
  EXPECT_TRUE(parser.initWithXMLString(builtIn->body));
  EXPECT_NE(builtIn->body.find("product id=\"KSKT\""), std::string::npos);
  ASSERT_TRUE(services->setScenario(R"({"catalogue":"arm.xml"})"));
  EXPECT_EQ(c->Get("/core/v5/products/all")->body, "<channels><channel/></channels>");
  ASSERT_TRUE(services->setScenario(R"({"catalogue":"../secret.xml"})"));
  EXPECT_EQ(c->Get("/core/v5/products/all")->status, 404);
}

TEST_F(KivoServicesTest, EndsAfterItsLifetimeAndRefusesBadOptions) {
  KivoServices::Options options;
  options.lifetimeSeconds = 1;
  start(options);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(services->waitForExit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));

  const std::string bad = folder + "/bad.json";
  ASSERT_TRUE(WriteBytes(bad, R"({"rules":[{"prefix":"/","drop":5}]})"));
  const std::string log = folder + "/other.jsonl";
  EXPECT_EQ(RunQuietly({KivoServices::ProgramPath(), "--http", "--port", "0", "--root", root, "--log", log,
                        "--scenario", bad}),
            2);
  EXPECT_EQ(RunQuietly({KivoServices::ProgramPath(), "--port", "0", "--root", root, "--log", log}), 2);
  ASSERT_EQ(::symlink((folder + "/elsewhere").c_str(), (folder + "/linked.jsonl").c_str()), 0);
  EXPECT_EQ(RunQuietly({KivoServices::ProgramPath(), "--http", "--port", "0", "--root", root, "--log",
                        folder + "/linked.jsonl", "--lifetime", "0"}),
            2);
}

// ---- Package fixtures ----

TEST_F(KivoServicesTest, FixtureMakerWritesServablePackages) {
  const std::string tree = folder + "/tree";
  ::mkdir(tree.c_str(), 0755);
  ::mkdir((tree + "/Sub").c_str(), 0755);
  ASSERT_TRUE(WriteBytes(tree + "/Sub/data.bin", PatternBytes(70000, 3)));
  ASSERT_TRUE(WriteBytes(tree + "/readme.txt", "KSKT 4.2\n"));
  ASSERT_EQ(::symlink("Sub/data.bin", (tree + "/link").c_str()), 0);
  start();
  struct Case {
    AssetKind kind;
    std::string source;
    const char* type;
  } cases[] = {{AssetKind::Zip, tree, "ZIP"},
               {AssetKind::DiskImage, tree, "DMG"},
               {AssetKind::Binary, root + "/pkg/a.bin", "BINARY"}};
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.type);
    PackageFiles files;
    ASSERT_TRUE(WritePackage(root, "p" + std::to_string(++n), k.kind, k.source, services->base(), 16384, files));
    KivoUtils::XMLParser1 manifest;
    ASSERT_TRUE(manifest.initWithXMLPath(files.manifestPath));
    std::string type, size, url, validation, version;
    ASSERT_TRUE(manifest.stringValueForXQuery("//manifest/version", version));
    ASSERT_TRUE(manifest.stringValueForXQuery("//asset/asset_type", type));
    ASSERT_TRUE(manifest.stringValueForXQuery("//asset/asset_size", size));
    ASSERT_TRUE(manifest.stringValueForXQuery("//asset/asset_path", url));
    ASSERT_TRUE(manifest.stringValueForXQuery("//asset/validation_data", validation));
    EXPECT_EQ(type, k.type);
    EXPECT_EQ(size, std::to_string(FileSize(files.assetPath)));
    KivoUtils::SHA256Validator validator;
    ASSERT_TRUE(validator.initialize(files.validationPath));
    EXPECT_TRUE(validator.isAssetValid(files.assetPath));
    EXPECT_EQ(validator.getSegmentSize(), 16384u);
    // The manifest's addresses are served.
    auto c = client();
    for (const std::string& address : {url, validation}) {
      auto res = c->Get(address.substr(services->base().size()));
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200) << address;
    }
  }
  // The ZIP holds the tree, its link as a link.
  const std::string out = folder + "/unzipped";
  ASSERT_EQ(RunQuietly({"unzip", "-q", root + "/p1/asset.zip", "-d", out}), 0);
  EXPECT_EQ(ReadAllBytes(out + "/Sub/data.bin"), PatternBytes(70000, 3));
  char target[64] = {};
  ASSERT_GT(::readlink((out + "/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "Sub/data.bin");
}

// A user's whole road: kivo_package fetches a package from the stand-in by its manifest's address,
// checks it segment by segment and unzips it; the tree it leaves is the packaged one.
TEST_F(KivoServicesTest, KivoPackageInstallsAPackageFromTheStandIn) {
  const std::string tool = std::string(KIVO_BINARY_DIR) + "/tools/kivo_package/kivo_package";
  ASSERT_EQ(::access(tool.c_str(), X_OK), 0);
  const std::string tree = folder + "/tree";
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tree + "/Sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteBytes(tree + "/Sub/data.bin", PatternBytes(700000, 5)));
  ASSERT_TRUE(WriteBytes(tree + "/readme.txt", "KSKT 1.0\n"));
  start();
  PackageFiles files;
  ASSERT_TRUE(WritePackage(root, "pkg1", AssetKind::Zip, tree, services->base(), 65536, files));

  const std::string out = folder + "/out", home = folder + "/home", sysroot = folder + "/sysroot";
  for (const std::string& d : {out, home, sysroot}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  const std::string stdoutPath = folder + "/kivo_package.out";
  std::vector<std::string> args = {tool, "--type", "0", files.manifestURL, "--out", out};
  std::vector<std::string> env = {"KIVO_HOME=" + home, "KIVO_SYSTEM_ROOT=" + sysroot,
                                  "KIVO_CA_FILE=" + services->caFile(), "PATH=/usr/bin:/bin"};
  std::vector<char*> av, ev;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, av[0], &actions, nullptr, av.data(), ev.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string printed = ReadAllBytes(stdoutPath);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;
  std::string last = printed;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  EXPECT_EQ(last, "state=32 error=0 (complete)") << printed;
  EXPECT_NE(printed.find("percentage=100"), std::string::npos) << printed;
  EXPECT_EQ(RunQuietly({"diff", "-r", tree, out}), 0);
  // The manifest, the validation data and the asset were each asked for.
  const std::string log = ReadAllBytes(services->logPath());
  for (const char* path : {"/pkg1/manifest.xml", "/pkg1/asset.xml", "/pkg1/asset.zip"})
    EXPECT_NE(log.find(path), std::string::npos) << path;
}

TEST_F(KivoServicesTest, AnalyticsIntakeAcknowledgesEventsAndChecksTheIngestKey) {
  start();
  auto c = client();
  const std::string event =
      "<eventList><HostedServicesEvent><eventGuid>0f8fad5b-d9cb-469f-a165-70867728950e</eventGuid>"
      "</HostedServicesEvent></eventList>";
  struct Case {
    const char* ack;
    std::string expected;
  } cases[] = {
      {"", "eventGuid=\"0f8fad5b-d9cb-469f-a165-70867728950e\""},
      {"wrong", "eventGuid=\"00000000-0000-4000-8000-000000000000\""},
      {"none", ""},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(services->setScenario(std::string("{\"eventAck\":\"") + k.ack + "\"}"));
    auto r = c->Post("/hsmessaging/rest?env=qa2", event, "text/xml");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    if (k.expected.empty()) {
      EXPECT_TRUE(r->body.empty());
    } else {
      EXPECT_NE(r->body.find(k.expected), std::string::npos) << r->body;
    }
  }
  EXPECT_FALSE(services->setScenario("{\"eventAck\":\"sometimes\"}"));
  auto bad = c->Post("/hsmessaging/rest", "<eventList/>", "text/xml");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  httplib::Headers key = {{"x-api-key", "K1"}};
  auto ok = c->Post("/ingest/?api_key=K1", key, "{\"events\":[{},{}]}", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto mismatch = c->Post("/ingest/?api_key=K2", key, "{\"events\":[]}", "application/json");
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->status, 403);
  auto notEvents = c->Post("/ingest/?api_key=K1", key, "[]", "application/json");
  ASSERT_TRUE(notEvents);
  EXPECT_EQ(notEvents->status, 400);
}

TEST_F(KivoServicesTest, DelegationUrlsAndTheBrowserCodeToDeviceTokenGrant) {
  start();
  auto c = client();
  const std::string query = "?client_id=QT_PX_RVN_GLO&redirect_uri=https%3A%2F%2Fr.example%2F&scope=a,b&locale=en_US";
  auto urls = c->Get(("/darq/delegation/browser/v1/urls" + query).c_str());
  ASSERT_TRUE(urls);
  EXPECT_EQ(urls->status, 200);
  // The internal page is the sign-in form for a code that ends at the redirect URI.
  EXPECT_EQ(urls->body, "{\"external_url\":\"" + services->base() + "/signin/external?locale=en_US\",\"internal_url\":\"" +
                            services->base() + "/tyx/authorize/v1?client_id=QT_PX_RVN_GLO&response_type=code&locale=en_US"
                            "&redirect_uri=https%3A%2F%2Fr.example%2F\"}");
  auto page = c->Get("/tyx/authorize/v1?client_id=QT_PX_RVN_GLO&response_type=code&locale=en_US&redirect_uri=https%3A%2F%2Fr.example%2F");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("name=\"redirect_uri\" value=\"https://r.example/\""), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("name=\"response_type\" value=\"code\""), std::string::npos) << page->body;
  auto external = c->Get("/signin/external?locale=en_US");
  ASSERT_TRUE(external);
  EXPECT_EQ(external->status, 200);
  auto incomplete = c->Get("/darq/delegation/browser/v1/urls?client_id=x&locale=en_US");
  ASSERT_TRUE(incomplete);
  EXPECT_EQ(incomplete->status, 400);
  // The failures a test asks for: a member missing, a server error, a body that is not JSON.
  ASSERT_TRUE(services->setScenario(R"({"rules": [{"prefix": "/darq/", "status": 500, "times": 1},
                                                  {"prefix": "/darq/", "body": "{\"internal_url\":\"x\"}", "times": 1},
                                                  {"prefix": "/darq/", "body": "oops", "times": 1}]})"));
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{{500, ""}, {200, "{\"internal_url\":\"x\"}"}, {200, "oops"}}) {
    auto r = c->Get(("/darq/delegation/browser/v1/urls" + query).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    if (!body.empty()) {
      EXPECT_EQ(r->body, body);
    }
  }

  struct Case {
    const char* form;
    int status;
    const char* member;
  } cases[] = {
      {"grant_type=bearer_authorization_code_device&device_id=D1&code=ac-1&client_id=W&client_secret=S", 200,
       "device_token"},
      {"grant_type=bearer_authorization_code_device&device_id=D1&code=expired&client_id=W&client_secret=S", 400,
       "error"},
      {"grant_type=bearer_authorization_code_device&device_id=D1&code=&client_id=W&client_secret=S", 400, "error"},
      {"grant_type=bearer_authorization_code_device&device_id=D1&code=ac-1&client_id=W", 400, "error"},
  };
  std::string deviceToken;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.form);
    auto r = c->Post("/tyx/token/v1", k.form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_NE(r->body.find(std::string("\"") + k.member + "\""), std::string::npos) << r->body;
    if (k.status == 200) deviceToken = r->body.substr(r->body.find(":\"") + 2, r->body.rfind('"') - r->body.find(":\"") - 2);
  }
  // The device token is good for the device grant, which names the code's user.
  auto grant = c->Post("/tyx/token/v1", "grant_type=device&device_id=D1&device_token=" + deviceToken +
                                            "&client_id=C&client_secret=S",
                       "application/x-www-form-urlencoded");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->status, 200);
  EXPECT_NE(grant->body.find("\"userId\":\"code-user\""), std::string::npos) << grant->body;
  // An empty answer on request.
  ASSERT_TRUE(services->postControl("/_control/identity", R"({"answers": [{"path": "/tyx/token/v1", "body": "{}"}]})"));
  auto empty = c->Post("/tyx/token/v1", cases[0].form, "application/x-www-form-urlencoded");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "{}");
  EXPECT_EQ(ReadAllBytes(services->logPath()).find(deviceToken), std::string::npos);
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

TEST_F(KivoServicesTest, WorkflowServiceAnswersAWorkflowAndFollowsItsScenarios) {
  start();
  auto c = client();
  const char* paths[] = {"/v1/workflow/manage_account", "/v1/workflow/error_notification",
                         "/v1/workflow/auth/alternate_user", "/workflow/adhoc/v1"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    auto r = c->Post(path, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->get_header_value("x-request-id").empty());
    EXPECT_NE(r->body.find("\"type\" : \"EMBEDDED_BROWSER_AUTH_WORKFLOW\""), std::string::npos) << r->body;
    EXPECT_NE(r->body.find(services->base() + "/workflow/page/"), std::string::npos) << r->body;
  }
  EXPECT_FALSE(c->Get(paths[0])->status == 200);

  // Each scenario: the statuses of three requests in a row.
  struct Case {
    const char* scenario;
    std::vector<int> statuses;
  } cases[] = {{"401-once", {401, 200, 200}}, {"401-twice", {401, 401, 200}}, {"204", {204, 204, 204}},
               {"400", {400, 400, 400}},      {"404", {404, 404, 404}},       {"407", {407, 407, 407}},
               {"500", {500, 500, 500}},      {"", {200, 200, 200}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.scenario);
    ASSERT_TRUE(services->postControl("/_control/workflow", std::string("{\"scenario\": \"") + k.scenario + "\"}"));
    for (int expected : k.statuses) {
      auto r = c->Post(paths[0], "{}", "application/json");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, expected);
      EXPECT_FALSE(r->get_header_value("x-request-id").empty());
    }
  }
  EXPECT_FALSE(services->postControl("/_control/workflow", R"({"scenario": "418"})"));
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

TEST_F(KivoServicesTest, SignInFormJumpsGrantScenariosAndThePageOrigin) {
  start();
  auto c = client();
  const std::string redirect = "https://127.0.0.1:9/";
  auto form = c->Get(("/tyx/authorize/v1?client_id=K1&response_type=device&device_id=D%201&locale=en_US&redirect_uri=" +
                      std::string("https%3A%2F%2F127.0.0.1%3A9%2F"))
                         .c_str());
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200);
  EXPECT_NE(form->body.find("name=\"redirect_uri\" value=\"https://127.0.0.1:9/\""), std::string::npos) << form->body;
  EXPECT_NE(form->body.find("name=\"device_id\" value=\"D 1\""), std::string::npos);
  auto bad = c->Get("/tyx/authorize/v1?client_id=K1&redirect_uri=javascript:x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // Its choices, the one that signs in first and chosen: submitted as it comes, the form signs in.
  const size_t choices = form->body.find("<select id=\"outcome\" name=\"outcome\">");
  ASSERT_NE(choices, std::string::npos) << form->body;
  EXPECT_EQ(form->body.substr(choices, form->body.find("</select>", choices) - choices),
            "<select id=\"outcome\" name=\"outcome\"><option value=\"signin\" selected>Sign in</option>"
            "<option value=\"access_denied\">Deny</option><option value=\"code\">Code</option>");

  // The submitted form redirects to the redirect URI with the chosen outcome. Signing in answers what
  // the form's response_type asks for: the code of a browser sign-in's page, else a device token.
  struct Case {
    const char* outcome;  // form field; null: the control scenario decides
    const char* scenario;
    const char* responseType;
    const char* prefix;
  } cases[] = {{"signin", "", "device", "device_token="},
               {"signin", "", "code", "code=code-"},
               {"signin", "", "", "device_token="},
               {"device_token", "", "code", "device_token="},
               {"access_denied", "", "code", "error=access_denied"},
               {"code", "", "device", "code=code-"},
               {nullptr, "", "", "device_token="},
               {nullptr, "", "code", "code=code-"},
               {nullptr, "access_denied", "code", "error=access_denied"},
               {nullptr, "code", "", "code=code-"}};
  std::string deviceToken;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.outcome ? k.outcome : "-") + "/" + k.scenario + "/" + k.responseType);
    ASSERT_TRUE(services->postControl("/_control/identity", std::string("{\"authorize\": \"") + k.scenario + "\"}"));
    std::string body = "client_id=K1&device_id=D1&user=kv-user&redirect_uri=https%3A%2F%2F127.0.0.1%3A9%2F";
    if (*k.responseType) body += std::string("&response_type=") + k.responseType;
    if (k.outcome) body += std::string("&outcome=") + k.outcome;
    auto r = c->Post("/tyx/authorize/v1", body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    const std::string location = r->get_header_value("Location");
    EXPECT_EQ(location.rfind(redirect + "?" + k.prefix, 0), 0u) << location;
    if (deviceToken.empty() && std::string(k.prefix) == "device_token=") deviceToken = location.substr(redirect.size() + 14);
  }
  ASSERT_FALSE(deviceToken.empty());
  const std::string grantForm = "grant_type=device&device_id=D1&device_token=" + deviceToken + "&client_id=C&client_secret=S";
  auto grant = c->Post("/tyx/token/v1", grantForm, "application/x-www-form-urlencoded");
  ASSERT_TRUE(grant);
  EXPECT_NE(grant->body.find("\"userId\":\"kv-user\""), std::string::npos) << grant->body;

  // Grant scenarios: the refusal the connector maps to its statuses; the jump leads somewhere.
  for (const auto& [scenario, error] : std::vector<std::pair<std::string, std::string>>{
           {"password_changed", "ride_ZubroID_acct_password_update"}, {"access_denied", "access_denied"},
           {"jump", "ride_ZubroID_acct_actreq"}}) {
    ASSERT_TRUE(services->postControl("/_control/identity", "{\"grant\": \"" + scenario + "\"}"));
    auto r = c->Post("/tyx/token/v1", grantForm, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_NE(r->body.find("\"error\":\"" + error + "\""), std::string::npos) << r->body;
    if (scenario == "jump") {
      const size_t at = r->body.find(services->url("/tyx/jump/"));
      ASSERT_NE(at, std::string::npos) << r->body;
      const std::string path = r->body.substr(at + services->base().size(), r->body.find('"', at) - at - services->base().size());
      auto jump = c->Get(path.c_str());
      ASSERT_TRUE(jump);
      EXPECT_EQ(jump->status, 302);
      EXPECT_EQ(jump->get_header_value("Location"), services->url("/signin/page?step=account"));
    }
  }
  // The profile failure is not to be cached.
  ASSERT_TRUE(services->postControl("/_control/identity", R"({"profile": "failure"})"));
  auto profile = c->Post("/tyx/profile/v1", "bearer_token=x", "application/x-www-form-urlencoded");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 500);
  EXPECT_EQ(profile->get_header_value("Cache-Control"), "no-store");
  auto unknownJump = c->Get("/tyx/jump/nothing");
  ASSERT_TRUE(unknownJump);
  EXPECT_EQ(unknownJump->status, 404);
  EXPECT_EQ(ReadAllBytes(services->logPath()).find(deviceToken), std::string::npos);

  // A second instance stands for the page origins: any GET answers a page, and is logged.
  const std::string pagesFolder = folder + "/pages";
  ::mkdir(pagesFolder.c_str(), 0700);
  KivoServices::Options options;
  options.pages = true;
  KivoServices pages(pagesFolder, root, options);
  httplib::Client pc(pages.base());
  pc.set_ca_cert_path(pages.caFile().c_str());
  pc.enable_server_certificate_verification(true);
  for (const char* path : {"/", "/?device_token=dt-SECRET-3&state=s", "/tyx/token/v1", "/pkg/a.bin"}) {
    auto r = pc.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_NE(r->body.find("Page origin"), std::string::npos) << r->body;
  }
  EXPECT_EQ(pages.requests().size(), 4u);
  EXPECT_EQ(pages.requests()[1].path, "/");
  // The device token the redirect address carries is not logged.
  EXPECT_EQ(pages.requests()[1].query, "device_token=****&state=s");
  EXPECT_EQ(ReadAllBytes(pages.logPath()).find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace kivo::test
