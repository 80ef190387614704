// The installed-products query library over real databases, bundles, a catalogue file and the
// stand-in query library.
#include "workflow/NBAppsLib.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/AppBundles.h"
#include "support/FwpimTestSupport.h"
#include "support/Sandbox.h"
#include "workflow/FWPIMInterfaceHelper.h"

namespace {

using NBAppsLib::ProductID;
using NBAppsLib::ProductInstallationInfo;
using NBAppsLib::ProductPackageType;
using Codes = std::map<ProductID, ProductPackageType>;

// One catalogue product: id, optional custom entries, platform id and the platform's elements.
std::string Product(const std::string& id, const std::string& platform, const std::string& elements,
                    const std::string& custom = "") {
  // The id, platform and elements are pasted in without escaping, so a caller must pass text that
  // is already valid XML: the filter test writes a quote in an id as &quot;. With an empty
  // `custom` the custom-data element is left out altogether.
  return "<product id=\"" + id + "\">" + (custom.empty() ? "" : "<custom-data>" + custom + "</custom-data>") +
         "<platforms><platform id=\"" + platform + "\">" + elements + "</platform></platforms></product>";
}
// The value becomes element text, where a bare quote is legal XML. That is why an exclusion can be
// written as say"what while the product id it matches needs the escaped form.
std::string Entry(const std::string& key, const std::string& value) {
  return "<custom-entry key=\"" + key + "\"><value>" + value + "</value></custom-entry>";
}
// Exclusions sit in custom-data of the channel, beside the products element, whereas the entries
// given to Product sit inside that one product.
std::string Channel(const std::string& name, const std::string& products, const std::string& exclusions = "") {
  return "<channel name=\"" + name + "\">" +
         (exclusions.empty() ? "" : "<custom-data>" + exclusions + "</custom-data>") + "<products>" + products +
         "</products></channel>";
}
// The productCode is the same marker that Bundle writes, so packageType is what tells the two
// apart and the key has to come from packageCode.
std::string FwPackage(const std::string& packageCode) {
  return "<package productCode=\"zubroCode_NonPelt\" packageType=\"fwPackage\" packageCode=\"" + packageCode + "\"/>";
}
// There is no packageType attribute here; the tests expect such a package to be reported as
// kPackageProductCode, with its code as the first part of the key.
std::string Payload(const std::string& code) { return "<package productCode=\"" + code + "\"/>"; }
std::string Bundle(const std::string& id, const std::string& version) {
  return "<package productCode=\"zubroCode_NonPelt\" packageType=\"bundle\" bundleID=\"" + id +
         "\" bundleVersion=\"" + version + "\"/>";
}

class NBAppsLibTest : public ::testing::Test {
 protected:
  // An application roots value inherited from the shell that starts the tests is dropped, so it
  // cannot reach the code under test.
  NBAppsLibTest() {
    ::unsetenv("KIVO_APPLICATION_ROOTS");
    // The process-wide binding is made on the stand-in library before anything asks for it.
    FWPIMInterfaceHelper::getInstance(fwpimtest::SharedLibraryFolder());
  }

  // Replaces the whole catalogue: opening the stream truncates the old file, and the temporary
  // stream is closed at the end of the statement, so the text is on disk before the helper
  // returns.
  void WriteCatalogue(const std::string& channels) {
    const std::string folder = sandbox_.root() + "/Users/Shared/Zubro/Kivo";
    kivo::test::MakeFolders(folder);
    std::ofstream(folder + "/rez") << "<channels>" << channels << "</channels>";
  }
  // pdb.db with payloads and their states.
  void RecordPayloads(const std::vector<std::pair<std::string, int>>& payloads) {
    // The inserts below need the payloads table and nothing else in this helper makes it, so a
    // session is opened and closed first to have pdb.db in place.
    PdbSession* session = nullptr;
    // A failed ASSERT in a helper returns from the helper alone; the calling test goes on, without
    // the rows it asked for.
    ASSERT_EQ(pdbOpenSession(&session, 6), 0);
    ASSERT_EQ(pdbCloseSession(session), 0);
    pimtest::RawDb db(sandbox_.root() + "/Library/Application Support/Zubro/caps/pdb.db");
    for (const auto& [id, state] : payloads) {
      // The id is joined into the SQL text as it stands, so it must not hold a single quote.
      db.exec("INSERT INTO payloads (PayloadID, installState) VALUES ('" + id + "', " + std::to_string(state) + ")");
    }
  }
  // The folder is really created. Recording a path that does not exist is a different case: the
  // tests use that, or an empty path, for products that are not found on disk.
  std::string Folder(const std::string& name) {
    const std::string folder = sandbox_.base() + "/installed/" + name;
    kivo::test::MakeFolders(folder);
    return folder;
  }
  // Leaves a readable database with no product rows, which is a different state from a missing
  // file, although both allow the uninstall.
  void EmptyProductsDatabase() { pimtest::CreateCurrentSchema(pimtest::DatabasePath()); }

