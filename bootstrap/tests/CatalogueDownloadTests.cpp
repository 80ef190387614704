// The catalogue download of desktop-manager-only mode against the loopback service stand-in: the
// request (address, headers, one stream), the builds chosen for the product and its dependencies
// (golden driver documents), and catalogues or downloads that must leave the metadata as it was.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/XMLParser1.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/DeploymentConfig.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/HTTPUserAgent.h"
#include "download_engine/HttpCommunicator.h"
#include "platform/Profile.h"
#include "support/FastWaitClock.h"
#include "support/KivoServices.h"
#include "support/PackageFixtures.h"
#include "support/PeakFileSize.h"
#include "support/Sandbox.h"
#include "support/SinkRecorder.h"

namespace {

using kivo::test::KivoServices;

// The scenarios below match requests by the prefix "/core/", so this path has to begin with it for
// their rules to take effect.
constexpr const char* kCataloguePath = "/core/v5/products/all";

// The same serialisation for both sides, so that only content differences count.
std::string Normalised(const std::string& xml) {
  // Parses the text and writes it out again. Text that does not parse comes back whole behind
  // "unparsable: ", so a failed comparison shows the offending document instead of an empty
  // string.
  KivoUtils::XMLParser1 parser;
  std::string out;
  if (!parser.initWithXMLString(xml) || !parser.getXMLString(out)) return "unparsable: " + xml;
  return out;
}

// The argument is inserted as given between the ProductInfo tags, so it must already be XML
// elements. Their order is kept, which lets the golden documents below also state where an element
// ends up.
std::string Driver(const std::string& productInfo) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DriverInfo><ProductInfo>" + productInfo +
         "</ProductInfo></DriverInfo>";
}

std::string LanguageSet(const char* base, const char* guid, const char* build) {
  return std::string("<languageSet baseVersion=\"") + base + "\" buildGuid=\"" + guid + "\" productVersion=\"" + build +
         "\"/>";
}

// A product element with its platforms, each "id" or "id:languageSets".
std::string Product(const char* id, const char* version, const std::vector<std::pair<const char*, std::string>>& platforms) {
  // Platforms come out in the order given, because several golden cases depend on which element is
  // earlier or later. An empty second string gives a platform without language sets, one that can
  // supply a version but no build.
  std::string out = std::string("<product id=\"") + id + "\" version=\"" + version + "\"><platforms>";
  for (const auto& [platform, sets] : platforms) out += std::string("<platform id=\"") + platform + "\">" + sets + "</platform>";
  return out + "</platforms></product>";
}

// Entries are joined in order and need not be single products: one string may hold several product
// elements in a row, or an XML comment used as padding.
std::string Catalogue(const std::vector<std::string>& products) {
  std::string out = "<?xml version=\"1.0\"?><channels><channel name=\"sti\"><products>";
  for (const auto& p : products) out += p;
  return out + "</products></channel></channels>";
}

