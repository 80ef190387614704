// Asset and action elements of package manifests: which elements are accepted and what is read
// from them, the host rewrite of asset addresses, the order of the actions and where a later run
// continues, and package manifests that cannot be used.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap/DeploymentConfig.h"
#include "package_manager/AssetBase.h"
#include "package_manager/AssetKinds.h"

using namespace zubro::PackageDownloadManager;

namespace {

// Builds an asset element from its parts; an empty part is left out.
struct Element {
  // The defaults describe an element the factory accepts, so a test changes just the part it is
  // about. To test a missing tag, set its part to an empty string.
  std::string type = "ZIP";
  std::string validationRel, type2, type1, validation = "https://v.test/a.xml";
  std::string assetRel, assetPath = "https://a.test/p/a.zip";
  std::string sequence = "1", size = "100";
  std::string actions;

  // Values go in as raw text without XML escaping, so a part holding an ampersand or an angle
  // bracket would change or break the markup. An empty part gives no tag at all, which means a
  // present but empty tag cannot be built here.
  std::string xml() const {
    std::string x = "<asset>";
    auto add = [&x](const char* name, const std::string& value) {
      if (!value.empty()) x += std::string("<") + name + ">" + value + "</" + name + ">";
    };
    add("asset_type", type);
    add("validation_data_rel_url", validationRel);
    // The wrapper appears as soon as one of the two addresses is set, and add() then drops the
    // other if it is empty. With neither set the wrapper is left out too.
    if (!type2.empty() || !type1.empty()) {
      x += "<validation_urls>";
      add("type2", type2);
      add("type1", type1);
      x += "</validation_urls>";
    }
    add("validation_data", validation);
    add("asset_rel_path", assetRel);
    add("asset_path", assetPath);
    add("sequence_no", sequence);
    add("asset_size", size);
    if (!actions.empty()) x += "<actions>" + actions + "</actions>";
    return x + "</asset>";
  }
};

// The data argument is inserted as markup, so a caller can pass whole data elements with keys and
// values. The sequence is text so that values such as 0 or -1 can be written as a manifest would
// carry them.
std::string Action(const std::string& sequence, const std::string& name = "extract", const std::string& data = "") {
  return "<action><name>" + name + "</name><type>1</type><sequence_no>" + sequence + "</sequence_no>" +
         (data.empty() ? "" : "<action_data>" + data + "</action_data>") + "</action>";
}

// A compressed asset whose extraction answers from a script and counts its calls; it shows its
// actions to the test.
class ScriptedAsset : public CompressedAssetBase {
 public:
  ScriptedAsset() : CompressedAssetBase(kAssetTypeZIP) {}
  // The counter is both the index into the script and the number of calls. It keeps counting past
  // the end of the script, where the answer is 0, so an empty script means that extraction
  // succeeds.
  int32_t extract() override {
    const int32_t r = next < results.size() ? results[next] : 0;
    ++next;
    return r;
  }
  // Lists the signed sequence numbers in the order in which actions_ is walked, which lets a test
  // see the sorting by unsigned key: -1 comes after 2.
  std::vector<int32_t> order() const {
    std::vector<int32_t> numbers;
    for (const auto& entry : actions_) numbers.push_back(entry.second->getSequenceNumber());
    return numbers;
  }
  // The key is the unsigned form of the sequence number, so -1 would be looked up as 4294967295.
  // Returns null when no action has the key.
  const ActionBase* action(uint32_t key) const {
    auto it = actions_.find(key);
    return it == actions_.end() ? nullptr : it->second;
  }
  // Answers for successive extract() calls: in the tests below 0 lets the run go on, 1 ends it as
  // still working and 2 ends it as failed. Set next back to 0 when replacing the script, or the
  // new answers are read from the middle.
  std::vector<int32_t> results;
  size_t next = 0;
};

// The deployment settings are static and shared by the whole process, so they are cleared before
// and after each test. Without that, hosts set here would reach tests that do not use this
// fixture.
class DeploymentHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    DeploymentConfig::Reset();
    DeploymentConfig::Set(DeploymentConfig::kAssetCDNHostPlain, "cdnplain.kivo.test");
    DeploymentConfig::Set(DeploymentConfig::kAssetCDNHostSecure, "cdnsecure.kivo.test");
    DeploymentConfig::Set(DeploymentConfig::kAssetStagingHost, "staging.kivo.test");
  }
  void TearDown() override { DeploymentConfig::Reset(); }
};

