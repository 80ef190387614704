// The installer's analytics manager against the service stand-in: the event code of every id in
// every mode, the ingest classification, the facts of each report and their order, suite texts,
// switching off, profiles, and reports from two threads. Expected values come from the event
// tables of the installer's design, written out here.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "analytics/AnalyticsManager.h"
#include "analytics/EventServiceClients.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "signin_integration/UserProfileSeam.h"
#include "support/AnalyticsServiceFixture.h"

namespace kivo::test {
namespace {

// A profile whose answer the test sets through the public fields. It must outlive the manager it
// is given to, so tests declare it first.
class FixedProfile : public NotSignedInUserProfile {
 public:
  UserProfileFields getSelectedUserProfile() override { return fields; }
  UserProfileFields fields;
};

// The ZAD event's parameters (name, value) in body order, and its event code.
struct ZadEvent {
  std::string code;
  std::vector<std::pair<std::string, std::string>> params;
  // The marker lets a test tell a missing parameter from one sent empty. With duplicate names the
  // first in body order is returned.
  std::string param(const std::string& name) const {
    for (const auto& [n, v] : params)
      if (n == name) return v;
    return "<absent>";
  }
};

// Reads the body with regular expressions instead of the parser under test. Escaped characters are
// not decoded, so values with entities would be compared in their escaped form.
ZadEvent ParseZad(const std::string& body) {
  ZadEvent event;
  std::smatch m;
  if (std::regex_search(body, m, std::regex("<eventCode>([^<]*)</eventCode>"))) event.code = m[1];
  // Two spellings are accepted: name="A" with the text x gives ("A", "x"), while the self-closing
  // form leaves the second group unmatched, which converts to an empty value.
  const std::regex param("<eventParam name=\"([^\"]*)\"(?:>([^<]*)</eventParam>|/>)");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), param); it != std::sregex_iterator(); ++it)
    event.params.emplace_back((*it)[1], (*it)[2]);
  return event;
}

// Gives each test a French configuration and a suite of two products, KSKT selected and KBRU not,
// and reads back what the two senders posted.
class AnalyticsManagerTest : public AnalyticsServiceFixture {
 protected:
  void SetUp() override {
    AnalyticsServiceFixture::SetUp();
    config.setAppLocale("fr_FR");
    config.setProductInstallLanguage("fr_FR");
    config.setProductInstallLocation("/Applications");
    metadata.name = "Kivo Suite-Pro 2";
    metadata.codexVersion = "2.0.1";
    addProduct("KSKT", "4.1.0", "Sketcher", "true");
    addProduct("KBRU", "2.3.1", "Brusher", "false");
  }
  ESDProductInfo* addProduct(const char* sap, const char* version, const char* name, const char* selected) {
    ESDProductInfo* product = metadata.addProduct();
    product->sapCode = sap;
    product->codexVersion = version;
    product->productName = name;
    product->platform = "osx10-64";
    product->isSelected = selected;
    // Set again on each call to the first product, so KSKT stays current however many are added
    // after it.
    metadata.currentProduct = metadata.products.front();
    return product;
  }
  // Each manager gets the same config and metadata by address, so a test can change them between
  // two managers.
  std::unique_ptr<AnalyticsManager> make(int mode, void* profile = nullptr) {
    return std::make_unique<AnalyticsManager>(mode, nullptr, &config, &metadata, profile);
  }
  // Returns the posts of the whole test so far, one event per post, so a test with several
  // managers has to remember how many it has already seen.
  std::vector<ZadEvent> zadEvents() const {
    std::vector<ZadEvent> out;
    for (const auto& post : zadPosts()) out.push_back(ParseZad(post.body));
    return out;
  }
  // A post can hold several events, so the number of posts says nothing about the number of
  // reports. The batches are flattened here in posting order.
  std::vector<Json::Value> ingestEvents() const {
    std::vector<Json::Value> out;
    for (const auto& post : ingestPosts()) {
      const Json::Value body = ParseJson(post.body);
      for (const auto& event : body["events"]) out.push_back(event["data"]);
    }
    return out;
  }

  // Declared before metadata, which takes its address on construction; members are built in this
  // order and destroyed in reverse.
  ConfigXml config;
  ESDMetaData metadata{&config};
};