// Every test gets a fresh fixture, but the cases inside one test share its service, metadata and
// clock. Each case therefore adds a new product through product(), runs the update on it and reads
// the result back from that same product.
class CatalogueDownloadTest : public ::testing::Test {
 protected:
  // The order matters: the service needs its root folder to start, the certificate and host
  // settings need the running service, and the metadata must have its folder and clock before a
  // test starts a download.
  void SetUp() override {
    root = sandbox.base() + "/services-root";
    ::mkdir(root.c_str(), 0755);
    // Each run's download folder lies in a temporary folder of the test's own, which must be empty
    // again after every run.
    temporary = sandbox.base() + "/tmp";
    ::mkdir(temporary.c_str(), 0700);
    meta.setCatalogueTemporaryFolder(temporary);
    // The download's pauses go to this clock instead of the real one, so tests neither wait for
    // them nor depend on their length. The metadata keeps using the clock through this pointer, so
    // it has to outlive each run.
    meta.setCatalogueClock(&clock);
    services = std::make_unique<KivoServices>(sandbox.base(), root);
    services->trustInThisProcess();
    // The downloads read KIVO_CA_FILE once per process: each test's stand-in has its own authority.
    HttpCommunicator::setCertificateAuthorityFile(services->caFile());
    // Deployment settings are shared by the whole process. Clearing them first keeps a value set
    // elsewhere, such as an API key, out of the requests a test examines.
    DeploymentConfig::Reset();
    // The port is known only once the service has been created, so this cannot move above that
    // step. The production host setting is what leads the update to the loopback service.
    DeploymentConfig::Set(DeploymentConfig::kREZCDNHostProduction, "127.0.0.1:" + std::to_string(services->port()));
  }
  void TearDown() override {
    // The message, with its call to front(), is evaluated only when the expectation fails. The
    // list then has an entry, so front() is not called on an empty vector.
    EXPECT_TRUE(temporaryEntries().empty()) << temporaryEntries().front() << " is left in the temporary folder";
    services.reset();
    DeploymentConfig::Reset();
    ::unsetenv("KIVO_CA_FILE");
    // The authority file, the deployment settings and the platform profile outlive the fixture
    // because they belong to the process. All are put back here, or the next test would start with
    // a stopped service's certificate or with a translated profile.
    HttpCommunicator::setCertificateAuthorityFile("");
    kivo::platform::ResetPlatformProfileFromEnvironment();
  }
  // Replaces the whole platform profile of the process with a default one that differs only in
  // this flag, so nothing from a previous case carries over. TearDown restores the profile.
  void translated(bool on) {
    kivo::platform::PlatformProfile profile;
    profile.runningTranslated = on;
    kivo::platform::SetPlatformProfile(profile);
  }
  // Adds a product in a known starting state: version "1.0" on "osx10-64". Tests recognise an
  // untouched product by these two values, so a catalogue meant to change it must offer something
  // else. The version and platform exist both as fields and inside the driver document, and the
  // two are set independently here.
  ESDProductInfo& product(const std::string& sapCode, const std::string& baseVersion, const std::string& driver) {
    ESDProductInfo& p = *meta.addProduct();
    p.sapCode = sapCode;
    p.baseVersion = baseVersion;
    p.codexVersion = "1.0";
    p.platform = "osx10-64";
    p.properties.set(ESDProductInfo::kDriverXMLData, driver);
    return p;
  }
  // Lists what is in the download folder, leaving out the "." and ".." entries that readdir also
  // reports. Without that filter an empty folder would look occupied. A folder that cannot be
  // opened gives an empty list.
  std::vector<std::string> temporaryEntries() const {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(temporary.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      }
      ::closedir(dir);
    }
    return names;
  }
  // The ASSERT macros return from the function they stand in without a value, so this helper has
  // to return void. The file is written before the scenario that names it.
  void serve(const std::string& catalogue) {
    ASSERT_TRUE(kivo::test::WriteBytes(root + "/catalogue.xml", catalogue));
    ASSERT_TRUE(services->setScenario(R"({"catalogue":"catalogue.xml"})"));
  }

  kivo::test::Sandbox sandbox;
  kivo::test::SinkRecorder sink;
  kivo::test::FastWaitClock clock;
  std::string root, temporary;
  std::unique_ptr<KivoServices> services;
  // Members are destroyed in reverse order of declaration. The metadata holds pointers to the
  // configuration and to the clock, so both must stay declared above it.
  ConfigXml config;
  ESDMetaData meta{&config};
};