using AssetElementTest = DeploymentHosts;

TEST_F(AssetElementTest, ElementsAreAcceptedOrRejectedAndReadByFieldPriority) {
  struct Case {
    const char* name;
    Element element;
    std::string cdn;
    // Expected when accepted.
    std::optional<AssetType> type;
    // Rejected cases leave these at their defaults, and the loop does not compare them. Sequence 1
    // and size 100 match the defaults of Element.
    std::string assetPath = "", validationPath = "";
    int32_t sequence = 1;
    int64_t size = 100;
  };
  // Each case gets a fresh Element with its change applied, so no case sees the edits of another.
  auto with = [](auto change) {
    Element e;
    change(e);
    return e;
  };
  const std::string A = "https://a.test/p/a.zip", V = "https://v.test/a.xml";
  // The number rows fix the parsing rules. Leading blanks and trailing text are tolerated, so "
  // 12th" reads as 12, and 99999999999 is held at 2147483647. A sequence of 0, which is also what
  // text without digits amounts to, rejects the element, while -3 is kept. Sizes must be positive
  // and need 64 bits: 8589934592 is 2 to the power of 33. One unusable action rejects the whole
  // asset.
  std::vector<Case> cases = {
      {"ZIP", Element(), "", kAssetTypeZIP, A, V},
      {"DMG", with([](Element& e) { e.type = "DMG"; }), "", kAssetTypeDMG, A, V},
      {"BINARY", with([](Element& e) { e.type = "BINARY"; }), "", kAssetTypeBinary, A, V},
      {"lower-case type", with([](Element& e) { e.type = "zip"; }), "", std::nullopt},
      {"type with a trailing space", with([](Element& e) { e.type = "ZIP "; }), "", std::nullopt},
      {"unknown type", with([](Element& e) { e.type = "PKG"; }), "", std::nullopt},
      {"no type", with([](Element& e) { e.type = ""; }), "", std::nullopt},
      {"relative validation first",
       with([](Element& e) { e.validationRel = "/v/rel.xml"; e.type2 = "https://t2/x"; e.type1 = "https://t1/x"; }),
       "https://cdn.test", kAssetTypeZIP, A, "https://cdn.test/v/rel.xml"},
      {"type2 before type1 and plain",
       with([](Element& e) { e.type2 = "https://t2/x"; e.type1 = "https://t1/x"; }), "", kAssetTypeZIP, A, "https://t2/x"},
      {"type1 before plain", with([](Element& e) { e.type1 = "https://t1/x"; }), "", kAssetTypeZIP, A, "https://t1/x"},
      {"no validation data", with([](Element& e) { e.validation = ""; }), "", std::nullopt},
      {"relative asset path first", with([](Element& e) { e.assetRel = "/p/rel.zip"; }), "https://cdn.test",
       kAssetTypeZIP, "https://cdn.test/p/rel.zip", V},
      {"relative paths stay relative without a CDN path",
       with([](Element& e) { e.assetRel = "/p/rel.zip"; e.validationRel = "/v/rel.xml"; }), "", kAssetTypeZIP,
       "/p/rel.zip", "/v/rel.xml"},
      {"no asset path", with([](Element& e) { e.assetPath = ""; }), "", std::nullopt},
      {"sequence 0", with([](Element& e) { e.sequence = "0"; }), "", std::nullopt},
      {"no sequence", with([](Element& e) { e.sequence = ""; }), "", std::nullopt},
      {"sequence without digits", with([](Element& e) { e.sequence = "first"; }), "", std::nullopt},
      {"negative sequence", with([](Element& e) { e.sequence = "-3"; }), "", kAssetTypeZIP, A, V, -3},
      {"leading digits of the sequence", with([](Element& e) { e.sequence = " 12th"; }), "", kAssetTypeZIP, A, V, 12},
      {"sequence beyond int", with([](Element& e) { e.sequence = "99999999999"; }), "", kAssetTypeZIP, A, V, 2147483647},
      {"size 0", with([](Element& e) { e.size = "0"; }), "", std::nullopt},
      {"no size", with([](Element& e) { e.size = ""; }), "", std::nullopt},
      {"size without leading digits", with([](Element& e) { e.size = "x12"; }), "", std::nullopt},
      {"negative size", with([](Element& e) { e.size = "-5"; }), "", std::nullopt},
      {"size beyond 32 bits", with([](Element& e) { e.size = "8589934592"; }), "", kAssetTypeZIP, A, V, 1, 8589934592},
      {"an extract action", with([](Element& e) { e.actions = Action("1"); }), "", kAssetTypeZIP, A, V},
      {"an unknown action", with([](Element& e) { e.actions = Action("1") + Action("2", "Extract"); }), "", std::nullopt},
      {"an action with sequence 0", with([](Element& e) { e.actions = Action("0"); }), "", std::nullopt},
      {"an action without name", with([](Element& e) { e.actions = "<action><sequence_no>1</sequence_no></action>"; }),
       "", std::nullopt},
  };
  AssetFactory factory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<AssetBase> asset(factory.create(c.element.xml(), c.cdn));
    // A case without an expected type must yield null, so the loop moves on before the getters
    // would dereference the asset.
    if (!c.type) {
      EXPECT_EQ(asset, nullptr);
      continue;
    }
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->getAssetType(), *c.type);
    EXPECT_EQ(asset->getAssetPath(), c.assetPath);
    EXPECT_EQ(asset->getValidationDataPath(), c.validationPath);
    EXPECT_EQ(asset->getSequenceNumber(), c.sequence);
    EXPECT_EQ(asset->getAssetSize(), c.size);
  }
  EXPECT_EQ(factory.create("<asset><asset_type>ZIP", ""), nullptr) << "truncated";
  EXPECT_EQ(factory.create("ZIP", ""), nullptr) << "not XML";
}

