// Product and suite metadata read from fixture bundles: driver file, Application.json, command line,
// suite file, counters and install weights.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "KivoUtils/CommandLineParser.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "support/BundleFixture.h"
#include "support/FifoWatchdog.h"
#include "support/Sandbox.h"
#include "support/SinkRecorder.h"

namespace {

using kivo::test::BundleFixture;

// Reads one value out of a document. XML that does not parse gives "", so a test that expects ""
// also needs a query on the same document that finds text, or a broken document would pass.
std::string ValueOf(const std::string& xml, const std::string& query) {
  KivoUtils::XMLParser1 parser;
  std::string value;
  if (parser.initWithXMLString(xml)) parser.stringValueForXQuery(query, value);
  return value;
}

// Wraps the body as the one ProductInfo of a driver document. The body goes in as it stands, so
// callers escape their own entities, as in "Pixel &amp; Co".
std::string Driver(const std::string& productInfoBody) {
  return "<?xml version=\"1.0\"?><DriverInfo><ProductInfo>" + productInfoBody + "</ProductInfo></DriverInfo>";
}

// Each test gets its own sandbox, bundle, settings and record. The member order matters: bundle_
// is built from sandbox_ and meta_ takes the address of config_, so each must follow what it uses
// and is destroyed before it.
class ProductMetadataTest : public ::testing::Test {
 protected:
  kivo::test::Sandbox sandbox_;
  BundleFixture bundle_{sandbox_};
  ConfigXml config_;
  ESDMetaData meta_{&config_};
};

TEST_F(ProductMetadataTest, DriverFileGivesTheProductAndItsFlags) {
  const std::string path = bundle_.writeBeside(
      "products/driver.xml",
      Driver("<SAPCode>KPLN</SAPCode><Name>Plain</Name><EsdDisplayName>Pixel &amp; Co</EsdDisplayName>"
             "<CodexVersion>4.1</CodexVersion><Platform>osx10-64</Platform><BaseVersion>4.0</BaseVersion>"
             "<EsdDirectory>payload</EsdDirectory><IsNonNBProduct>TRUE</IsNonNBProduct>"
             "<IsNBDRequired>true</IsNBDRequired><MinimumSupportedRuntimeVersion>5.2</MinimumSupportedRuntimeVersion>"
             "<SupportedLanguages><Language locale='de_DE'/><Language locale='en_US'/><Language locale='de_DE'/>"
             "</SupportedLanguages>"));
  // Reading a driver file adds one product record and points currentProduct at it; the product's
  // name and version are then also those of the whole record.
  ASSERT_TRUE(meta_.initWithDriverXml(path));
  ASSERT_EQ(1u, meta_.products.size());
  ESDProductInfo& p = *meta_.currentProduct;
  EXPECT_EQ(1, p.position);
  EXPECT_EQ("KPLN", p.sapCode);
  EXPECT_EQ("Pixel & Co", p.productName);  // the text a person reads, entities read
  EXPECT_EQ("4.1", p.codexVersion);
  EXPECT_EQ("osx10-64", p.platform);
  EXPECT_EQ("4.0", p.baseVersion);
  // The field keeps the folder as the driver file wrote it; only the kept driver document carries
  // the absolute form.
  EXPECT_EQ("payload", p.esdDirectory);
  EXPECT_EQ("Pixel & Co", meta_.name);
  EXPECT_EQ("4.1", meta_.codexVersion);
  EXPECT_FALSE(meta_.isNonNBProduct());  // only the exact text "true"
  // The driver has no IsQRMRequired element, and absence counts as required.
  EXPECT_TRUE(meta_.isQRMRequired());
  EXPECT_TRUE(meta_.isNBDRequired());
  EXPECT_EQ("5.2", meta_.minimumSupportedRuntimeVersion);
  // The driver lists de_DE twice; the second one is dropped.
  EXPECT_EQ((std::vector<std::string>{"de_DE", "en_US"}), meta_.supportedLanguages);
  // The driver document is kept, with the product folder made absolute beside the driver file.
  const std::string driver = p.properties.getRef("driverXMLData");
  EXPECT_EQ(bundle_.products() + "/payload", ValueOf(driver, "/DriverInfo/ProductInfo/EsdDirectory"));
  EXPECT_EQ("KPLN", ValueOf(driver, "/DriverInfo/ProductInfo/SAPCode"));
}

TEST_F(ProductMetadataTest, QRMRequiredIsFalseOnlyForTheExactWordFalse) {
  // Only the lower-case word "false" switches the flag off. An absent element, "False" and "yes"
  // all leave it on, the reverse of the flags that need an exact "true".
  const struct {
    const char* element;
    bool required;
  } cases[] = {{"", true},
               {"<IsQRMRequired>False</IsQRMRequired>", true},
               {"<IsQRMRequired>yes</IsQRMRequired>", true},
               {"<IsQRMRequired>false</IsQRMRequired>", false}};
  for (const auto& c : cases) {
    // A new record for each case, because a record collects one product per read and would carry
    // flags over from the case before.
    ESDMetaData meta(&config_);
    // Every case overwrites the same driver file. The language list is there because a driver
    // without one sends the reader on to Application.json.
    const std::string path = bundle_.writeBeside(
        "products/driver.xml", Driver(std::string("<SAPCode>A</SAPCode><Name>A</Name>") + c.element +
                                      "<SupportedLanguages><Language locale='mul'/></SupportedLanguages>"));
    ASSERT_TRUE(meta.initWithDriverXml(path));
    EXPECT_EQ(c.required, meta.isQRMRequired()) << c.element;
  }
}

TEST_F(ProductMetadataTest, MultilingualKeepsTheDefaults) {
  // "mul" stands second, after a real locale, so the test shows that it overrides the whole list:
  // de_DE is neither kept alone nor added to the defaults.
  const std::string path = bundle_.writeBeside(
      "products/driver.xml",
      Driver("<SAPCode>A</SAPCode><Name>A</Name><SupportedLanguages><Language locale='de_DE'/>"
             "<Language locale='mul'/></SupportedLanguages>"));
  ASSERT_TRUE(meta_.initWithDriverXml(path));
  // The fixed count guards the comparison that follows, which would also hold if the default list
  // had become empty or lost entries.
  EXPECT_EQ(35u, meta_.supportedLanguages.size());
  EXPECT_EQ(ESDMetaData::defaultSupportedLanguages(), meta_.supportedLanguages);
}

TEST_F(ProductMetadataTest, LanguagesComeFromApplicationJsonWhenTheDriverHasNone) {
  // One driver file serves every case. It has no SupportedLanguages, and its EsdDirectory makes
  // the reader look for products/A_1/Application.json.
  const std::string path =
      bundle_.writeBeside("products/driver.xml", Driver("<SAPCode>A</SAPCode><Name>A</Name><EsdDirectory>A_1</EsdDirectory>"));
  const struct {
    const char* name;
    const char* json;  // null: no file
    // The list expected afterwards. Readable JSON without a list gives an empty result, while an
    // unreadable file leaves the defaults. In the "sorted set" row fr_FR, de_DE, fr_FR and an
    // entry without a locale become "", de_DE, fr_FR.
    std::vector<std::string> languages;
    // Rows that leave this out get false, so only the last row uses a FIFO.
    bool fifo = false;  // a FIFO in place of the file
  } cases[] = {
      {"missing file keeps the defaults", nullptr, ESDMetaData::defaultSupportedLanguages()},
      {"not JSON keeps the defaults", "{oops", ESDMetaData::defaultSupportedLanguages()},
      {"no list empties", R"({"Name": "A"})", {}},
      {"sorted set", R"({"SupportedLanguages": {"Language": [{"locale": "fr_FR"}, {"locale": "de_DE"}, {"locale": "fr_FR"}, {}]}})",
       {"", "de_DE", "fr_FR"}},
      {"mul keeps the defaults", R"({"SupportedLanguages": {"Language": [{"locale": "mul"}]}})",
       ESDMetaData::defaultSupportedLanguages()},
      {"a FIFO keeps the defaults", nullptr, ESDMetaData::defaultSupportedLanguages(), true},
  };
  for (const auto& c : cases) {
    // What the row before left at this path is removed first. Otherwise the missing-file row could
    // find a file, and mkfifo would fail on a name that already exists.
    const std::string json = bundle_.products() + "/A_1/Application.json";
    ::remove(json.c_str());
    if (c.json != nullptr) BundleFixture::Write(json, c.json);
    if (c.fifo) {
      // mkfifo makes no parent folders, so A_1 must exist by now; the rows before this one have
      // written their files there.
      ASSERT_EQ(0, ::mkfifo(json.c_str(), 0600)) << c.name;
    }
    ESDMetaData meta(&config_);
    bool read = false;
    // Opening a FIFO for reading normally blocks until someone opens it for writing. The read
    // therefore runs under a watchdog, and its result comes back through the captured flag.
    EXPECT_TRUE(kivo::test::EndsWithoutAWriter(json, [&] { read = meta.initWithDriverXml(path); }))
        << c.name << ": the reader waited for a writer";
    // A language file that cannot be read does not fail the driver: the call still returns true in
    // every row.
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(c.languages, meta.supportedLanguages) << c.name;
  }
}

TEST_F(ProductMetadataTest, ApplicationJsonOutsideTheProductsFolderIsNotRead) {
  // The file exists and is well formed, so only its place can keep it from being used. If it were
  // read, xx_XX would replace the defaults.
  bundle_.writeBeside("secret/Application.json", R"({"SupportedLanguages": {"Language": [{"locale": "xx_XX"}]}})");
  // From the products folder, "../secret" leads to the folder next to it, where the file above was
  // written.
  const std::string path = bundle_.writeBeside(
      "products/driver.xml", Driver("<SAPCode>A</SAPCode><Name>A</Name><EsdDirectory>../secret</EsdDirectory>"));
  // The recorder has to exist before the read, since the message checked below is logged during
  // it.
  kivo::test::SinkRecorder log;
  ASSERT_TRUE(meta_.initWithDriverXml(path));
  EXPECT_EQ(ESDMetaData::defaultSupportedLanguages(), meta_.supportedLanguages);
  EXPECT_TRUE(log.contains("Failed to read application json at path")) << log.all();
}

TEST_F(ProductMetadataTest, DriverFileIsFoundInEitherCase) {
  const std::string written =
      bundle_.writeBeside("products/Driver.xml", Driver("<SAPCode>UPPER</SAPCode><Name>U</Name>"));
  // The file on disk is Driver.xml and the path asks for driver.xml. On a volume that ignores case
  // the open succeeds directly; on one that does not, the reader has to find the other spelling
  // itself.
  ASSERT_TRUE(meta_.initWithDriverXml(bundle_.products() + "/driver.xml"));
  EXPECT_EQ("UPPER", meta_.currentProduct->sapCode);
  (void)written;
}

TEST_F(ProductMetadataTest, MissingOrBrokenDriverLeavesAnEmptyRecord) {
  // The two failures differ: here there is no file at all, below there is one whose root element
  // is never closed.
  EXPECT_FALSE(meta_.initWithDriverXml(bundle_.products() + "/driver.xml"));
  const std::string broken = bundle_.writeBeside("products/driver.xml", "<DriverInfo>");
  EXPECT_FALSE(meta_.initWithDriverXml(broken));
  // A failed read still adds its product record, so two failed calls leave two. Callers cannot
  // take the size of the list as the number of products that were read.
  ASSERT_EQ(2u, meta_.products.size());
  // currentProduct is set even after a failure. A position of -1 marks a record that was not
  // filled, since filled ones count from 1.
  EXPECT_EQ(-1, meta_.currentProduct->position);
  EXPECT_EQ("", meta_.name);
}

TEST_F(ProductMetadataTest, CommandLineProductIsNamedAfterItsSAPCode) {
  KivoUtils::CommandLineParser parser;
  // The first entry takes the place of the program name, as in main, and the count passed below
  // includes it: 6 for five options.
  const char* argv[] = {"Install", "--sapCode=KDRW", "--codexVersion=3.0", "--productPlatform=macArm64",
                        "--baseVersion=3.0", "--isNonNBProduct=true"};
  ASSERT_TRUE(parser.parseCommandLineArguments(6, argv));
  ASSERT_TRUE(meta_.initWithCommandLine(parser));
  ESDProductInfo& p = *meta_.currentProduct;
  // The command line gives no name, so the SAP code serves as the product's name and, through it,
  // as the record's.
  EXPECT_EQ("KDRW", p.productName);
  EXPECT_EQ("KDRW", meta_.name);
  EXPECT_EQ("3.0", meta_.codexVersion);
  EXPECT_EQ(1, p.position);
  EXPECT_TRUE(meta_.isNonNBProduct());
  const std::string driver = p.properties.getRef("driverXMLData");
  // The driver document made from the command line spells this element SapCode, while driver files
  // use SAPCode. XML names are case-sensitive, so code that queries the document must know which
  // source it came from; the next check pins that the other spelling finds nothing.
  EXPECT_EQ("KDRW", ValueOf(driver, "/DriverInfo/ProductInfo/SapCode"));
  EXPECT_EQ("", ValueOf(driver, "/DriverInfo/ProductInfo/SAPCode"));
  EXPECT_EQ("macArm64", ValueOf(driver, "/DriverInfo/ProductInfo/Platform"));
  EXPECT_EQ("3.0", ValueOf(driver, "/DriverInfo/ProductInfo/CodexVersion"));
}

TEST_F(ProductMetadataTest, CommandLineValuesCannotAddMarkupToTheDriverDocument) {
  KivoUtils::CommandLineParser parser;
  // The value closes the SapCode element, adds an element of its own and opens SapCode again.
  // Pasted unescaped into the document it would still be well-formed XML, so no parse error would
  // reveal it.
  const char* argv[] = {"Install", "--sapCode=A</SapCode><Injected>1</Injected><SapCode>"};
  ASSERT_TRUE(parser.parseCommandLineArguments(2, argv));
  ASSERT_TRUE(meta_.initWithCommandLine(parser));
  const std::string driver = meta_.currentProduct->properties.getRef("driverXMLData");
  EXPECT_EQ("", ValueOf(driver, "//Injected"));
  // The whole option comes back as the text of one element, so its angle brackets were escaped
  // when the document was written. This also proves that the document parses, which the empty
  // result above does not.
  EXPECT_EQ("A</SapCode><Injected>1</Injected><SapCode>", ValueOf(driver, "/DriverInfo/ProductInfo/SapCode"));
}

// ---- Suite ----

std::string FWEntry(const std::string& name, const std::string& sap, const std::string& size,
                    const std::string& dependencies, const std::string& extra = "") {
  // The SAP code doubles as the product folder, so "ALPH" lives in folder ALPH. Dependencies go
  // inside FWData, whereas the extra text goes directly under ProductInfo, where icons and
  // conflicting processes belong.
  return "<ProductInfo><Name>" + name + "</Name><IsSelected>true</IsSelected><InstallerType>FW</InstallerType>" +
         extra + "<InstallData><FWData><SAPCode>" + sap + "</SAPCode><CodexVersion>1.0</CodexVersion>"
         "<Platform>osx10-64</Platform><EsdDirectory>" + sap + "</EsdDirectory><InstallSize>" + size +
         "</InstallSize>" + dependencies + "</FWData></InstallData></ProductInfo>";
}

TEST_F(ProductMetadataTest, SuiteFileGivesTheSuiteAndItsProducts) {
  // This must be set before the suite is read: the more-info address is picked during the read,
  // and STAGE selects the one under Stage.
  config_.setProperty("environment", "STAGE");
  // One product for each of the three installer types. The repeated icon size and the repeated
  // locale are deliberate, as the checks below show how each kind of repeat is handled.
  const std::string suite =
      "<SuiteInfo><SuiteName>Kivo Set</SuiteName><CodexVersion>9.0</CodexVersion>"
      "<IsNonNBSuite>true</IsNonNBSuite><IsQRMRequired>false</IsQRMRequired>"
      "<Icons><Size88x84 path='icons//a.png'/><Size176x168 path='icons/b.png'/><Size88x84 path='icons/c.png'/></Icons>"
      "<MinimumSupportedRuntimeVersion>6.0</MinimumSupportedRuntimeVersion>"
      "<SupportedLanguages><Locale>fr_FR</Locale><Locale>de_DE</Locale><Locale>fr_FR</Locale></SupportedLanguages>"
      "<ProductInfos>" +
      FWEntry("Alpha", "ALPH", "100",
              "<Dependencies><Dependency><EsdDirectory>D1</EsdDirectory><InstallSize>20</InstallSize></Dependency>"
              "<Dependency><EsdDirectory>D2</EsdDirectory><InstallSize>30</InstallSize></Dependency></Dependencies>",
              "<Icons><Size20x19 path='p/i.png'/></Icons><ConflictingProcesses><ConflictingProcess>x</ConflictingProcess>"
              "</ConflictingProcesses>") +
      "<ProductInfo><Name>Old</Name><InstallerType>Pelt</InstallerType></ProductInfo>"
      "<ProductInfo><Name>Foo Bar-Pro</Name><IsSelected>false</IsSelected><InstallerType>ThirdParty</InstallerType>"
      "<InstallData><ThirdPartyData><CodexVersion>9</CodexVersion><Platform>osx10</Platform>"
      "<EsdDirectory>third</EsdDirectory><InstallSize>5</InstallSize><DefaultInstallDir>[UserHome]/Foo</DefaultInstallDir>"
      "<MoreInfoUrl><Prod><Language>https://prod/info</Language></Prod><Stage><Language>https://stage/info</Language></Stage></MoreInfoUrl>"
      "<InstallCommand><Path>bin/setup</Path><Arguments><Argument>-q</Argument><Argument>--dir=[installDir]</Argument></Arguments>"
      "<SuccessExitCodes><ExitCode>0</ExitCode><ExitCode>3010</ExitCode></SuccessExitCodes></InstallCommand>"
      "<LaunchCommand><Path>/Applications/Foo.app</Path></LaunchCommand>"
      "</ThirdPartyData></InstallData></ProductInfo>"
      "</ProductInfos></SuiteInfo>";
  const std::string path = bundle_.writeBeside("products/SuiteInfo.xml", suite);
  bundle_.writeBeside("products/third/bin/setup", "#!/bin/sh\n");
  ASSERT_TRUE(meta_.initWithSuiteXml(path));

  EXPECT_EQ("Kivo Set", meta_.name);
  EXPECT_EQ("9.0", meta_.codexVersion);
  // For a suite this flag comes from IsNonNBSuite, though it is read through the same method as a
  // product's IsNonNBProduct.
  EXPECT_TRUE(meta_.isNonNBProduct());
  EXPECT_FALSE(meta_.isQRMRequired());
  // The element is absent and the answer is false. An absent IsQRMRequired means true, so the two
  // flags have opposite defaults.
  EXPECT_FALSE(meta_.isNBDRequired());
  EXPECT_EQ("6.0", meta_.minimumSupportedRuntimeVersion);
  // A suite's languages keep document order and repeats, unlike a driver's, which lose their
  // repeats.
  EXPECT_EQ((std::vector<std::string>{"fr_FR", "de_DE", "fr_FR"}), meta_.supportedLanguages);
  // Size88x84 occurs twice, and the later path replaces the earlier one.
  EXPECT_EQ("icons/c.png", meta_.icons["Size88x84"]);
  EXPECT_EQ("icons/b.png", meta_.icons["Size176x168"]);
  ASSERT_EQ(3u, meta_.products.size());
  // After a suite read, currentProduct is the last product of the list, not the first or a
  // selected one.
  EXPECT_EQ(meta_.products.back(), meta_.currentProduct);

  ESDProductInfo& alpha = *meta_.products[0];
  EXPECT_EQ(1, alpha.position);
  // The installer type is stored as a number: FW is 0, Pelt 1 and ThirdParty 2.
  EXPECT_EQ(0, alpha.installerType);
  EXPECT_EQ("ALPH", alpha.sapCode);
  // The size includes the dependencies: 100 + 20 + 30 = 150, stored as text again.
  EXPECT_EQ("150", alpha.installSize);
  EXPECT_EQ("p/i.png", alpha.icons.at("Size20x19"));
  // The conflicting processes are kept as XML text, tags included, not as a list of names.
  EXPECT_NE(std::string::npos, alpha.conflictingProcesses.find("<ConflictingProcess>x</ConflictingProcess>"));
  const std::string driver = alpha.properties.getRef("driverXMLData");
  // A suite product's relative folder is made absolute against the bundle folder, the parent of
  // the products folder that holds the suite file. A driver file's folder is resolved beside the
  // driver instead.
  EXPECT_EQ(bundle_.bundleFolder() + "/ALPH", ValueOf(driver, "/DriverInfo/ProductInfo/EsdDirectory"));
  EXPECT_EQ("ALPH", ValueOf(driver, "/DriverInfo/ProductInfo/SAPCode"));
  // XPath counts from 1, so this is the second dependency. Dependency folders are made absolute in
  // the same way as the product's own.
  EXPECT_EQ(bundle_.bundleFolder() + "/D2", ValueOf(driver, "/DriverInfo/ProductInfo/Dependencies/Dependency[2]/EsdDirectory"));

  ESDProductInfo& old = *meta_.products[1];
  EXPECT_EQ(1, old.installerType);
  EXPECT_EQ(2, old.position);
  EXPECT_EQ("", old.isSelected);  // absent element: not selected

  ESDProductInfo& third = *meta_.products[2];
  EXPECT_EQ(2, third.installerType);
  // A third-party entry has no SAPCode, so the code is made from its name without the space and
  // the hyphen: "Foo Bar-Pro" becomes "FooBarPro".
  EXPECT_EQ("FooBarPro", third.sapCode);
  EXPECT_EQ("https://stage/info", third.moreInfoUrl);
  // Placeholders such as [UserHome] here and [installDir] in the arguments are stored unexpanded.
  EXPECT_EQ("[UserHome]/Foo", third.properties.getRef("DefaultInstallDir"));
  // Third-party products get no driver document, so users of driverXMLData must expect it to be
  // empty.
  EXPECT_TRUE(third.properties.getRef("driverXMLData").empty());
  EXPECT_EQ((std::vector<std::string>{"-q", "--dir=[installDir]"}), third.installCommand.arguments);
  // Exit codes stay text, so they have to be compared as strings or converted first.
  EXPECT_EQ((std::vector<std::string>{"0", "3010"}), third.installCommand.successExitCodes);
  EXPECT_EQ("/Applications/Foo.app", third.launchCommand.path);

  // Only Alpha counts: Foo Bar-Pro says false, and Old has no IsSelected element.
  EXPECT_EQ(1u, meta_.getSelectedProductCount());
}

TEST_F(ProductMetadataTest, ThirdPartyInstallCommandIsJoinedToTheAbsoluteProductFolder) {
  const std::string third = bundle_.products() + "/third";
  BundleFixture::Write(third + "/bin/setup", "");
  ConfigXml config;
  // The product is read on its own, without a suite file or an ESDMetaData around it.
  ESDProductInfo product(&config);
  // The product folder is absolute here (relative ones resolve against the current directory).
  ASSERT_TRUE(product.initWithSuiteProductXml(
      "<ProductInfo><Name>T</Name><InstallerType>ThirdParty</InstallerType><InstallData><ThirdPartyData>"
      "<EsdDirectory>" + third + "</EsdDirectory><InstallCommand><Path>bin/setup</Path></InstallCommand>"
      "</ThirdPartyData></InstallData></ProductInfo>"));
  EXPECT_EQ(third + "/bin/setup", product.installCommand.path);
}

TEST_F(ProductMetadataTest, ThirdPartyInstallCommandLeavingItsFolderIsNotUsed) {
  const std::string third = bundle_.products() + "/third";
  // This file is here for its folder: symlink below makes no parent folders, so third has to exist
  // first.
  BundleFixture::Write(third + "/keep", "");
  // The tool really exists outside the product folder, so a refusal cannot be explained by a
  // missing file.
  BundleFixture::Write(bundle_.bundleFolder() + "/outside/tool", "");
  ASSERT_EQ(0, ::symlink((bundle_.bundleFolder() + "/outside").c_str(), (third + "/linked").c_str()));
  // Two ways out of products/third: "../../outside/tool" climbs to the bundle folder in plain
  // text, while "linked/tool" looks as if it stayed inside and is only found out by following the
  // link.
  for (const char* command : {"../../outside/tool", "linked/tool"}) {
    ConfigXml config;
    ESDProductInfo product(&config);
    kivo::test::SinkRecorder log;
    // The product itself is still accepted. Only the command's path is left empty, so a caller
    // must check the path before running it.
    ASSERT_TRUE(product.initWithSuiteProductXml(
        "<ProductInfo><Name>T</Name><InstallerType>ThirdParty</InstallerType><InstallData><ThirdPartyData>"
        "<EsdDirectory>" + third + "</EsdDirectory><InstallCommand><Path>" + command + "</Path></InstallCommand>"
        "</ThirdPartyData></InstallData></ProductInfo>"));
    EXPECT_EQ("", product.installCommand.path) << command;
    EXPECT_TRUE(log.contains("leaves its product folder")) << command;
  }
}

TEST_F(ProductMetadataTest, MoreInfoAddressFollowsTheEnvironmentExactly) {
  const struct {
    const char* environment;
    // The names are compared with their case, and each environment has two accepted spellings. QE
    // and lower-case "prod" match neither, which gives an empty address, not the production one.
    const char* url;
  } cases[] = {{"PROD", "P"}, {"PRODUCTION", "P"}, {"STG", "S"}, {"STAGE", "S"}, {"QE", ""}, {"prod", ""}};
  for (const auto& c : cases) {
    ConfigXml config;
    config.setProperty("environment", c.environment);
    ESDProductInfo product(&config);
    ASSERT_TRUE(product.initWithSuiteProductXml(
        "<ProductInfo><Name>T</Name><InstallerType>ThirdParty</InstallerType><InstallData><ThirdPartyData>"
        "<MoreInfoUrl><Prod><Language>P</Language></Prod><Stage><Language>S</Language></Stage></MoreInfoUrl>"
        "</ThirdPartyData></InstallData></ProductInfo>"));
    EXPECT_EQ(c.url, product.moreInfoUrl) << c.environment;
  }
}

TEST_F(ProductMetadataTest, UnknownInstallerTypeStopsTheSuiteAndKeepsEarlierProducts) {
  // The type of the third entry is not a known one, and a valid fourth follows to show whether
  // reading goes on after the failure.
  const std::string suite = "<SuiteInfo><SuiteName>S</SuiteName><ProductInfos>" + FWEntry("A", "AAA", "1", "") +
                            FWEntry("B", "BBB", "1", "") +
                            "<ProductInfo><Name>C</Name><InstallerType>MSI</InstallerType></ProductInfo>" +
                            FWEntry("D", "DDD", "1", "") + "</ProductInfos></SuiteInfo>";
  ASSERT_FALSE(meta_.initWithSuiteXml(bundle_.writeBeside("products/SuiteInfo.xml", suite)));
  // A, B and the record begun for C remain; D is never reached. After a false return the list
  // therefore holds usable products with one unfilled record at its end, recognisable by position
  // -1.
  ASSERT_EQ(3u, meta_.products.size());
  EXPECT_EQ(1, meta_.products[0]->position);
  EXPECT_EQ(2, meta_.products[1]->position);
  EXPECT_EQ(-1, meta_.products[2]->position);
}

TEST_F(ProductMetadataTest, SuiteWithoutProductsOrLanguages) {
  // A bare root element is a valid suite, so success does not mean that there is a product.
  ASSERT_TRUE(meta_.initWithSuiteXml(bundle_.writeBeside("products/suiteinfo.xml", "<SuiteInfo/>")));
  EXPECT_TRUE(meta_.products.empty());
  // The built-in language list is not used for a suite: no list in the file means an empty list
  // here.
  EXPECT_TRUE(meta_.supportedLanguages.empty());
  // With no product read, currentProduct is null and must be tested before use.
  EXPECT_EQ(nullptr, meta_.currentProduct);
  EXPECT_FALSE(meta_.initWithSuiteXml(bundle_.products() + "/missing.xml"));
}

TEST_F(ProductMetadataTest, ThirdPartyCommandNeedsAPath) {
  ThirdPartyCommand command;
  // The command has an argument but no path. The call fails, and the argument is not left behind
  // in the object either.
  EXPECT_FALSE(command.initWithXml("<InstallCommand><Arguments><Argument>a</Argument></Arguments></InstallCommand>"));
  EXPECT_TRUE(command.arguments.empty());
  EXPECT_TRUE(command.initWithXml("<LaunchCommand><Path>/a//b/./c/</Path></LaunchCommand>"));
  // The path is normalised: the doubled slash, the "." step and the final slash go. The root
  // element may be InstallCommand or LaunchCommand.
  EXPECT_EQ("/a/b/c", command.path);
  EXPECT_FALSE(command.initWithXml("not xml"));
}

// ---- Counters and weights ----

TEST_F(ProductMetadataTest, CountersAndInstallWeights) {
  // Sizes and selection are text, as they are after a file has been read. The third product is not
  // selected but has by far the largest size, so it would distort the weights if it were counted.
  const struct {
    const char* size;
    const char* selected;
    bool completed;
    bool skipped;
  } products[] = {{"100", "true", true, false}, {"300", "true", false, false}, {"999", "false", false, true}};
  for (const auto& p : products) {
    ESDProductInfo* product = meta_.addProduct();
    product->installSize = p.size;
    product->isSelected = p.selected;
    product->completed = p.completed;
    product->skipped = p.skipped;
  }
  EXPECT_EQ(2u, meta_.getSelectedProductCount());
  EXPECT_EQ(1u, meta_.getCompletedProductCount());
  EXPECT_EQ(1u, meta_.getSkippedProductCount());
  meta_.computeProductInstallWeights();
  // Weights are shares of the selected total: 100 / (100 + 300) = 0.25 and 300 / 400 = 0.75. The
  // unselected 999 is left out of the sum, and that product's own weight is 1.
  EXPECT_FLOAT_EQ(0.25f, meta_.products[0]->installWeight);
  EXPECT_FLOAT_EQ(0.75f, meta_.products[1]->installWeight);
  EXPECT_FLOAT_EQ(1.0f, meta_.products[2]->installWeight);

  // "0" and an empty size both add nothing, so the selected total becomes 0. The two selected
  // products then get 1 / 2 each; the third still does not count, or the shares would be thirds.
  meta_.products[0]->installSize = "0";
  meta_.products[1]->installSize = "";
  meta_.computeProductInstallWeights();  // no sizes: equal shares, never a division by zero
  EXPECT_FLOAT_EQ(0.5f, meta_.products[0]->installWeight);
  EXPECT_FLOAT_EQ(0.5f, meta_.products[1]->installWeight);
}

TEST_F(ProductMetadataTest, HideProductLaunchAppliesToEveryProduct) {
  // Products are added before the setter is called, as it is checked on existing records. Without
  // them the loop below would run no check at all.
  meta_.addProduct();
  meta_.addProduct();
  meta_.setHideProductLaunch("true");
  for (auto it = meta_.getProductsBegin(); it != meta_.getProductsEnd(); ++it) {
    EXPECT_EQ("true", (*it)->hideProductLaunch);
  }
}

}  // namespace