  kivo::test::Sandbox sandbox_;
  // The initializer reads sandbox_.root(), so sandbox_ has to stay declared above this member.
  // Members are destroyed in reverse order, so the sandbox also outlives it.
  fwpimtest::LibraryEnvironment environment_{sandbox_.root()};
  fwpimtest::LogLines log_;
  pimtest::FastBusyWaits fast_;
};

// Traces how a packageCode becomes a key under platform osx10-64. Four dash-separated parts, as in
// {PROD-1.0-osx10-64}, give the third part as platform, osx10. Three parts ({SHORT-2.0-x}) or five
// ({A-B-C-D-E}) give the first two and the enclosing platform id. {PROD-1.0}, {}, {-}, a lone
// brace and an empty code add no key.
TEST_F(NBAppsLibTest, CatalogueKeysPerPackageType) {
  WriteCatalogue(Channel(
      "main",
      Product("p1", "osx10-64",
              FwPackage("{PROD-1.0-osx10-64}") + FwPackage("{PROD-1.0}") + FwPackage("{SHORT-2.0-x}") +
                  FwPackage("") + FwPackage("{") + FwPackage("{}") + FwPackage("{-}") + FwPackage("{A-B-C-D-E}")) +
          Product("p2", "macarm64",
                  Payload("PAYLOAD-X") + Bundle("com.vendor.app", "22.1") + "<package packageType=\"fwPackage\"/>" +
                      "<package productCode=\"\"/>") +
          // A key found again takes its last package type.
          Product("p3", "osx10", Bundle("PAYLOAD-X", "") + Payload("TWICE") + Payload("TWICE"))));
  ProductInstallationInfo info;
  // The maps are compared whole, so one extra key fails the test. PAYLOAD-X is first met as a
  // plain payload and then as a bundle with an empty version; both make the same key, which ends
  // as kPackageBundle. The fwPackage without a packageCode and the empty productCode leave no
  // trace.
  EXPECT_EQ(info.getProductCodes(false, NBAppsLib::kProductOrdinary),
            (Codes{{{"PROD", "1.0", "osx10"}, NBAppsLib::kPackageFW},
                   {{"SHORT", "2.0", "osx10-64"}, NBAppsLib::kPackageFW},
                   {{"A", "B", "osx10-64"}, NBAppsLib::kPackageFW},
                   {{"PAYLOAD-X", "", ""}, NBAppsLib::kPackageBundle},
                   {{"com.vendor.app", "22.1", ""}, NBAppsLib::kPackageBundle},
                   {{"TWICE", "", ""}, NBAppsLib::kPackageProductCode}}));
}

// Exclusions hold for the whole catalogue and not just for their own channel: they are listed in
// "main", yet the product without an id that they remove is in "sti".
TEST_F(NBAppsLibTest, CatalogueFiltersAndExclusions) {
  WriteCatalogue(
      Channel("main",
              Product("plain", "osx10-64", Payload("PLAIN")) +
                  Product("auto", "osx10-64", Payload("AUTO"), Entry("autoInstall", "true")) +
                  Product("notauto", "osx10-64", Payload("NOTAUTO"), Entry("autoInstall", "false")) +
                  Product("cond", "osx10-64", Payload("COND"), Entry("installCondition", "x")) +
                  Product("say&quot;what", "osx10-64", Payload("QUOTED")) + Product("it's", "osx10-64", Payload("APOS")),
              Entry("UninstallExclusion", "say\"what") + Entry("UninstallExclusion", "it's") +
                  Entry("UninstallExclusion", "notauto")) +
      Channel("sti", Product("stiprod", "osx10-64", Payload("STI")) +
                         // Without an id, a product is left out once there are exclusions.
                         "<product><platforms><platform id=\"p\">" + Payload("NOID") + "</platform></platforms></product>"));
  ProductInstallationInfo info;
  // Collects the first part of each key in the map's order, not the catalogue's. AUTO therefore
  // comes before PLAIN in the last list although PLAIN is written first.
  auto codes = [&](bool skipSti, int type) {
    std::vector<std::string> out;
    for (const auto& [id, t] : info.getProductCodes(skipSti, static_cast<NBAppsLib::ProductType>(type))) {
      out.push_back(id.first);
    }
    return out;
  };
  // Type 1 gives products with neither autoInstall true nor an installCondition, type 2 those with
  // one of them, and type 0 both groups. NOTAUTO is missing from each list because its product is
  // excluded, not because of its autoInstall entry.
  EXPECT_EQ(codes(false, 1), (std::vector<std::string>{"PLAIN", "STI"}));
  EXPECT_EQ(codes(true, 1), (std::vector<std::string>{"PLAIN"}));
  EXPECT_EQ(codes(false, 2), (std::vector<std::string>{"AUTO", "COND"}));
  EXPECT_EQ(codes(false, 0), (std::vector<std::string>{"AUTO", "COND", "PLAIN", "STI"}));

  // Without exclusions nothing is left out for lack of an id.
  WriteCatalogue(Channel("sti", "<product><platforms><platform id=\"p\">" + Payload("NOID") +
                                    "</platform></platforms></product>"));
  // A new object is needed here, since `info` goes on answering from the catalogue it has already
  // read.
  ProductInstallationInfo fresh;
  EXPECT_EQ(fresh.getProductCodes(false, NBAppsLib::kProductOrdinary).size(), 1u);
}

TEST_F(NBAppsLibTest, CatalogueIsReadOnceAndHostileOnesFindNothing) {
  {
    // With no catalogue on disk the answer is an empty text and an empty map. The two log lines
    // checked after the block are how this state shows itself to a maintainer.
    ProductInstallationInfo info;
    EXPECT_EQ(info.getCachedREZXml(), "");
    EXPECT_TRUE(info.getProductCodes(false, NBAppsLib::kProductOrdinary).empty());
  }
  EXPECT_TRUE(log_.contains("50 NBAppsLib cached rezXml doest not exists"));
  EXPECT_TRUE(log_.contains("50 NBAppsLib failed to initialize xmlparser using the rez xml"));

  WriteCatalogue(Channel("main", Product("p", "osx10-64", Payload("ONE"))));
  ProductInstallationInfo info;
  EXPECT_EQ(info.getProductCodes(false, NBAppsLib::kProductOrdinary).size(), 1u);
  // The file now names two payloads, but the same object still answers 1. The later steps build a
  // new object after each change for this reason.
  WriteCatalogue(Channel("main", Product("p", "osx10-64", Payload("ONE") + Payload("TWO"))));
  EXPECT_EQ(info.getProductCodes(false, NBAppsLib::kProductOrdinary).size(), 1u) << "the file is read once per object";

  const std::string rez = sandbox_.root() + "/Users/Shared/Zubro/Kivo/rez";
  // In order: plain text, XML cut off in the middle of a product, a document type that declares an
  // entity, and a long run of opening brackets. Each must end in an empty map rather than a crash
  // or a partial result.
  const std::string hostile[] = {
      "not xml at all",
      "<channels><channel><products><product id=\"a\"><platforms>",
      "<!DOCTYPE c [<!ENTITY e \"x\">]><channels>&e;</channels>",
      std::string(100000, '<'),
  };
  for (const std::string& text : hostile) {
    std::ofstream(rez) << text;
    ProductInstallationInfo fresh;
    EXPECT_TRUE(fresh.getProductCodes(false, NBAppsLib::kProductOrdinary).empty());
  }

  // A catalogue above the size limit is not read at all (a sparse file: nothing is written).
  std::ofstream(rez) << "<channels/>";
  // Growing the file to one byte over the limit leaves its readable start in place, so the empty
  // answer comes from the size and not from a missing file.
  ASSERT_EQ(::truncate(rez.c_str(), static_cast<off_t>(ProductInstallationInfo::kMaxCatalogueBytes) + 1), 0);
  ProductInstallationInfo large;
  EXPECT_EQ(large.getCachedREZXml(), "");
  EXPECT_TRUE(log_.contains("50 NBAppsLib unable to read rez xml from the shared location"));

  // Nor is anything but a regular file, without waiting: a FIFO held the read for good, and a link
  // to /dev/zero grew the memory without end.
  ASSERT_EQ(::unlink(rez.c_str()), 0);
  // No writer opens this FIFO, so an ordinary blocking open would hang the test instead of failing
  // it. The unlink before it is needed because mkfifo, like symlink below, fails on a path that
  // exists.
  ASSERT_EQ(::mkfifo(rez.c_str(), 0644), 0);
  ProductInstallationInfo fifo;
  EXPECT_EQ(fifo.getCachedREZXml(), "");
  ASSERT_EQ(::unlink(rez.c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", rez.c_str()), 0);
  ProductInstallationInfo device;
  EXPECT_EQ(device.getCachedREZXml(), "");
}

// Records a spread of states first, then asks about them through one object. The object is built
// after the records because it holds the sessions to both databases.
TEST_F(NBAppsLibTest, InstalledByPackageType) {
  RecordPayloads({{"PAYLOAD-X", 1}, {"PAYLOAD-Y", 5}, {"PAYLOAD-Z", 0}});
  fwpimtest::RecordProduct("KSKT", "1.0", "64Bit", 1, Folder("kskt"));
  // State 2 with a folder that was not created; the table expects it to count as not installed.
  // KSKN below is the reverse, an existing folder with state 0, and does not count either.
  fwpimtest::RecordProduct("KSKG", "1.0", "64Bit", 2, sandbox_.base() + "/gone");
  fwpimtest::RecordProduct("KSKN", "1.0", "64Bit", 0, Folder("kskn"));
  fwpimtest::RecordProduct("KSKW", "1.0", "32Bit", 1, Folder("kskw"));
  fwpimtest::RecordProduct("KSKU", "1.0", "64Bit", 1, Folder("ksku"), {{"isUWPProduct", "true"}});
  fwpimtest::RecordProduct("KSKV", "1.0", "64Bit", 1, Folder("kskv"), {{"isUWPProduct", "false"}});
  kivo::test::MakeAppBundle(sandbox_.root() + "/Applications", "App",
                            {{"CFBundleIdentifier", "com.vendor.app"}, {"CFBundleVersion", "22.10"}});
  ProductInstallationInfo info;
  ASSERT_NE(info.pdbSession(), nullptr);
  ASSERT_NE(info.pimSession(), nullptr);
  struct Case {
    ProductID id;
    int type;
    int status;
  };
  // Type 1 returns the state held in pdb.db unchanged, so PAYLOAD-Y gives 5, and a code without a
  // row gives 0 just like a recorded 0. Types 2 and 0 answer 2 for installed and 0 otherwise. The
  // bundle on disk has version 22.10, which satisfies a question for 22.1 but not for 23.
  // PAYLOAD-X under the unknown type 7 gives 0 although it is recorded.
  const Case cases[] = {
      {{"PAYLOAD-X", "", ""}, 1, 1},        {{"PAYLOAD-Y", "", ""}, 1, 5},
      {{"PAYLOAD-Z", "", ""}, 1, 0},        {{"PAYLOAD-Q", "", ""}, 1, 0},
      {{"KSKT", "1.0", "osx10-64"}, 2, 2},  {{"KSKT", "1.0", "MACARM64"}, 2, 2},  // MACARM64 is 64-bit
      {{"KSKT", "1.0", "win32"}, 2, 0},     {{"KSKW", "1.0", "WIN32"}, 2, 2},
      {{"KSKG", "1.0", "osx10-64"}, 2, 0},  {{"KSKN", "1.0", "osx10-64"}, 2, 0},
      {{"KSKX", "1.0", "osx10-64"}, 2, 0},  {{"KSKU", "1.0", "osx10-64"}, 2, 2},
      {{"KSKV", "1.0", "osx10-64"}, 2, 2},  {{"com.vendor.app", "22.1", ""}, 0, 2},
      {{"com.vendor.app", "23", ""}, 0, 0}, {{"PAYLOAD-X", "", ""}, 7, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(info.isProductInstalled(c.id, static_cast<ProductPackageType>(c.type)), c.status)
        << c.id.first << " " << c.id.third << " type " << c.type;
  }
  // KSKU has isUWPProduct "true" and is confirmed through the query library, while KSKV has
  // "false" and is accepted from its record. Both return 2, so the log lines are what show which
  // path was taken.
  EXPECT_TRUE(log_.contains(
      "20 NBAppsLib Inside isProductInstalled | UWP product is installed on machine. Sap Code KSKU | Prod "
      "Version 1.0 | Platform osx10-64"));
  EXPECT_TRUE(log_.contains(
      "20 NBAppsLib Inside isProductInstalled | Returning Status as installed for product with Sap Code: "
      "KSKV | Prod Version: 1.0 | Platform: osx10-64. Error occurred 0 or Value of isUWPProductStr: false "));
  EXPECT_TRUE(log_.contains(
      "20 NBAppsLib Inside isProductInstalled | NONPELT product is installed on machine. bundleID "
      "com.vendor.app | bundle Version 22.1"));

  // A UWP product the query library does not report installed is not installed.
  environment_.scriptError(3);
  // The same product gave 2 in the table above. Its record has not changed, so the answer follows
  // the library's error.
  EXPECT_EQ(info.isProductInstalled({"KSKU", "1.0", "osx10-64"}, NBAppsLib::kPackageFW), 0);
}

TEST_F(NBAppsLibTest, WithoutDatabasesNothingIsInstalled) {
  {
    ProductInstallationInfo info;
    // Both sessions stay null when the databases are missing, and the questions below must cope
    // with that by answering 0.
    EXPECT_EQ(info.pdbSession(), nullptr);
    EXPECT_EQ(info.pimSession(), nullptr);
    EXPECT_EQ(info.isProductInstalled({"PAYLOAD-X", "", ""}, NBAppsLib::kPackageProductCode), 0);
    EXPECT_EQ(info.isProductInstalled({"KSKT", "1.0", "osx10-64"}, NBAppsLib::kPackageFW), 0);
  }
  EXPECT_TRUE(log_.contains("50 NBAppsLib Product_PDB_NOT_FOUND"));
  // Code 22 belongs to a missing products database; the uninstall test further down expects 14 for
  // a locked one and 23 for random bytes.
  EXPECT_TRUE(log_.contains("50 NBAppsLib pimDbCreateSession returned error = 22"));

  // A damaged pdb.db is a failed open, not a missing one.
  const std::string caps = sandbox_.root() + "/Library/Application Support/Zubro/caps";
  kivo::test::MakeFolders(caps);
  // This is a well-formed SQLite file that the open still refuses, so the failure comes from its
  // contents and not from broken bytes.
  pimtest::RawDb(caps + "/pdb.db").exec(
      "CREATE TABLE pcd_meta (key TEXT, value TEXT); INSERT INTO pcd_meta VALUES ('schema_version', 1), "
      "('schema_compatibility_version', 9)");
  { ProductInstallationInfo info; }
  EXPECT_TRUE(log_.contains("50 NBAppsLib Product_OPEN_PDB_FAILED"));
  // The failed pdb.db does not matter here because no catalogue exists, so no payload has to be
  // looked up. With a payload in the catalogue the same file leaves the question undecided.
  EXPECT_TRUE(NBAppsLib::CanUninstallVorn());
}

TEST_F(NBAppsLibTest, CatalogueProductsBlockTheUninstall) {
  const std::string ordinary = Product("ordinary", "osx10-64", Payload("PAYLOAD-X"));
  const std::string excluded = Product("excluded", "osx10-64", Payload("PAYLOAD-E"));
  const std::string automatic = Product("automatic", "osx10-64", Payload("PAYLOAD-A"), Entry("autoInstall", "true"));
  // An empty but readable products database adds nothing that could block, so the answers below
  // depend on the catalogue and pdb.db.
  EmptyProductsDatabase();
  // PAYLOAD-X is deliberately not recorded yet: the ordinary product must not block until its row
  // is added at the end.
  RecordPayloads({{"PAYLOAD-E", 1}, {"PAYLOAD-A", 1}});
  struct Case {
    const char* name;
    std::string catalogue;
    bool canUninstall;
  };
  // In the first case the excluded product is skipped, the automatic one is not an ordinary
  // product, and the ordinary one has no row, so nothing blocks. Without the exclusion PAYLOAD-E
  // has state 1 and blocks. Products of the sti channel count for the uninstall too.
  const Case cases[] = {
      {"only excluded and automatic products installed",
       Channel("main", ordinary + excluded + automatic, Entry("UninstallExclusion", "excluded")), true},
      {"excluded product without exclusion", Channel("main", ordinary + excluded), false},
      // An excluded id holding a quote must not make every product count as not installed.
      {"quoted exclusion", Channel("main", excluded, Entry("UninstallExclusion", "x\"y") + Entry("UninstallExclusion", "it's")),
       false},
      {"in the sti channel", Channel("sti", excluded), false},
  };
  for (const Case& c : cases) {
    WriteCatalogue(c.catalogue);
    EXPECT_EQ(NBAppsLib::CanUninstallVorn(), c.canUninstall) << c.name;
  }

  // Recorded with state 1 in pdb.db, even with fwpim.db empty.
  WriteCatalogue(Channel("main", ordinary));
  // The same catalogue is asked before and after the insert, so the new row alone turns the answer
  // from true to false.
  EXPECT_TRUE(NBAppsLib::CanUninstallVorn());
  pimtest::RawDb(sandbox_.root() + "/Library/Application Support/Zubro/caps/pdb.db")
      .exec("INSERT INTO payloads (PayloadID, installState) VALUES ('PAYLOAD-X', 1)");
  EXPECT_FALSE(NBAppsLib::CanUninstallVorn());
}

// A missing products database means no products; one that is there but cannot be read leaves the
// question undecided, which never answers "may be uninstalled". The same holds for pdb.db once the
// catalogue asks it about a payload.
TEST_F(NBAppsLibTest, UnreadableDatabasesLeaveTheUninstallUndecided) {
  const std::string pdb = sandbox_.root() + "/Library/Application Support/Zubro/caps/pdb.db";
  const std::string rez = sandbox_.root() + "/Users/Shared/Zubro/Kivo/rez";
  using Lock = std::unique_ptr<pimtest::RawDb>;
  // setUp returns a database handle when something must stay locked during the call, and an empty
  // pointer otherwise. It is a std::function because several lambdas capture the fixture or the
  // paths. A null logLine means that no line is checked.
  struct Case {
    const char* name;
    std::function<Lock()> setUp;
    bool canUninstall;
    bool undecided;
    const char* logLine;
  };
  const Case cases[] = {
      {"missing", [] { return Lock(); }, true, false, nullptr},
      {"a product installed",
       [&] {
         fwpimtest::RecordProduct("KSKT", "3.1.0", "64Bit", 1, Folder("kskt"));
         return Lock();
       },
       false, false, nullptr},
      {"no products",
       [&] {
         EmptyProductsDatabase();
         return Lock();
       },
       true, false, nullptr},
      {"locked by another connection",
       [&] {
         fwpimtest::RecordProduct("KSKT", "3.1.0", "64Bit", 1, Folder("kskt"));
         auto lock = std::make_unique<pimtest::RawDb>(pimtest::DatabasePath());
         // The transaction lasts as long as this handle, so the handle is returned to the loop;
         // closing it here would release the lock before the call.
         lock->exec("BEGIN EXCLUSIVE");
         return lock;
       },
       false, true,
       "50 NBAppsLib Inside CanUninstallVorn | Cannot proceed with uninstallation. The products database "
       "could not be read. Error occurred 14"},
      {"random bytes",
       [] {
         // A fixed seed gives the same 5000 bytes on every run, one from the low byte of each
         // number drawn, so the expected code 23 is repeatable.
         std::mt19937 bytes(7);
         std::ofstream file(pimtest::DatabasePath(), std::ios::binary);
         for (int i = 0; i < 5000; ++i) file.put(static_cast<char>(bytes()));
         return Lock();
       },
       false, true,
       "50 NBAppsLib Inside CanUninstallVorn | Cannot proceed with uninstallation. The products database "
       "could not be read. Error occurred 23"},
      {"old schema with a product, opened read-only",
       [] {
         // The handle is closed when the lambda returns, so no lock remains and the undecided
         // answer is due to the old schema.
         pimtest::RawDb raw(pimtest::DatabasePath());
         pimtest::CreateOldSchema(raw);
         raw.exec("CREATE TABLE pim_meta ( Key TEXT, Value TEXT, constraint pk PRIMARY KEY ( Key) );"
                  "INSERT INTO pim_meta VALUES ('schema_version', '1'), ('schema_compatibility_version', '1');");
         return Lock();
       },
       false, true, nullptr},
      {"products table gone",
       [] {
         pimtest::CreateCurrentSchema(pimtest::DatabasePath());
         // The database still opens here and the failure comes later, when the products are
         // listed. The log therefore names the listing call with its code 12 instead of saying
         // that the database could not be read.
         pimtest::RawDb(pimtest::DatabasePath()).exec("DROP TABLE product_installation_info");
         return Lock();
       },
       false, true,
       "50 NBAppsLib Inside CanUninstallVorn | Cannot proceed with uninstallation. "
       "pimDbGetAllTopLevelProducts returned error = 12"},
      {"pdb.db missing, a payload in the catalogue",
       [&] {
         // A missing pdb.db means the payload is not installed, so the uninstall may go on. The
         // next case differs just in having a pdb.db that cannot be opened, and that is enough to
         // stop it.
         EmptyProductsDatabase();
         WriteCatalogue(Channel("main", Product("p", "osx10-64", Payload("PAYLOAD-X"))));
         return Lock();
       },
       true, false, nullptr},
      {"pdb.db damaged, a payload in the catalogue",
       [&] {
         EmptyProductsDatabase();
         WriteCatalogue(Channel("main", Product("p", "osx10-64", Payload("PAYLOAD-X"))));
         kivo::test::MakeFolders(sandbox_.root() + "/Library/Application Support/Zubro/caps");
         pimtest::RawDb(pdb).exec(
             "CREATE TABLE pcd_meta (key TEXT, value TEXT); INSERT INTO pcd_meta VALUES ('schema_version', 1), "
             "('schema_compatibility_version', 9)");
         return Lock();
       },
       false, true,
       "50 NBAppsLib Inside CanUninstallVorn | Cannot proceed with uninstallation. pdb.db could not be read "
       "for product code PAYLOAD-X. Error occurred 13"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left, including the catalogue: a leftover payload there would
    // send a later case to pdb.db. Removing a file that does not exist simply fails, which is fine
    // here.
    for (const std::string& path : {pimtest::DatabasePath(), pdb, rez}) ::remove(path.c_str());
    // Held to the end of the iteration, so the lock covers the call and is gone before the next
    // case removes the files.
    const Lock lock = c.setUp();
    // Starts as the opposite of the expected value, so a call that forgets to write the flag fails
    // the check.
    bool undecided = !c.undecided;
    EXPECT_EQ(NBAppsLib::CanUninstallVorn(nullptr, &undecided), c.canUninstall) << c.name;
    EXPECT_EQ(undecided, c.undecided) << c.name;
    // log_ is not reset between cases, so a new case needs a line that no other case logs.
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log_.contains(c.logLine)) << c.name;
    }
  }
}

TEST_F(NBAppsLibTest, TopLevelProductsThatMayStay) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> meta;
    bool libraryReportsInstalled;
    bool canUninstall;
  };
  // A product may stay when isNonNBProduct, isSelfReference or autoInstall reads exactly "true",
  // or when it is a UWP product that the library reports absent. The "plain" case has no install
  // folder and still blocks, so for an ordinary product the record is enough and the disk is not
  // consulted.
  const Case cases[] = {
      {"plain", {}, false, false},
      {"non-NB whatever else", {{"isNonNBProduct", "true"}, {"isUWPProduct", "true"}}, true, true},
      {"non-NB must read exactly true", {{"isNonNBProduct", "TRUE"}}, false, false},
      {"UWP the library reports absent", {{"isUWPProduct", "true"}}, false, true},
      {"UWP the library reports installed", {{"isUWPProduct", "true"}}, true, false},
      {"installed UWP, auto-installed", {{"isUWPProduct", "true"}, {"autoInstall", "true"}}, true, true},
      {"self reference", {{"isSelfReference", "true"}}, false, true},
      {"auto install false", {{"autoInstall", "false"}}, false, false},
  };
  for (const Case& c : cases) {
    ::remove(pimtest::DatabasePath().c_str());
    // This product may stay by itself, so the answer rests on KSKT, with a harmless product
    // present beside it in each case.
    fwpimtest::RecordProduct("KSKF", "1.0", "64Bit", 1, Folder("kskf"), {{"isNonNBProduct", "true"}});
    fwpimtest::RecordProduct("KSKT", "2.0", "64Bit", 1, c.libraryReportsInstalled ? Folder("kskt") : "", c.meta);
    EXPECT_EQ(NBAppsLib::CanUninstallVorn(), c.canUninstall) << c.name;
  }
}

TEST_F(NBAppsLibTest, UninstallCheckLogLines) {
  fwpimtest::RecordProduct("KSKT", "2.0", "64Bit", 1, Folder("kskt"), {{"isUWPProduct", "true"}});
  WriteCatalogue(Channel("main", ""));
  EXPECT_FALSE(NBAppsLib::CanUninstallVorn());
  std::vector<std::string> lines;
  for (const std::string& line : log_.all()) {
    // Lines from other functions, such as those about the missing pdb.db, are dropped so that the
    // exact sequence below holds.
    if (line.find("CanUninstallVorn") != std::string::npos) lines.push_back(line);
  }
  // Order and spacing are both compared: the second line has no space after its bar and the last
  // one ends in a space. A change to the wording in the library has to be repeated here.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "20 NBAppsLib Inside CanUninstallVorn",
                       "20 NBAppsLib Inside CanUninstallVorn |No REZ products installed.",
                       "20 NBAppsLib Inside CanUninstallVorn | No. of Product(s) found:: 1",
                       "20 NBAppsLib Inside CanUninstallVorn | UWP product is installed on machine. Sap Code "
                       "KSKT | Prod Version 2.0 | Platform osx10-64",
                       "20 NBAppsLib Inside CanUninstallVorn | Cannot proceed with uninstallation. Error "
                       "occurred 10 or Value of isUWPProductStr: true ",
                   }));

  // Through a logging object handed over, which the record owns.
  struct Recorder : NBAppsLib::Logger {
    // Not owned. The vector must outlive the recorder, which is handed away in the call below, and
    // the pointer must be set before that.
    std::vector<std::string>* lines;
    void logV(int32_t level, const char*, const char* component, const char* format, va_list args) override {
      char text[1024];
      // Text longer than 1023 characters is cut, and the result is still terminated. The pushed
      // line has the same shape as those in log_: level, component, text.
      vsnprintf(text, sizeof text, format, args);
      lines->push_back(std::to_string(level) + " " + component + " " + text);
    }
  };
  std::vector<std::string> own;
  auto recorder = std::make_unique<Recorder>();
  recorder->lines = &own;
  ::remove(pimtest::DatabasePath().c_str());
  // With the products database removed and a catalogue without products nothing blocks, so the
  // last line recorded is the one that lets the uninstall proceed.
  EXPECT_TRUE(NBAppsLib::CanUninstallVorn(std::move(recorder)));
  EXPECT_EQ(own.back(), "20 NBAppsLib Inside CanUninstallVorn | Uninstallation can proceed.");
}

