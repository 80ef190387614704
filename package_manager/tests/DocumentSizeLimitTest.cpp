// A package's manifest and validation data from a hostile loopback server: one that announces
// gigabytes and sends on, and one whose small gzip answer inflates far past any manifest. The
// download stops at the size its reader takes (the file on disk never passes it) and the workflow
// fails as for an unusable manifest.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/ValidatorBase.h"
#include "package_manager/AssetDownloadHandle.h"
#include "package_manager/AssetDownloadManager.h"
#include "package_manager/AssetGlobalData.h"
#include "package_manager/FileDownloader.h"
#include "support/PeakFileSize.h"
#include "support/Sandbox.h"
#include "support/Workflow.h"

using namespace kivo::test;
using namespace zubro::PackageDownloadManager;

namespace {

constexpr uint64_t kDocumentLimit = 16u << 20;  // what the manifest and validation readers take

// `size` zero bytes as one gzip member.
std::string GzipOfZeros(size_t size) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[65536];
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(zeros.size(), size - done);
    done += n;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(n);
    const int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buffer);
      zs.avail_out = sizeof buffer;
      deflate(&zs, flush);
      out.append(buffer, sizeof buffer - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return out;
}

// Plain HTTP on 127.0.0.1. "/manifest.xml" and "/validation.xml" answer as the test sets; every
// other path is not found.
class HostileServer {
 public:
  enum class Kind {
    Fixed,       // the given text
    Endless,     // announces 3,000,000,000 bytes and sends '<' until kEndlessCap, then closes
    GzipBomb,    // a small gzip body (Content-Encoding: gzip) that inflates to 256 MiB
  };
  static constexpr uint64_t kEndlessCap = 64u << 20;

  HostileServer() : bomb_(GzipOfZeros(size_t{256} << 20)) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HostileServer() {
    stopping_.store(true);
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void answer(const std::string& path, Kind kind, const std::string& text = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[path] = {kind, text};
  }
  uint64_t bytesSent() const { return sent_.load(); }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::pair<Kind, std::string> answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      answer = it->second;
    }
    res.status = 200;
    switch (answer.first) {
      case Kind::Fixed:
        res.set_content(answer.second, "application/xml");
        return;
      case Kind::Endless: {
        auto chunk = std::make_shared<std::string>(64 * 1024, '<');
        res.set_content_provider(size_t{3000000000}, "application/xml",
                                 [this, chunk](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (stopping_.load() || offset >= kEndlessCap) return false;
                                   if (!sink.write(chunk->data(), chunk->size())) return false;
                                   sent_.fetch_add(chunk->size());
                                   return true;
                                 });
        return;
      }
      case Kind::GzipBomb:
        res.set_header("Content-Encoding", "gzip");
        res.set_content_provider(bomb_.size(), "application/xml",
                                 [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                   const size_t n = std::min<size_t>(length, 64 * 1024);
                                   if (stopping_.load() || !sink.write(bomb_.data() + offset, n)) return false;
                                   sent_.fetch_add(n);
                                   return true;
                                 });
        return;
    }
  }

  const std::string bomb_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> sent_{0};
  std::mutex mutex_;
  std::map<std::string, std::pair<Kind, std::string>> answers_;
};

TEST(DocumentSizeLimitTest, OversizedManifestOrValidationDataIsStoppedAtTheReadersLimit) {
  static_assert(kDocumentLimit == KivoUtils::ValidatorBase::kMaxDocumentBytes);
  struct Case {
    const char* name;
    bool validation;  // the validation data is the hostile answer (else the manifest)
    HostileServer::Kind kind;
  } cases[] = {
      {"a manifest announced as 3 GB that never ends", false, HostileServer::Kind::Endless},
      {"a manifest that inflates to 256 MiB", false, HostileServer::Kind::GzipBomb},
      {"validation data announced as 3 GB that never ends", true, HostileServer::Kind::Endless},
      {"validation data that inflates to 256 MiB", true, HostileServer::Kind::GzipBomb},
  };
  HostileServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    const std::string guid = "6C1D0F5E-0000-4000-8000-00000000D0C5";
    std::string temporary;
    ASSERT_TRUE(KivoUtils::FileUtils::GetDirectoryPath(AssetGlobalData::kTemporaryFolderKind, temporary));
    const std::string working = temporary + "/" + guid;
    if (c.validation) {
      server.answer("/manifest.xml", HostileServer::Kind::Fixed,
                    Manifest({AssetElement(server.url("/asset.bin"), server.url("/validation.xml"), 1000)}));
      server.answer("/validation.xml", c.kind);
    } else {
      server.answer("/manifest.xml", c.kind);
    }
    const uint64_t sentBefore = server.bytesSent();
    FakeAssetFactory factory;
    {
      AssetDownloadHandle handle;
      AssetGlobalData& data = handle.manager().getAssetGlobalData();
      data.setAssetFactory(&factory);
      data.setGUIDSource([guid](std::string& out) {
        out = guid;
        return true;
      });
      VEZInputStruct input = SingleFileInput(server.url("/manifest.xml"), sandbox.base() + "/product");
      input.assetInfo.workflowType = 0;
      ASSERT_EQ(handle.initialize(input), 0);
      PeakFileSize peak(working);
      ASSERT_EQ(handle.startWorkflow(), 0);
      const int32_t state = WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR}, std::chrono::seconds(120));
      VEZErrorStruct error;
      handle.getCurrentError(error);
      EXPECT_EQ(state, FAILED);
      EXPECT_EQ(error.errorType, VEZ_INVALID_PACKAGE_DATA) << error.errorString;
      EXPECT_FALSE(error.isResumable);
      // Nothing of the refused file is kept while the handle lives on.
      EXPECT_FALSE(KivoUtils::FileUtils::PathExists(working + (c.validation ? "/validation.xml" : "/manifest.xml") +
                                                    ".qrmdownload"));
      EXPECT_LE(peak.stop(), kDocumentLimit) << "a file on disk passed the reader's limit";
    }
    if (c.kind == HostileServer::Kind::Endless) {
      // The connection is given up at the limit: only what was in flight then is sent beyond it.
      EXPECT_LT(server.bytesSent() - sentBefore, kDocumentLimit + (16u << 20));
    }
    EXPECT_FALSE(KivoUtils::FileUtils::PathExists(working));
    EXPECT_EQ(FileDownloader::libraryReferenceCount(), 0);
  }
}

}  // namespace