// Runs each id through each mode and compares both senders' events with the tables below. The row
// is the id and the column comes from the mode, so a code that moves to another mode shows up as a
// wrong return value or a wrong count.
TEST_F(AnalyticsManagerTest, EveryIdReportsItsModesEventCode) {
  // Columns: modes 0 and 5, mode 4, mode 1, mode 2, modes 3 and 6 ("" = no event).
  const char* table[19][5] = {
      {"FWESD_INSTALL_START", "FWESD_SUITE_INSTALL_START", "FWESD_UNINSTALL_START", "FWESD_UPDATE_START", ""},
      {"FWESD_SIGN_IN_START", "FWESD_SIGN_IN_START", "FWESD_SIGN_IN_START", "FWESD_SIGN_IN_START", "FWESD_SIGN_IN_START"},
      {"FWESD_SIGN_IN_COMPLETE", "FWESD_SIGN_IN_COMPLETE", "FWESD_SIGN_IN_COMPLETE", "FWESD_SIGN_IN_COMPLETE",
       "FWESD_SIGN_IN_COMPLETE"},
      {"FWESD_INSTALL_ZNB_INSTALL_START", "FWESD_INSTALL_ZNB_INSTALL_START", "", "FWESD_UPDATE_ZNB_UPDATE_START", ""},
      {"FWESD_INSTALL_ZNB_INSTALL_ERROR", "FWESD_INSTALL_ZNB_INSTALL_ERROR", "", "FWESD_UPDATE_ZNB_UPDATE_ERROR", ""},
      {"FWESD_INSTALL_ZNB_INSTALL_END", "FWESD_INSTALL_ZNB_INSTALL_END", "", "FWESD_UPDATE_ZNB_UPDATE_END", ""},
      {"FWESD_INSTALL_PRODUCT_DOWNLOAD_START", "FWESD_INSTALL_PRODUCT_DOWNLOAD_START", "",
       "FWESD_UPDATE_PRODUCT_DOWNLOAD_START", ""},
      {"FWESD_INSTALL_PRODUCT_DOWNLOAD_END", "FWESD_INSTALL_PRODUCT_DOWNLOAD_END", "",
       "FWESD_UPDATE_PRODUCT_DOWNLOAD_END", ""},
      {"FWESD_INSTALL_PRODUCT_INSTALL_START", "FWESD_INSTALL_PRODUCT_INSTALL_START", "",
       "FWESD_UPDATE_PRODUCT_UPDATE_START", ""},
      {"FWESD_INSTALL_PRODUCT_INSTALL_END", "FWESD_INSTALL_PRODUCT_INSTALL_END", "", "FWESD_UPDATE_PRODUCT_UPDATE_END",
       ""},
      {"FWESD_INSTALL_END", "FWESD_SUITE_INSTALL_END", "FWESD_UNINSTALL_END", "FWESD_UPDATE_END", ""},
      {"FWESD_INSTALL_ERROR", "FWESD_INSTALL_ERROR", "FWESD_UNINSTALL_ERROR", "FWESD_UPDATE_ERROR", ""},
      {"FWESD_INSTALL_CANCEL_CLICKED", "FWESD_INSTALL_CANCEL_CLICKED", "FWESD_UNINSTALL_CANCEL_CLICKED",
       "FWESD_UPDATE_CANCEL_CLICKED", ""},
      {"", "", "", "FWESD_CHECK_FOR_UPDATE_START", ""},
      {"", "", "", "FWESD_UPDATE_AVAILABLE", ""},
      {"", "", "", "FWESD_NO_UPDATE_AVAILABLE", ""},
      {"FWESD_INSTALL_OPTIONS_CONTINUE_CLICKED", "FWESD_SUITE_INSTALL_OPTIONS_CONTINUE_CLICKED", "", "", ""},
      {"DATA_COLLECTION_CONSENT_ACCEPTED", "DATA_COLLECTION_CONSENT_ACCEPTED", "DATA_COLLECTION_CONSENT_ACCEPTED",
       "DATA_COLLECTION_CONSENT_ACCEPTED", "DATA_COLLECTION_CONSENT_ACCEPTED"},
      {"DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED", "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED",
       "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED", "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED",
       "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED"},
  };
  // Ingest type and subtype by id. They hold for all modes, apart from "install", which mode 1
  // turns into "uninstall" below.
  const char* types[19][2] = {{"install", "start"},        {"signin", "start"},        {"signin", "end"},
                              {"installznb", "start"},     {"error", "errorznb"},      {"installznb", "end"},
                              {"download", "start"},       {"download", "end"},        {"installproduct", "start"},
                              {"installproduct", "end"},   {"install", "end"},         {"error", "errorproduct"},
                              {"error", "cancel"},         {"debug", "log"},           {"debug", "log"},
                              {"debug", "log"},            {"language", ""},           {"consent", "accept"},
                              {"consent", "already-accepted"}};
  // Index is the mode, value the table column: mode 4 reads column 1, and modes 3 and 6 share
  // column 4.
  const int column[7] = {0, 2, 3, 4, 1, 0, 4};
  // A null entry means the field must be missing from the event, not empty.
  const char* subcategory[7] = {"ESDInstall", "Uninstall", "Update", nullptr, "SuiteInstall", "DEZInstall", nullptr};
  // Events of earlier modes stay in the lists, so each mode's events start at these offsets.
  size_t zadSeen = 0, ingestSeen = 0;
  for (int mode = 0; mode <= 6; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    auto manager = make(mode);
    std::vector<int> reported;
    // Goes one past the last row on purpose: id 19 must be refused. The test id < 19 comes first,
    // so the table is not read beyond its end.
    for (int id = 0; id <= 19; ++id) {
      const bool expected = id < 19 && table[id][column[mode]][0] != '\0';
      EXPECT_EQ(manager->sendEvent(id), expected) << "id " << id;
      if (expected) reported.push_back(id);
    }
    // Events are posted by a worker, so the manager is shut down before the posts are read.
    manager->shutDown();
    const auto zad = zadEvents();
    const auto ingest = ingestEvents();
    // An ASSERT, because the loop below indexes both lists by the number of reports. In mode 3
    // that is four: ids 1, 2, 17 and 18.
    ASSERT_EQ(zad.size() - zadSeen, reported.size());
    ASSERT_EQ(ingest.size() - ingestSeen, reported.size());
    for (size_t i = 0; i < reported.size(); ++i) {
      const int id = reported[i];
      const ZadEvent& z = zad[zadSeen + i];
      const Json::Value& in = ingest[ingestSeen + i];
      EXPECT_EQ(z.code, table[id][column[mode]]);
      std::string type = types[id][0];
      // Touches ids 0 and 10 only; "installproduct" is another type, and mode 1 has no event for
      // it.
      if (mode == 1 && type == "install") type = "uninstall";
      EXPECT_EQ(in["event.type"].asString(), type) << "id " << id;
      EXPECT_EQ(in["event.subtype"].asString(), types[id][1]) << "id " << id;
      EXPECT_EQ(in["env.fw.name"].asString(), mode == 2 ? "update" : "fresh");
      if (subcategory[mode] != nullptr) {
        EXPECT_EQ(in["event.subcategory"].asString(), subcategory[mode]);
      } else {
        EXPECT_FALSE(in.isMember("event.subcategory"));
      }
      // Mode 5 wins over the id. Ids 13 to 15 have a code only in mode 2, and there they count as
      // "Debug".
      const std::string workflow = mode == 5 ? "Bootstrap" : (mode == 2 && id >= 13 && id <= 15) ? "Debug" : "Apps";
      EXPECT_EQ(in["event.workflow"].asString(), workflow) << "id " << id;
      const char* values[3] = {"check_for_update_start", "update_available", "no_update_available"};
      if (id >= 13 && id <= 15) {
        EXPECT_EQ(in["event.value"].asString(), values[id - 13]);
      }
      EXPECT_EQ(in["fwbs.is_dez"].asString(), mode == 5 ? "true" : "false");
      EXPECT_EQ(z.param("IsSuite"), mode == 4 ? "true" : "false");
    }
    // The offsets move to the end of both lists, ready for the next mode.
    zadSeen = zad.size();
    ingestSeen = ingest.size();
  }
}