// The rewrite needs both the http scheme and a complete host match, ignoring case. The plain CDN
// host becomes the secure one, while the staging host keeps its name and changes scheme only.
// Port, path and query survive, as in the 8080 row, and a known host name found in the path or as
// the start of a longer host does not count.
TEST_F(AssetElementTest, AbsoluteAssetPathsOnTheMakersHostsMoveToHTTPS) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://cdnplain.kivo.test/p/a.zip", "https://cdnsecure.kivo.test/p/a.zip"},
      {"http://CDNPLAIN.kivo.test:8080/p/a.zip?x=http", "https://cdnsecure.kivo.test:8080/p/a.zip?x=http"},
      {"https://cdnplain.kivo.test/p/a.zip", "https://cdnplain.kivo.test/p/a.zip"},
      {"http://staging.kivo.test/p/a.zip", "https://staging.kivo.test/p/a.zip"},
      {"http://other.test/cdnplain.kivo.test/a.zip", "http://other.test/cdnplain.kivo.test/a.zip"},
      {"http://cdnplain.kivo.test.other.test/a.zip", "http://cdnplain.kivo.test.other.test/a.zip"},
      {"http://other.test/p/http/a.zip", "http://other.test/p/http/a.zip"},
  };
  AssetFactory factory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Element e;
    e.assetPath = c.in;
    // The CDN path is passed although these elements have no relative path, which shows that an
    // absolute address is not prefixed with it.
    std::unique_ptr<AssetBase> asset(factory.create(e.xml(), "https://cdn.test"));
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->getAssetPath(), c.out);
  }
  // The relative form is never rewritten.
  Element e;
  // The default absolute path is still in the element, but the relative one wins. It is joined to
  // the CDN path as it stands, so the result keeps http even on a host that would otherwise be
  // rewritten.
  e.assetRel = "/p/a.zip";
  std::unique_ptr<AssetBase> asset(factory.create(e.xml(), "http://cdnplain.kivo.test"));
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(asset->getAssetPath(), "http://cdnplain.kivo.test/p/a.zip");
}

