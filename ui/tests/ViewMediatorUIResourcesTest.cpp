// The installer page's own files: every image of the resource path map exists in both resolutions
// (the double one twice as large), the page shows the ones it uses on a high-DPI screen, and the
// carousel runs in a frame of its own origin that cannot reach the page or JSObject.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "platform/Profile.h"
#include "platform/StandardFolders.h"
#include "support/PageTestHelpers.h"
#include "support/RecordingAnalytics.h"
#include "support/Sandbox.h"
#include "support/SignedBundle.h"
#include "support/SinkLines.h"
#include "support/UITestSupport.h"
#include "ui/ViewMediatorUI.h"

namespace {

constexpr auto kWait = std::chrono::seconds(90);  // the browser is slow on a loaded machine

// Width of a PNG (its IHDR), of a GIF (its screen descriptor), or 0.
uint32_t ImageWidth(const std::string& bytes) {
  auto u8 = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  if (bytes.size() >= 24 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 && bytes.compare(12, 4, "IHDR") == 0) {
    return u8(16) << 24 | u8(17) << 16 | u8(18) << 8 | u8(19);
  }
  if (bytes.size() >= 10 && bytes.compare(0, 6, "GIF89a") == 0) return u8(6) | u8(7) << 8;
  return 0;
}

TEST(PageImages, EveryImageOfThePathMapExistsInBothResolutions) {
  const std::string images = std::string(KIVO_PAGE_RESOURCES) + "/images/";
  for (const char* name : {"appIcon", "productIcon", "nbIcon", "cancelButton", "errorIcon", "checkEmpty",
                           "checkFull", "dropdown"}) {
    SCOPED_TRACE(name);
    const uint32_t standard = ImageWidth(uitest::ReadFile(images + name + ".png"));
    EXPECT_GT(standard, 0u);
    EXPECT_EQ(ImageWidth(uitest::ReadFile(images + name + "2x.png")), 2 * standard);
  }
  const uint32_t spinner = ImageWidth(uitest::ReadFile(images + "spinner.gif"));
  EXPECT_GT(spinner, 0u);
  EXPECT_EQ(ImageWidth(uitest::ReadFile(images + "spinner2x.gif")), 2 * spinner);
  EXPECT_EQ(ImageWidth(uitest::ReadFile(images + "transparent.gif")), 1u);
  for (const char* svg : {"dropdown.svg", "folder-open.svg", "zubrologo.svg", "alert.svg"}) {
    EXPECT_EQ(uitest::ReadFile(images + svg).rfind("<svg ", 0), 0u) << svg;
  }
}

class ViewMediatorUIResourcesTest : public ::testing::Test {
 protected:
  ViewMediatorUIResourcesTest() : metaData_(&config_) {
    ::setenv("KIVO_WEBVIEW_HEADLESS", "1", 1);
    const std::string dist = sandbox_.base() + "/dist";
    uitest::MakeDirs(dist + "/Install.app/Contents/MacOS");
    uitest::MakeDirs(dist + "/Install.app/Contents/Resources");
    EXPECT_TRUE(KivoUtils::FileUtils::utilCopySrcFolderToDstFolder(KIVO_PAGE_RESOURCES,
                                                                   dist + "/Install.app/Contents/Resources"));
    kivo::platform::SetExecutablePathOverride(dist + "/Install.app/Contents/MacOS/Install");
    // The product's carousel: a script that tries to reach the page, and a picture of its own.
    uitest::WriteFile(dist + "/resources/carousel/index.html",
                      "<!doctype html><html><body><img id=slide src=slide.png><script>\n"
                      "var out = [];\n"
                      "try { out.push(typeof parent.JSObject); } catch (e) { out.push('blocked'); }\n"
                      "try { parent.document.title = 'taken'; out.push('wrote'); } catch (e) { out.push('blocked'); }\n"
                      "try { parent.JSObject.messageFromHtml('carouselTookOver', ''); } catch (e) {}\n"
                      "onload = function () {\n"
                      "  parent.postMessage('ran:' + out.join(',') + ':' + document.getElementById('slide').naturalWidth, '*');\n"
                      "};\n"
                      "</script></body></html>\n");
    uitest::WriteFile(dist + "/resources/carousel/slide.png",
                      uitest::ReadFile(std::string(KIVO_PAGE_RESOURCES) + "/images/nbIcon.png"));
    ESDProductInfo* product = metaData_.addProduct();
    product->sapCode = "KSKT";
    product->productName = "Kivo Sketch";
    product->codexVersion = "3.1.0";
    metaData_.name = "Kivo Sketch";
    metaData_.codexVersion = "3.1.0";
    config_.setAppLocale("en_US");
    kivo::platform::PlatformProfile profile;
    profile.screenScale = 2.0;
    kivo::platform::SetPlatformProfile(profile);
  }
  ~ViewMediatorUIResourcesTest() override {
    if (mediator_) mediator_->terminateApplication();
    if (runner_.joinable()) runner_.join();
    mediator_.reset();
    kivo::platform::SetExecutablePathOverride("");
  }
  bool waitFor(const std::function<bool()>& done) { return uitest::WaitFor(done, kWait); }
  std::string script(const std::string& text, int frame = 0) {
    return uitest::CheckedScript(mediator_->mainView(), text, frame);
  }