TEST_F(CatalogueDownloadTest, RequestCarriesTheAddressInOrderAndTheThreeHeadersOverOneStream) {
  // The expected query begins with "&" because every parameter, including the first, is written
  // with a leading one. The first channel is the driver's REZChannel, or "sti" without one,
  // followed by "nbm" and "nonb". A translated process also asks for macarm64, between
  // macuniversal and osx10. In the last case "&", "=" and the space become %26, %3D and %20, so
  // the whole text remains one channel value.
  const struct {
    bool translated;
    const char* channelElement;
    const char* apiKey;  // deployment setting; null: the built-in default
    const char* query;
  } cases[] = {
      {false, "", nullptr,
       "&channel=sti&channel=nbm&channel=nonb&platform=macuniversal&platform=osx10&platform=osx10-64"
       "&payload=true&productType=Desktop&_type=xml"},
      {true, "<REZChannel>beta</REZChannel>", "KT_TEST_KEY_1",
       "&channel=beta&channel=nbm&channel=nonb&platform=macuniversal&platform=macarm64&platform=osx10"
       "&platform=osx10-64&payload=true&productType=Desktop&_type=xml"},
      // A channel cannot add parameters of its own.
      {false, "<REZChannel>x&amp;platform=evil y</REZChannel>", nullptr,
       "&channel=x%26platform%3Devil%20y&channel=nbm&channel=nonb&platform=macuniversal&platform=osx10"
       "&platform=osx10-64&payload=true&productType=Desktop&_type=xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    translated(c.translated);
    // Reset drops the API key that the previous case may have set, so a null key really tests the
    // default. It also clears the host, which is why the host is set again.
    DeploymentConfig::Reset();
    DeploymentConfig::Set(DeploymentConfig::kREZCDNHostProduction, "127.0.0.1:" + std::to_string(services->port()));
    if (c.apiKey) DeploymentConfig::Set(DeploymentConfig::kREZAPIKey, c.apiKey);
    // The service keeps the requests of earlier cases, so the check below is on the increase and
    // not on the total.
    const size_t before = services->requestsFor(kCataloguePath).size();
    product("KSKT", "4.0",
            Driver(std::string("<CodexVersion>1.0</CodexVersion><Dependencies>") + c.channelElement + "</Dependencies>"));
    meta.updateProductInfoFromREZ();
    const auto requests = services->requestsFor(kCataloguePath);
    // This is an ASSERT because the next line takes the last request, which must exist and belong
    // to this case.
    ASSERT_EQ(requests.size(), before + 1);  // one stream: one request, no ranges
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.header("x-zubro-app-id"), "znbc-fwcore-desktop");
    EXPECT_EQ(r.header("x-api-key"), c.apiKey ? c.apiKey : "QT_PX_RVN_4_7");
    EXPECT_EQ(r.header("User-Agent"), zubro::Nimbrel::HTTPUserAgent::getHTTPUserAgentForREZ());
    EXPECT_FALSE(r.hasHeader("Range"));
    // The address is logged as every address is: its parameters in order, their values masked.
    std::string shown;
    // The logged address is expected to stop before the payload parameter, so only the channels
    // and platforms are rebuilt here.
    const std::string query = std::string(c.query).substr(0, std::string(c.query).find("&payload"));
    // Copies each name up to its "=" and replaces the value. For "&channel=sti&channel=nbm" the
    // first pass finds "=" at 8 and the next "&" at 12, adds "&channel=***&" and continues at 13.
    // Searching for "&" from the "=" onwards skips the leading one. For the last parameter find
    // returns npos, which min cuts to the length, so no "&" is added and the loop ends.
    for (size_t at = 0; at < query.size();) {
      const size_t equals = query.find('=', at);
      const size_t next = std::min(query.find('&', equals), query.size());
      shown += query.substr(at, equals + 1 - at) + "***" + (next < query.size() ? "&" : "");
      at = next + 1;
    }
    bool logged = false;
    for (const auto& line : sink.lines())
      logged |= line.message == "Going to download the rez from url " + services->url(kCataloguePath) + "?" + shown;
    EXPECT_TRUE(logged) << shown;
    // The built-in catalogue was read: the product got its build.
    EXPECT_NE(meta.currentProduct->codexVersion, "1.0");
  }
}