TEST(NBAppsLibPlatform, PlatformNamesAndFamilies) {
  // Case does not matter, and the names that are neither 32-bit nor WINARM64 give 1, the empty one
  // included. MACARM64 gives 1 and not 2, which is why a question for it finds a product recorded
  // as 64Bit in the test of installed products.
  const std::pair<const char*, int> cases[] = {
      {"WIN32", 0}, {"win32", 0}, {"32", 0}, {"WINARM64", 2}, {"winArm64", 2},
      {"MACARM64", 1}, {"osx10", 1}, {"osx10-64", 1}, {"", 1},
  };
  for (const auto& [text, family] : cases) {
    EXPECT_EQ(ProductInstallationInfo::platformToProcessorFamilyEnum(text), family) << text;
  }
}

TEST_F(NBAppsLibTest, PlatformOfARecordedProduct) {
  // The recorded Platform entry takes precedence: the architecture alone would have given
  // osx10-64.
  fwpimtest::RecordProduct("KSKP", "1.0", "64Bit", 1, "", {{"Platform", "custom-64"}});
  fwpimtest::RecordProduct("KSKA", "1.0", "Arm64Bit", 1, "");
  fwpimtest::RecordProduct("KSKB", "1.0", "32Bit", 1, "");
  const char* session = nullptr;
  // The session is opened read-only, so the three products have to be recorded before it.
  ASSERT_EQ(pimDbCreateSession(&session, kDBOpenModeReadOnly), 0);
  // The third field has to match the recorded architecture: 0 for 32Bit, 1 for 64Bit and 2 for
  // Arm64Bit.
  FWProdRefStruct recorded{"KSKP", "1.0", 1, "1"};
  FWProdRefStruct arm{"KSKA", "1.0", 2, "1"};
  FWProdRefStruct old{"KSKB", "1.0", 0, "1"};
  FWProdRefStruct unknown{"KSKZ", "1.0", 1, "1"};
  EXPECT_EQ(getPlatformForProduct(session, &recorded), "custom-64");
  EXPECT_EQ(getPlatformForProduct(session, &arm), "macarm64");
  EXPECT_EQ(getPlatformForProduct(session, &old), "osx10");
  // There is no record of KSKZ, so the name comes from the reference itself: 1 gives osx10-64,
  // just as 2 gives macarm64 and 0 gives osx10 above.
  EXPECT_EQ(getPlatformForProduct(session, &unknown), "osx10-64");
  EXPECT_EQ(getPlatformForProduct(session, nullptr), "");
  EXPECT_EQ(pimDbCloseSession(session), 0);
}

}  // namespace