TEST(AssetActionsTest, ActionsRunInUnsignedOrderAndALaterRunContinuesWhereTheLastStopped) {
  Element e;
  // Four actions go in and three remain, because two share number 2. The second of these carries
  // three data entries: one complete, one without a value, which is kept with an empty string, and
  // one without a key, which is dropped.
  e.actions = Action("2") + Action("-1") + Action("1") +
              Action("2", "extract", "<data><key>k</key><value>v</value></data><data><key>bare</key></data>"
                                     "<data><value>no key</value></data>");
  ScriptedAsset asset;
  ASSERT_TRUE(asset.initialize(e.xml()));
  EXPECT_EQ(asset.order(), (std::vector<int32_t>{1, 2, -1})) << "-1 is the largest unsigned number";
  ASSERT_NE(asset.action(2), nullptr);
  EXPECT_EQ(asset.action(2)->getData(), (std::map<std::string, std::string>{{"bare", ""}, {"k", "v"}}))
      << "the later action of the same number replaced the earlier one";

  int32_t type = 0;
  // Starts at a value that no step expects, so the later check for 0 proves that executeActions
  // wrote the code.
  int64_t code = -7;
  // Action 1 done, action 2 still working: the next run starts with action 2.
  asset.results = {0, 1};
  EXPECT_EQ(asset.executeActions(type, code), AssetBase::kActionWorking);
  EXPECT_EQ(asset.next, 2u);
  EXPECT_EQ(type, kActionTypeExtract);
  EXPECT_EQ(code, 0);
  // Action 2 fails: a later run starts again with the first action.
  asset.results = {2};
  // This rewinds the script, not the asset, which still remembers that action 2 was working.
  // Action 2 therefore receives the first answer of the new script.
  asset.next = 0;
  EXPECT_EQ(asset.executeActions(type, code), AssetBase::kActionFailed);
  // One call means that the run ended at the failure and did not go on to action -1.
  EXPECT_EQ(asset.next, 1u);
  asset.results = {0, 0, 0};
  asset.next = 0;
  EXPECT_EQ(asset.executeActions(type, code), AssetBase::kActionsDone);
  EXPECT_EQ(asset.next, 3u) << "all three actions ran again";
  EXPECT_EQ(asset.executeActions(type, code), AssetBase::kActionsDone);
  EXPECT_EQ(asset.next, 3u) << "once done, nothing runs again";

  // With no actions in the element the run is done at once, without a call to extract().
  ScriptedAsset none;
  ASSERT_TRUE(none.initialize(Element().xml()));
  EXPECT_EQ(none.executeActions(type, code), AssetBase::kActionsDone);
  EXPECT_EQ(none.next, 0u);
}

// The factory accepts a BINARY element that lists an extract action, so the mismatch shows up only
// when the action runs. The type is reported even though the action failed, which tells the caller
// which kind of action it was.
TEST(AssetActionsTest, AnExtractActionFailsOnAnAssetThatCannotBeExtracted) {
  Element e;
  e.type = "BINARY";
  e.actions = Action("1");
  std::unique_ptr<AssetBase> binary(AssetFactory().create(e.xml(), ""));
  ASSERT_NE(binary, nullptr);
  int32_t type = 0;
  int64_t code = 0;
  EXPECT_EQ(binary->executeActions(type, code), AssetBase::kActionFailed);
  EXPECT_EQ(type, kActionTypeExtract);
  ExtractAction action;
  // Without an asset the action reports failure instead of dereferencing the null pointer.
  EXPECT_EQ(action.execute(nullptr), ActionBase::kFailed);
}

}  // namespace