// One error report with every kind of fact set: product, common properties, profile and error. The
// ZAD parameters are checked by order, the ingest facts by value.
TEST_F(AnalyticsManagerTest, ZadParametersFollowTheReportOrder) {
  FixedProfile profile;
  // By position: user, device, country, account type, service code, level and status, client id,
  // token. The ingest facts below show where each one ends up.
  profile.fields = {"U-1", "D-1", "FR", "type1", "SC", "SL", "SS", "client-9", "token-1"};
  auto manager = make(0, &profile);
  // Takes the ZAD name, the ingest name and the value. UseZ is added first, yet UseA is expected
  // before it, so the order follows the names and not the calls.
  manager->addCommonProperty("UseZ", "fwbs.z", "true");
  manager->addCommonProperty("UseA", "fwbs.a", "false");
  manager->addCommonProperty("UseA", "fwbs.a", "true");  // replaces
  // The progress "42" comes back as CurrentProgress in ZAD and as event.value in ingest.
  ASSERT_TRUE(manager->sendErrorEvent(11, "42", "InstallationError", "E7", "disk full", false));
  manager->shutDown();
  const auto zad = zadEvents();
  ASSERT_EQ(zad.size(), 1u);
  std::vector<std::string> names;
  for (const auto& [n, v] : zad[0].params) names.push_back(n);
  // The full list is compared, so an additional parameter fails as well as a missing one.
  // TimeStamp and dezWorkflowID stand behind the manager's own facts because
  // ETSManager::sendEvents adds them just before posting.
  const std::vector<std::string> expected = {
      "ProductID", "ProductVersion", "ProductLanguage", "UseA", "UseZ", "Locale", "IsSuite", "IsDEZ", "IsNonNB",
      "ZubroID", "DeviceID", "FWESD_FAYWIND_VERSION", "OS", "OSBitness", "OSVersion", "SessionID", "ErrorType",
      "ErrorCode", "ErrorSubcode", "IsErrorRetryable", "CurrentProgress", "TimeStamp", "dezWorkflowID",
      "event.guid", "event.dts_end"};
  EXPECT_EQ(names, expected);
  const ZadEvent& z = zad[0];
  EXPECT_EQ(z.param("ProductID"), "KSKT");
  EXPECT_EQ(z.param("ProductVersion"), "4.1.0");
  EXPECT_EQ(z.param("UseA"), "true");
  EXPECT_EQ(z.param("IsErrorRetryable"), "false");
  EXPECT_EQ(z.param("FWESD_FAYWIND_VERSION"), "5.6.0.788");
  EXPECT_EQ(z.param("OS"), "mac");
  EXPECT_EQ(z.param("OSVersion"), "10.15.7");
  // The session id can still be read from the manager after shutDown.
  EXPECT_EQ(z.param("SessionID"), manager->sessionGuid());
  // Braces around 36 upper-case hex digits or hyphens, 38 characters in all.
  EXPECT_TRUE(std::regex_match(manager->sessionGuid(), std::regex(R"(\{[0-9A-F-]{36}\})")));

  const auto ingest = ingestEvents();
  ASSERT_EQ(ingest.size(), 1u);
  const Json::Value& in = ingest[0];
  const std::pair<const char*, const char*> facts[] = {
      {"content.id", "KSKT"}, {"content.version", "4.1.0"}, {"content.name", "Sketcher"},
      {"content.category", "DESKTOP"}, {"fwbs.product_install_language", "fr_FR"}, {"event.language", "fr_FR"},
      {"fwbs.a", "true"}, {"fwbs.z", "true"}, {"fwbs.is_suite", "false"}, {"fwbs.is_non_NB", "false"},
      {"ui.view_type", "ui"}, {"event.user_guid", "U-1"}, {"event.device_guid", "D-1"},
      {"fwbs.country_code", "FR"}, {"fwbs.account_type", "type1"}, {"user.service_code", "SC"},
      {"user.service_level", "SL"}, {"user.service_status", "SS"}, {"source.client_id", "client-9"},
      {"source.version", "5.6.0.788"}, {"source.platform", "Mac-x86:64"}, {"source.os_version", "10.15.7"},
      {"source.name", "FW Bootstrapper"}, {"event.user_agent", "FWBS/5.6.0.788/mac"},
      {"event.category", "DESKTOP"}, {"event.context_sequence", "Unknown"},
      {"event.error_type", "InstallationError"}, {"event.error_code", "E7"}, {"event.error_desc", "disk full"},
      {"fwbs.is_error_retryable", "false"}, {"event.value", "42"}};
  for (const auto& [name, value] : facts) EXPECT_EQ(in[name].asString(), value) << name;
  // The manager has set this name itself, so IngestManager::sendEvents must not put the stored
  // workflow id in its place.
  EXPECT_EQ(in["event.session_guid"].asString(), manager->sessionGuid());
  // OS is a ZAD name only; the platform reaches ingest through source.platform.
  EXPECT_FALSE(in.isMember("OS"));
  // Finding the word at position 0 means that the header begins with it; the token itself is not
  // compared.
  EXPECT_EQ(ingestPosts()[0].header("Authorization").rfind("Bearer", 0), 0u);
  EXPECT_EQ(ingestPosts()[0].header("x-api-key"), "tpw-lnx-gateway");
}