  kivo::test::Sandbox sandbox_;
  wftest::SinkLines sink_;
  uitest::SignedBundle signer_;
  ConfigXml config_;
  ESDMetaData metaData_;
  uitest::RecordingGateway gateway_;
  wftest::RecordingAnalytics analytics_;
  std::unique_ptr<ViewMediatorUI> mediator_;
  std::thread runner_;
};

TEST_F(ViewMediatorUIResourcesTest, HighDpiPageShowsDoubleImagesAndTheCarouselCannotReachThePage) {
  mediator_ = std::make_unique<ViewMediatorUI>(&gateway_.gateway, &config_, 0, analytics_.manager(), &metaData_);
  mediator_->setSignedFiles(signer_.sign(sandbox_.base() + "/dist"));  // the maker's carousel
  runner_ = std::thread([this] { mediator_->run(); });
  ASSERT_TRUE(waitFor([&] { return mediator_->isUILoaded(); })) << sink_.all();

  // The page's images come from the map, in double resolution, and load.
  // An image without an address counts as complete: wait for "initialize" to have given it one.
  auto loaded = [&](const std::string& img) {
    return waitFor([&] { return script("String(" + img + ".src !== '' && " + img + ".complete)") == "true"; });
  };
  ASSERT_TRUE(loaded("document.getElementById('spinnerImage')"));
  EXPECT_NE(script("document.getElementById('spinnerImage').src").find("/images/spinner2x.gif"), std::string::npos);
  EXPECT_EQ(script("String(document.getElementById('spinnerImage').naturalWidth)"), "48");
  for (const char* id : {"productIcon", "errorIcon", "pathAlertIcon"}) {
    SCOPED_TRACE(id);
    const std::string img = std::string("document.getElementById('") + id + "')";
    ASSERT_TRUE(loaded(img));
    EXPECT_NE(script(img + ".naturalWidth"), "0");
  }

  // The carousel loads in its frame; its script cannot reach the page, the page says so to nobody.
  ASSERT_TRUE(waitFor([&] {
    return sink_.has(20, "ViewMediatorUI", "Handle message from view. Message: 'carouselLoadComplete' MessageData: ''");
  })) << sink_.all();
  EXPECT_EQ(script("document.getElementById('carousel').getAttribute('sandbox')"), "allow-scripts");
  // Shown again with a listener in the page: the carousel's script ran, reached nothing of the page,
  // and its own picture loaded.
  script("window.carouselSaid = []; addEventListener('message', function (e) { carouselSaid.push(String(e.data)); });"
         "var f = document.getElementById('carousel'); f.src = f.src; 'ok'");
  ASSERT_TRUE(waitFor([&] { return script("carouselSaid.join('|')") != ""; }));
  EXPECT_EQ(script("carouselSaid.join('|')"), "ran:blocked,blocked:32");
  EXPECT_EQ(script("document.title"), "Kivo Sketch Installer");
  EXPECT_EQ(gateway_.names(), std::vector<std::string>{"T1 UILoaded"});
  EXPECT_EQ(sink_.all().find("carouselTookOver"), std::string::npos);
}

}  // namespace