// The last two members are the expected fields of the product. They are separate from driverOut
// because a run has to keep the product's fields and its driver document in step.
struct GoldenCase {
  const char* name;
  bool translated;
  std::string baseVersion;
  std::string catalogue;
  std::string driverIn;
  std::string driverOut;
  const char* codexVersion;
  const char* platform;
};

TEST_F(CatalogueDownloadTest, WritesTheChosenBuildsIntoTheDriverDocument) {
  // Three kinds of dependency: KBRU is offered on macuniversal and osx10, KOLD only on osx10, and
  // KNON is not in the catalogue at all, so its element must come through unchanged, BaseVersion
  // included.
  const std::string dependencies =
      "<Dependencies><Dependency><SAPCode>KBRU</SAPCode><BaseVersion>2.0</BaseVersion></Dependency>"
      "<Dependency><SAPCode>KOLD</SAPCode><BaseVersion>1.0</BaseVersion></Dependency>"
      "<Dependency><SAPCode>KNON</SAPCode><BaseVersion>9.0</BaseVersion></Dependency></Dependencies>";
  // Versions compare by numeric parts, so 2.10 is greater than 2.3 although it sorts lower as
  // text. Within 2.10 the expected result is macuniversal, though osx10 comes first, and
  // G-BRU-210-C, the last language set there. That set has base version 2.5 while the dependency
  // names 2.0, so the base version does not select a dependency's build.
  const std::string dependencyProducts =
      Product("KBRU", "2.3", {{"osx10", ""}, {"macuniversal", LanguageSet("2.0", "G-BRU-23", "2.3.0.4")}}) +
      Product("KBRU", "2.10", {{"osx10", LanguageSet("2.0", "G-BRU-210-A", "2.10.0.1")},
                               {"macuniversal", LanguageSet("2.0", "G-BRU-210-B", "2.10.0.2") +
                                                    LanguageSet("2.5", "G-BRU-210-C", "2.10.0.3")}}) +
      Product("KOLD", "1.5", {{"osx10", LanguageSet("1.0", "G-OLD-15", "1.5.0.0")}});
  // In the first case 5.0 is offered only on osx10 and 4.9 only for base version 3.0, which leaves
  // 4.0.5 and 4.1. The greater, 4.1, wins, and G-41-B is taken as the last of its two matching
  // sets. In the output CodexVersion changes in place, while Platform, BuildGuid and BuildVersion
  // stand at the end of ProductInfo. Dependencies found in the catalogue lose BaseVersion and gain
  // the new elements. In the third case 4.3 and 4.03 are equal because 3 and 03 are the same
  // number.
  const std::vector<GoldenCase> cases = {
      {"intel: the greatest version on any candidate platform; osx10 is no candidate", false, "4.0",
       Catalogue({Product("KSKT", "4.0.5", {{"macuniversal", LanguageSet("4.0", "G-405", "4.0.5.1")}}),
                  Product("KSKT", "4.1", {{"osx10-64", LanguageSet("4.0", "G-41-A", "4.1.0.1") +
                                                           LanguageSet("4.0", "G-41-B", "4.1.0.2")}}),
                  Product("KSKT", "5.0", {{"osx10", LanguageSet("4.0", "G-50", "5.0.0.0")}}),
                  Product("KSKT", "4.9", {{"macuniversal", LanguageSet("3.0", "G-49", "4.9.0.0")}}),
                  dependencyProducts}),
       Driver("<CodexVersion>1.0</CodexVersion><Platform>osx10-64</Platform><Name>Sketch</Name>" + dependencies),
       Driver("<CodexVersion>4.1</CodexVersion><Name>Sketch</Name>"
              "<Dependencies><Dependency><SAPCode>KBRU</SAPCode><Platform>macuniversal</Platform>"
              "<CodexVersion>2.10</CodexVersion><BuildGuid>G-BRU-210-C</BuildGuid><BuildVersion>2.10.0.3</BuildVersion>"
              "</Dependency><Dependency><SAPCode>KOLD</SAPCode><Platform>osx10</Platform><CodexVersion>1.5</CodexVersion>"
              "<BuildGuid>G-OLD-15</BuildGuid><BuildVersion>1.5.0.0</BuildVersion></Dependency>"
              "<Dependency><SAPCode>KNON</SAPCode><BaseVersion>9.0</BaseVersion></Dependency></Dependencies>"
              "<Platform>osx10-64</Platform><BuildGuid>G-41-B</BuildGuid><BuildVersion>4.1.0.2</BuildVersion>"),
       "4.1", "osx10-64"},
      {"translated ARM: macarm64 before osx10-64, and for a dependency without macuniversal", true, "4.0",
       Catalogue({Product("KSKT", "4.2", {{"osx10-64", LanguageSet("4.0", "G-42-X", "4.2.0.0")},
                                          {"macarm64", LanguageSet("4.0", "G-42-ARM", "4.2.0.9")}}),
                  Product("KARM", "3.0", {{"osx10-64", LanguageSet("3.0", "G-ARM-X", "3.0.0.1")},
                                          {"macarm64", LanguageSet("3.0", "G-ARM-A", "3.0.0.2")}})}),
       Driver("<CodexVersion>1.0</CodexVersion><Dependencies><Dependency><SAPCode>KARM</SAPCode>"
              "<BaseVersion>3.0</BaseVersion></Dependency></Dependencies>"),
       Driver("<CodexVersion>4.2</CodexVersion><Dependencies><Dependency><SAPCode>KARM</SAPCode>"
              "<Platform>macarm64</Platform><CodexVersion>3.0</CodexVersion><BuildGuid>G-ARM-A</BuildGuid>"
              "<BuildVersion>3.0.0.2</BuildVersion></Dependency></Dependencies>"
              "<Platform>macarm64</Platform><BuildGuid>G-42-ARM</BuildGuid><BuildVersion>4.2.0.9</BuildVersion>"),
       "4.2", "macarm64"},
      {"versions that compare equal: the earlier element decides the platform", false, "4.0",
       Catalogue({Product("KSKT", "4.3", {{"osx10-64", LanguageSet("4.0", "G-43-X", "4.3.0.1")}}),
                  Product("KSKT", "4.03", {{"macuniversal", LanguageSet("4.0", "G-43-U", "4.3.0.3")}})}),
       Driver("<CodexVersion>1.0</CodexVersion>"),
       Driver("<CodexVersion>4.3</CodexVersion><Platform>osx10-64</Platform><BuildGuid>G-43-X</BuildGuid>"
              "<BuildVersion>4.3.0.1</BuildVersion>"),
       "4.3", "osx10-64"},
      {"no build for the base version: known dependencies get an empty platform", false, "7.0",
       Catalogue({Product("KSKT", "4.1", {{"osx10-64", LanguageSet("4.0", "G-41", "4.1.0.1")}}), dependencyProducts}),
       Driver("<CodexVersion>1.0</CodexVersion><Platform>osx10-64</Platform>" + dependencies),
       Driver("<CodexVersion>1.0</CodexVersion><Platform>osx10-64</Platform>"
              "<Dependencies><Dependency><SAPCode>KBRU</SAPCode><Platform/><CodexVersion>2.10</CodexVersion>"
              "</Dependency><Dependency><SAPCode>KOLD</SAPCode><Platform/><CodexVersion>1.5</CodexVersion></Dependency>"
              "<Dependency><SAPCode>KNON</SAPCode><BaseVersion>9.0</BaseVersion></Dependency></Dependencies>"),
       "1.0", "osx10-64"},
      {"a driver without CodexVersion keeps its product elements; dependencies use the chosen platform", false,
       "4.0",
       Catalogue({Product("KSKT", "4.1", {{"macuniversal", LanguageSet("4.0", "G-41", "4.1.0.1")}}),
                  Product("KOLD", "1.5", {{"osx10", ""}, {"osx10-64", ""}})}),
       Driver("<Platform>osx10-64</Platform><Dependencies><Dependency><SAPCode>KOLD</SAPCode></Dependency>"
              "</Dependencies>"),
       Driver("<Platform>osx10-64</Platform><Dependencies><Dependency><SAPCode>KOLD</SAPCode>"
              "<Platform>osx10-64</Platform><CodexVersion>1.5</CodexVersion></Dependency></Dependencies>"),
       "1.0", "osx10-64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    translated(c.translated);
    serve(c.catalogue);
    // The reference is taken before the run and read after it, so the checks look at this case's
    // product and not at those of earlier cases, which remain in the metadata.
    ESDProductInfo& p = product("KSKT", c.baseVersion, c.driverIn);
    meta.updateProductInfoFromREZ();
    EXPECT_EQ(Normalised(p.properties.getRef(ESDProductInfo::kDriverXMLData)), Normalised(c.driverOut));
    EXPECT_EQ(p.codexVersion, c.codexVersion);
    EXPECT_EQ(p.platform, c.platform);
  }
}

TEST_F(CatalogueDownloadTest, HostileCataloguesAndFailedDownloadsLeaveTheProductAsItWas) {
  const std::string driver =
      Driver("<CodexVersion>1.0</CodexVersion><Platform>osx10-64</Platform><Dependencies><Dependency>"
             "<SAPCode>KBRU</SAPCode><BaseVersion>2.0</BaseVersion></Dependency></Dependencies>");
  // The cases fall into two groups. With downloadFails false the service delivers a file that
  // yields no usable build. With it true the transfer itself fails, through an error status or a
  // connection cut short. The entity case would expand to an id of 8 times 10, or 80, characters.
  const struct {
    const char* name;
    std::string catalogue;
    const char* scenario;  // null: serve the catalogue
    bool downloadFails;
  } cases[] = {
      {"not XML", "this is not a catalogue <", nullptr, false},
      {"empty", "", nullptr, false},
      {"another root", "<products><product id=\"KSKT\" version=\"9\"/></products>", nullptr, false},
      {"entity expansion",
       "<?xml version=\"1.0\"?><!DOCTYPE c [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
       "<channels><channel><products><product id=\"&b;\" version=\"9\"/></products></channel></channels>",
       nullptr, false},
      // Quotes in the catalogue or the driver never take part in a query.
      {"quotes in attributes",
       Catalogue({Product("KSKT\" or \"1\"=\"1", "9.0", {{"macuniversal", LanguageSet("4.0", "G-BAD", "9.0.0.0")}}),
                  Product("K\"]|//*[\"", "9.0", {{"macuniversal", LanguageSet("4.0\" or \"1\"=\"1", "G-BAD", "9")}})}),
       nullptr, false},
      {"not found", "", R"({"catalogue":"catalogue.xml","rules":[{"prefix":"/core/","status":404}]})", true},
      {"server failure", "", R"({"catalogue":"catalogue.xml","rules":[{"prefix":"/core/","status":500}]})", true},
      {"dropped connection", Catalogue({Product("KSKT", "4.1", {{"macuniversal", LanguageSet("4.0", "G", "4")}})}),
       R"({"catalogue":"catalogue.xml","rules":[{"prefix":"/core/","dropAfter":40}]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(kivo::test::WriteBytes(root + "/catalogue.xml", c.catalogue));
    ASSERT_TRUE(services->setScenario(c.scenario ? c.scenario : R"({"catalogue":"catalogue.xml"})"));
    ESDProductInfo& p = product("KSKT", "4.0", driver);
    meta.updateProductInfoFromREZ();
    EXPECT_EQ(p.codexVersion, "1.0");
    EXPECT_EQ(p.platform, "osx10-64");
    // After a failed download the driver document must be identical byte for byte. When a
    // catalogue did arrive, the document may have been written out again, so only its content is
    // compared.
    if (c.downloadFails)
      EXPECT_EQ(p.properties.getRef(ESDProductInfo::kDriverXMLData), driver);
    else
      EXPECT_EQ(Normalised(p.properties.getRef(ESDProductInfo::kDriverXMLData)), Normalised(driver));
  }
}

// A catalogue that comes late: the download is polled, pausing on the catalogue's clock, never on
// the real one; its result is the same.
TEST_F(CatalogueDownloadTest, ASlowCatalogueIsPolledOnTheCataloguesClock) {
  ASSERT_TRUE(kivo::test::WriteBytes(
      root + "/catalogue.xml",
      Catalogue({Product("KSKT", "4.1", {{"macuniversal", LanguageSet("4.0", "G-41", "4.1.0.7")}})})));
  // The reply is held back for 300 ms of real time, so the first look at the download finds it
  // unfinished and at least one pause has to follow.
  ASSERT_TRUE(services->setScenario(R"({"catalogue":"catalogue.xml","rules":[{"prefix":"/core/","stallMs":300}]})"));
  ESDProductInfo& p = product("KSKT", "4.0", Driver("<CodexVersion>1.0</CodexVersion><Platform>osx10-64</Platform>"));
  meta.updateProductInfoFromREZ();
  EXPECT_EQ(p.codexVersion, "4.1");
  // The clock is new with this test's fixture, so any count above zero comes from this run.
  EXPECT_GT(clock.sleeps(), 0);
}

TEST_F(CatalogueDownloadTest, LargeCataloguesAreReadInBoundedSizeAndTime) {
  const std::string driver =
      Driver("<CodexVersion>1.0</CodexVersion><Platform>osx10-64</Platform><Dependencies><Dependency>"
             "<SAPCode>KBRU</SAPCode><BaseVersion>2.0</BaseVersion></Dependency></Dependencies>");
  std::string many;  // one product element many times: no build for the base version
  // Every element names the right product on a candidate platform but base version 9.9, while the
  // product asks for 4.0. All 20,000 have to be looked at and none may match.
  for (int i = 0; i < 20000; ++i) many += Product("KSKT", "4.1", {{"macuniversal", LanguageSet("9.9", "G", "4")}});
  // Larger than a catalogue may be: not read, although it offers a build.
  const std::string huge =
      Catalogue({Product("KSKT", "4.1", {{"macuniversal", LanguageSet("4.0", "G", "4")}}),
                 "<!--" + std::string(33 * 1024 * 1024, 'x') + "-->"});
  // The catalogue member is a reference, which avoids copying a text of more than 33 MiB. The
  // temporary from Catalogue({many}) stays valid because binding it in this braced initialisation
  // extends its life to that of the array.
  const struct {
    const char* name;
    const std::string& catalogue;
  } large[] = {{"20,000 elements", Catalogue({many})}, {"over the size limit", huge}};
  for (const auto& c : large) {
    SCOPED_TRACE(c.name);
    serve(c.catalogue);
    ESDProductInfo& p = product("KSKT", "4.0", driver);
    meta.updateProductInfoFromREZ();
    EXPECT_EQ(p.codexVersion, "1.0");
    EXPECT_EQ(Normalised(p.properties.getRef(ESDProductInfo::kDriverXMLData)), Normalised(driver));
  }
}

// A catalogue far larger than is read: the download stops once the file passes the limit, so the
// file on disk never holds more, and the product stays as it was.
TEST_F(CatalogueDownloadTest, AnOversizedCatalogueIsStoppedWhileItArrives) {
  // The body served is 4096 times 16384 bytes, that is 67,108,864, twice this limit of 33,554,432.
  // A download that ran to its end would therefore be caught by the size check.
  const uint64_t limit = uint64_t{32} * 1024 * 1024;
  const std::string driver = Driver("<CodexVersion>1.0</CodexVersion><Platform>osx10-64</Platform>");
  // 64 MiB of '<' in 4 KiB pieces, announced with its true length.
  ASSERT_TRUE(services->setScenario(R"({"rules":[{"prefix":"/core/","body":")" + std::string(4096, '<') +
                                    R"(","bodyRepeat":16384}]})"));
  ESDProductInfo& p = product("KSKT", "4.0", driver);
  // The watch has to start before the update, because the file exists only while the run lasts and
  // is gone from the folder afterwards.
  kivo::test::PeakFileSize peak(temporary);
  meta.updateProductInfoFromREZ();
  EXPECT_LE(peak.stop(), limit) << "the catalogue's file passed the limit";
  EXPECT_EQ(p.codexVersion, "1.0");
  EXPECT_EQ(p.properties.getRef(ESDProductInfo::kDriverXMLData), driver);
}