// Id 0 concerns the suite, ids 8 and 11 a single product. ProductID and ProductVersion have to
// switch between the two within one manager, while the suite's name and version go with all three
// events.
TEST_F(AnalyticsManagerTest, SuiteModeTakesProductFactsOnlyForProductEvents) {
  auto manager = make(4);
  ASSERT_TRUE(manager->sendEvent(0));
  ASSERT_TRUE(manager->sendEvent(8));
  ASSERT_TRUE(manager->sendErrorEvent(11, "5", "DownloadError", "1", "d", true));
  manager->shutDown();
  const auto zad = zadEvents();
  const auto ingest = ingestEvents();
  ASSERT_EQ(zad.size(), 3u);
  ASSERT_EQ(ingest.size(), 3u);
  // The id is the suite's name without its spaces and hyphen: "Kivo Suite-Pro 2" becomes
  // "KivoSuitePro2".
  EXPECT_EQ(zad[0].param("ProductID"), "KivoSuitePro2");
  EXPECT_EQ(zad[0].param("ProductVersion"), "2.0.1");
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(zad[i].param("ProductID"), "KSKT");
    EXPECT_EQ(zad[i].param("ProductVersion"), "4.1.0");
    // content.id keeps the product's code, although content.name and content.version below hold
    // the suite's.
    EXPECT_EQ(ingest[i]["content.id"].asString(), "KSKT");
  }
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(zad[i].param("SuiteName"), "Kivo Suite-Pro 2");
    EXPECT_EQ(zad[i].param("SuiteVersion"), "2.0.1");
    // The suite's facts share the ingest names, so they win there even for a product event.
    EXPECT_EQ(ingest[i]["content.name"].asString(), "Kivo Suite-Pro 2");
    EXPECT_EQ(ingest[i]["content.version"].asString(), "2.0.1");
    EXPECT_EQ(ingest[i]["fwbs.is_suite"].asString(), "true");
  }
}

// Only the exact text "true" means silent: "TRUE" and an empty setting both count as a visible
// interface.
TEST_F(AnalyticsManagerTest, ViewTypeFollowsTheExactSilentSetting) {
  const std::pair<const char*, const char*> cases[] = {{"true", "silent"}, {"TRUE", "ui"}, {"false", "ui"}, {"", "ui"}};
  for (const auto& [value, expected] : cases) {
    config.setProperty(ConfigXml::kIsSilent, value);
    auto manager = make(0);
    ASSERT_TRUE(manager->sendEvent(0));
    manager->shutDown();
    // The list grows with each case, so the newest event is the last. The manager has been shut
    // down by then, which brings its event into the list.
    EXPECT_EQ(ingestEvents().back()["ui.view_type"].asString(), expected) << value;
  }
}

// Uses a sign-in event, where user facts would be most expected. Without a profile the names must
// be missing altogether, not sent with empty values.
TEST_F(AnalyticsManagerTest, WithoutAProfileNoUserFactsAreSent) {
  auto manager = make(0);
  ASSERT_TRUE(manager->sendEvent(1));
  manager->shutDown();
  const auto zad = zadEvents();
  ASSERT_EQ(zad.size(), 1u);
  EXPECT_EQ(zad[0].param("ZubroID"), "<absent>");
  EXPECT_EQ(zad[0].param("DeviceID"), "<absent>");
  // at() throws on an empty list, so a lost ingest event fails the test instead of reading past
  // the end.
  const Json::Value in = ingestEvents().at(0);
  EXPECT_FALSE(in.isMember("event.user_guid"));
  EXPECT_FALSE(in.isMember("fwbs.country_code"));
  // No profile means no token, and IngestManager::sendEvents adds the header only for a token that
  // isn't empty.
  EXPECT_FALSE(ingestPosts()[0].hasHeader("Authorization"));
}