// A clock whose every pause lasts a minute: a deadline of minutes passes after a few polls.
class MinutePauseClock : public KivoUtils::WaitClock {
 public:
  // Time starts at the clock's epoch and advances only through sleepFor, so the time since the
  // epoch is also the total time paused.
  TimePoint now() const override { return Clock::time_point() + std::chrono::minutes(minutes_.load()); }
  // The requested length is ignored: each call counts as one minute. The real pause of one
  // millisecond lets the transfer make some progress between polls without slowing the test.
  void sleepFor(Duration) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++minutes_;
  }

 private:
  // Atomic, so that now and sleepFor may be called from different threads.
  std::atomic<int> minutes_{0};
};

// A server that sends the catalogue at 20 bytes a second (it would take some 20 s): the poll ends at
// the download's deadline, or when the caller's run is cancelled, and the product stays as it was.
TEST_F(CatalogueDownloadTest, ADrippingCatalogueEndsAtTheDeadlineOrACancel) {
  const std::string driver = Driver("<CodexVersion>1.0</CodexVersion><Platform>osx10-64</Platform>");
  ASSERT_TRUE(kivo::test::WriteBytes(
      root + "/catalogue.xml",
      Catalogue({Product("KSKT", "4.1", {{"macuniversal", LanguageSet("4.0", "G-41", "4.1.0.7")}})})));
  ASSERT_TRUE(services->setScenario(R"({"catalogue":"catalogue.xml","rules":[{"prefix":"/core/","rateLimit":20}]})"));
  struct Case {
    const char* name;
    bool cancel;  // else the deadline ends it
  } cases[] = {{"the deadline passes", false}, {"the run is cancelled", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each pass, so its minutes count from zero and the deadline check below can
    // use them directly.
    MinutePauseClock minutes;
    // Only the deadline pass gets the minute clock. The cancelled pass keeps the fixture's clock,
    // so its end is decided by the callback.
    if (!c.cancel) meta.setCatalogueClock(&minutes);
    std::atomic<int> asked{0};
    ESDProductInfo& p = product("KSKT", "4.0", driver);
    // The callback is asked whether to stop. In the deadline pass the first operand is false, so
    // it always answers no and leaves the counter alone. In the cancel pass it answers no, no,
    // then yes on the third call.
    meta.updateProductInfoFromREZ([&] { return c.cancel && ++asked >= 3; });
    if (c.cancel) {
      // Exactly three also shows that the callback is not asked again once it has said yes.
      EXPECT_EQ(asked.load(), 3) << "the poll ended at the cancel";
    } else {
      // The clock moves in whole minutes, so the pause that crosses the deadline can overshoot it
      // by up to one step. The extra minute allows for that.
      EXPECT_LE(minutes.now() - KivoUtils::WaitClock::TimePoint(), ESDMetaData::kCatalogueDownloadLimit + std::chrono::minutes(1));
    }
    EXPECT_EQ(p.codexVersion, "1.0");
    EXPECT_EQ(p.properties.getRef(ESDProductInfo::kDriverXMLData), driver);
    // The minute clock is destroyed at the end of this pass, so the metadata must stop pointing to
    // it first. The next pass also relies on finding the fixture's clock in place.
    meta.setCatalogueClock(&clock);
  }
}

}  // namespace