// Covers three reasons for a refused report: switched off, no event for the transition, and
// already shut down. The final count proves that none of the refused ones was posted.
TEST_F(AnalyticsManagerTest, SwitchingOffStateEventsAndShutDown) {
  auto manager = make(0);
  // Old state, new state, and the id to report for that step.
  manager->registerStateEvent(0, 1, 0);
  manager->registerStateEvent(5, 0, 19);
  manager->setEnabled(false);
  // The switch has to stop all three ways of reporting, not just sendEvent.
  EXPECT_FALSE(manager->sendEvent(0));
  EXPECT_FALSE(manager->sendStateTransitionEvent(0, 1));
  EXPECT_FALSE(manager->sendConsentEvent(17, "OK"));
  manager->setEnabled(true);
  // The registration was made before switching off and still holds afterwards.
  EXPECT_TRUE(manager->sendStateTransitionEvent(0, 1));
  EXPECT_FALSE(manager->sendStateTransitionEvent(5, 0));  // id 19: no event in any mode
  EXPECT_FALSE(manager->sendStateTransitionEvent(0, 0));  // not registered
  manager->registerStateEvent(0, 1, 10);                  // replaces
  EXPECT_TRUE(manager->sendStateTransitionEvent(0, 1));
  manager->shutDown();
  // After shutDown a report must be refused without bringing a client back to life. hasInstance
  // can check this because it creates none itself.
  EXPECT_FALSE(manager->sendEvent(0));
  EXPECT_FALSE(AnalyticsFramework::ETSManager::hasInstance());
  const auto zad = zadEvents();
  // Two of the calls succeeded, both for the step from 0 to 1: first with id 0, then with id 10
  // after the replacement.
  ASSERT_EQ(zad.size(), 2u);
  EXPECT_EQ(zad[0].code, "FWESD_INSTALL_START");
  EXPECT_EQ(zad[1].code, "FWESD_INSTALL_END");
}

// A sender whose worker is not running refuses the event (here: a sender shut down behind the
// manager's back, whose fresh client has no worker). A report counts as sent only when at least one
// sender queued its event.
TEST_F(AnalyticsManagerTest, AReportBothSendersRefuseIsNotSent) {
  // The four combinations of refusing senders; only the last one makes the report count as not
  // sent.
  struct Case {
    const char* what;
    bool zadRefuses;
    bool ingestRefuses;
    bool sent;
  } cases[] = {
      {"both queue", false, false, true},
      {"only the ingest sender refuses", false, true, true},
      {"only the ZAD sender refuses", true, false, true},
      {"both refuse", true, true, false},
  };
  // Counts events rather than posts, since the two reports of a case may travel in one batch.
  const auto ingested = [this] {
    size_t events = 0;
    for (const auto& post : ingestPosts()) events += ParseJson(post.body)["events"].size();
    return events;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Posts of the earlier cases remain in the lists, so only the growth is compared.
    const size_t zadBefore = zadPosts().size(), ingestBefore = ingested();
    auto manager = make(0);
    // Has to follow make: it deletes the client the manager is using, and the next getInstance
    // creates one on which init has not run.
    if (c.zadRefuses) etsShutDown();
    if (c.ingestRefuses) ingestShutDown();
    EXPECT_EQ(manager->sendEvent(0), c.sent);
    EXPECT_EQ(manager->sendErrorEvent(11, "42", "InstallationError", "7", "d", true), c.sent);
    if (c.zadRefuses) {
      // A refused event must not stay registered in the client, where it would pile up with each
      // report.
      EXPECT_EQ(AnalyticsFramework::ETSManager::getInstance()->eventCount(), 0u) << "refused, not freed";
    }
    if (c.ingestRefuses) {
      EXPECT_EQ(AnalyticsFramework::IngestManager::getInstance()->eventCount(), 0u) << "refused, not freed";
    }
    manager->shutDown();
    // Each case makes two reports, and ZAD posts one event at a time, so its posts can be counted
    // directly. A repeated post would be counted too.
    EXPECT_EQ(zadPosts().size() - zadBefore, c.zadRefuses ? 0u : 2u);
    EXPECT_EQ(ingested() - ingestBefore, c.ingestRefuses ? 0u : 2u);
  }
}

// First the texts and counts are checked directly, then the same counts as parameters of a status
// event, after the selection has changed.
TEST_F(AnalyticsManagerTest, SuiteTextsAndCounts) {
  // With KSKT switched off no product is selected, and the expected list is null, not an empty
  // array.
  metadata.products[0]->isSelected = "false";
  auto manager = make(4);
  EXPECT_EQ(manager->selectedProductsText(), "{\"SelectedProducts\":null}\n");
  uint32_t counts[4];
  // A failed product that was not selected counts as failed, not as unattempted.
  metadata.products[1]->errorState.active = true;
  EXPECT_EQ(manager->productStatusText(counts),
            "{\"FailedInstalls\":[{\"CodexVersion\":\"2.3.1\",\"Platform\":\"osx10-64\",\"SapCode\":\"KBRU\"}],"
            "\"SelectedProducts\":null,\"SuccessInstalls\":null,\"UnattemptedInstalls\":[{\"CodexVersion\":"
            "\"4.1.0\",\"Platform\":\"osx10-64\",\"SapCode\":\"KSKT\"}]}\n");
  // The counts agree with the four lists: nothing selected or successful, KBRU failed, KSKT
  // unattempted.
  EXPECT_EQ(std::vector<uint32_t>(counts, counts + 4), (std::vector<uint32_t>{0, 0, 1, 1}));

  // Now KSKT and KPNT are selected and without error, while KBRU is still marked failed. This
  // gives 2 selected, 2 successful, 1 failed and 0 unattempted, so the last three cover all three
  // products.
  metadata.products[0]->isSelected = "true";
  addProduct("KPNT", "1.0", "Painter", "true");
  ASSERT_TRUE(manager->sendSuiteInstallStatusEvent(10));
  ASSERT_TRUE(manager->sendInstallOptionsEvent(16));
  manager->shutDown();
  const auto zad = zadEvents();
  ASSERT_EQ(zad.size(), 2u);
  EXPECT_EQ(zad[0].param("SelectedInstallCount"), "2");
  EXPECT_EQ(zad[0].param("SuccessInstallCount"), "2");
  EXPECT_EQ(zad[0].param("FailedInstallCount"), "1");
  EXPECT_EQ(zad[0].param("UnattemptedInstallCount"), "0");
  EXPECT_EQ(zad[1].code, "FWESD_SUITE_INSTALL_OPTIONS_CONTINUE_CLICKED");
  EXPECT_EQ(zad[1].param("LocationSelected"), "/Applications");
  EXPECT_EQ(zad[1].param("LanguageSelected"), "fr_FR");
  const Json::Value options = ingestEvents().at(1);
  // The product list travels as JSON text inside a JSON string, so it has to be parsed a second
  // time. KSKT and KPNT are the two entries.
  EXPECT_EQ(ParseJson(options["fwbs.suite_mode_products_selected"].asString())["SelectedProducts"].size(), 2u);
}

// Two threads report through one manager at the same time. Each uses its own id and progress
// letter, so a fact that slips from one report into the other is visible in the posted event.
TEST_F(AnalyticsManagerTest, ReportsOfTwoThreadsDoNotMix) {
  auto manager = make(0);
  constexpr int kReports = 40;
  std::thread workflow([&] {
    for (int i = 0; i < kReports; ++i) manager->sendErrorEvent(11, "A", "InstallationError", "1", "a", true);
  });
  std::thread main([&] {
    for (int i = 0; i < kReports; ++i) manager->sendEventWithProgress(12, "B");
  });
  // Both threads end before shutDown, otherwise reports still on their way would be refused and
  // the count would fall short.
  workflow.join();
  main.join();
  manager->shutDown();
  const auto zad = zadEvents();
  // 40 reports from each thread make 80 events: none lost and none posted twice.
  ASSERT_EQ(zad.size(), 2u * kReports);
  for (const ZadEvent& z : zad) {
    if (z.code == "FWESD_INSTALL_ERROR") {
      EXPECT_EQ(z.param("CurrentProgress"), "A");
      EXPECT_EQ(z.param("ErrorType"), "InstallationError");
    } else {
      EXPECT_EQ(z.code, "FWESD_INSTALL_CANCEL_CLICKED");
      EXPECT_EQ(z.param("CurrentProgress"), "B");
      // A cancel event with an error type would have taken it from the other thread's report.
      EXPECT_EQ(z.param("ErrorType"), "<absent>");
    }
  }
  EXPECT_EQ(ingestEvents().size(), 2u * kReports);
}

}  // namespace
}  // namespace kivo::test
