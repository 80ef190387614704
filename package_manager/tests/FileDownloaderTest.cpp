// The engine client on its own, against the scripted engine: callbacks, segment validation, the
// shared library reference, and what closing and single-stream downloads do.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "KivoUtils/ValidatorFactory.h"
#include "package_manager/FileDownloader.h"
#include "package_manager/FileExtractManager.h"
#include "support/FakeEngine.h"
#include "support/Sandbox.h"

using namespace kivo::test;
using namespace zubro::PackageDownloadManager;

namespace {

// Drives a FileDownloader in two ways: by handing execute() the records the engine would send, or
// by scripting an address in the FakeEngine and stepping a download through it. The second path
// has a fixed order: initialize(), performPreDownloadSteps(), start(), then progress, errors and
// the end reported through the FakeDownload. Results are read back from the downloader's state,
// error and size getters, and from the fake's counters. Downloaders are locals of the test bodies,
// so they are destroyed before the fixture's engine, and the engine goes before the sandbox
// declared ahead of it.
class FileDownloaderTest : public ::testing::Test {
 protected:
  Sandbox sandbox;
  FakeEngine engine;
};

// A callback needs both a pointer and a non-zero length; lacking either, it is refused with -7
// before the record is used. The record carries 10 bytes and state 5, so one that was read by
// mistake would show in the two getters below.
TEST_F(FileDownloaderTest, CallbacksWithoutDataChangeNothing) {
  FileDownloader downloader;
  RIRProgressRecord record;
  record.bytesWritten = 10;
  record.state = 5;
  for (auto type : {IRirIntercept::INTERCEPT_PROGRESS, IRirIntercept::INTERCEPT_ERROR,
                    IRirIntercept::INTERCEPT_VALIDATE_SEGMENT, IRirIntercept::INTERCEPT_SEGMENT_WRITTEN}) {
    EXPECT_EQ(downloader.execute(type, &record, 0), -7);
    EXPECT_EQ(downloader.execute(type, nullptr, sizeof record), -7);
  }
  EXPECT_EQ(downloader.getDownloadedBytes(), 0u);
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kNoDownload);
  EXPECT_EQ(downloader.execute(IRirIntercept::INTERCEPT_DOWNLOAD_COMPLETE, "x", 1), 0) << "not registered, ignored";
  EXPECT_FALSE(downloader.closeDownloader()) << "nothing to close";
}

// The data is 3 * 4096 + 100 = 12388 bytes, which makes four segments: indexes 0 to 2 are full and
// index 3 holds 100 bytes.
TEST_F(FileDownloaderTest, SegmentsAreCheckedAgainstTheValidatorAndReachTheExtractor) {
  std::string bytes(3 * 4096 + 100, '\0');
  // The period of 251 does not divide 4096, so the segments start at different values (0, 80, 160,
  // 240) and one cannot pass for another.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  const std::string data = sandbox.base() + "/d.bin", doc = sandbox.base() + "/d.xml";
  std::ofstream(data, std::ios::binary) << bytes;
  KivoUtils::SHA256Validator maker;
  ASSERT_TRUE(maker.createSignatureFile(data, doc, 4096));
  KivoUtils::ValidatorFactory factory;
  // The unique_ptr keeps ownership throughout; the downloader gets the bare pointer. It is
  // declared before the downloader, so it outlives it.
  std::unique_ptr<KivoUtils::ValidatorBase> validator(factory.createFromPath(doc));
  ASSERT_NE(validator, nullptr);

  FileExtractManager extractor(nullptr);
  FileDownloader downloader;
  downloader.setExtractor(&extractor);
  auto segment = [&](const std::string& b, uint64_t index) {
    // The record points into the caller's string, often a substr temporary, which lives just until
    // the call ends. The verdict therefore has to come from execute() itself.
    RIRSegmentRecord record{b.size(), index, reinterpret_cast<const uint8_t*>(b.data())};
    return downloader.execute(IRirIntercept::INTERCEPT_VALIDATE_SEGMENT, &record, sizeof record);
  };
  EXPECT_EQ(segment(bytes.substr(4096, 4096), 1), 0) << "no validator: every segment passes";
  // setValidator() returns the validator it replaced, here none, and takes the download's segment
  // size from the new one, so that engine segments line up with the hashed ones.
  EXPECT_EQ(downloader.setValidator(validator.get()), nullptr);
  EXPECT_EQ(downloader.getPreferences().segmentSize, 4096u);
  // Setting the same validator again returns null rather than the pointer in use; a caller that
  // frees whatever comes back would otherwise destroy the active validator.
  EXPECT_EQ(downloader.setValidator(validator.get()), nullptr) << "unchanged";
  EXPECT_EQ(segment(bytes.substr(4096, 4096), 1), 0);
  EXPECT_EQ(segment(bytes.substr(3 * 4096), 3), 0) << "the short last segment";
  // Size and index are both valid here, so it is the hash that refuses the segment: the bytes of
  // segment 0 are compared with the entry for segment 1.
  EXPECT_EQ(segment(bytes.substr(0, 4096), 1), -5) << "another segment's bytes";
  std::string flipped = bytes.substr(0, 4096);
  flipped[17] ^= 1;
  EXPECT_EQ(segment(flipped, 0), -5);

  // A written report carries no bytes, and the index is what reaches the extractor.
  RIRSegmentRecord written{4096, 2, nullptr};
  EXPECT_EQ(downloader.execute(IRirIntercept::INTERCEPT_SEGMENT_WRITTEN, &written, sizeof written), 0);
  EXPECT_TRUE(extractor.checkAllSegmentsInRange(2, 2));
  // The range includes both ends. Segment 1 passed its check above but was not reported as
  // written, so 1 to 2 is incomplete: validation alone does not make a segment available for
  // extraction.
  EXPECT_FALSE(extractor.checkAllSegmentsInRange(1, 2));
  EXPECT_EQ(downloader.setValidator(nullptr), validator.get());
}

TEST_F(FileDownloaderTest, StepsThroughCreationInitialisationAndSizeRequest) {
  FakeScript script;
  script.content = std::string(1000, 'a');
  script.manual = true;
  engine.script("https://pkg.test/a.bin", script);
  FileDownloader downloader;
  ASSERT_TRUE(downloader.initialize("https://pkg.test/a.bin", sandbox.base(), "a.bin", ""));
  // initialize() does not make the engine download; performPreDownloadSteps() does that, registers
  // the callbacks and asks for the size, so there is nothing to start yet.
  EXPECT_FALSE(downloader.start()) << "not initialised yet";
  ASSERT_TRUE(downloader.performPreDownloadSteps());
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kReadyToStart);
  EXPECT_TRUE(downloader.isDownloaderInitialized());
  EXPECT_EQ(downloader.getTotalSize(), 1000u);
  FakeDownload* download = engine.downloadFor("https://pkg.test/a.bin");
  ASSERT_NE(download, nullptr);
  // Comparing whole vectors pins the order as well as the set: an added, missing or reordered
  // registration fails here.
  EXPECT_EQ(download->registered(),
            (std::vector<IRirIntercept::InterceptType>{IRirIntercept::INTERCEPT_PROGRESS,
                                                       IRirIntercept::INTERCEPT_VALIDATE_SEGMENT,
                                                       IRirIntercept::INTERCEPT_SEGMENT_WRITTEN,
                                                       IRirIntercept::INTERCEPT_ERROR}));
  EXPECT_EQ(download->sizeRequests.load(), 1);
  ASSERT_TRUE(downloader.start());
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kDownloading);
  download->progress(250);
  EXPECT_FLOAT_EQ(downloader.getProgressPercentage(), 25.0f);
  ASSERT_TRUE(downloader.pause());
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kPaused);
  ASSERT_TRUE(downloader.resume());
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kDownloading);

  // An error replaces the previous one completely: after the second report the state is fatal and
  // the resumable flag is cleared.
  download->reportError(ErrorStruct{-45, 12, "", 0, true, 0});
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kResumableError);
  EXPECT_EQ(downloader.getErrorType(), -45);
  EXPECT_EQ(downloader.getExtendedErrorCode(), 12);
  download->reportError(ErrorStruct{-55, 0, "", 0, false, 0});
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kFatalError);
  EXPECT_FALSE(downloader.isErrorResumable());
  // resume() is accepted even in kFatalError, so the call itself does not enforce the difference
  // between the two error states.
  ASSERT_TRUE(downloader.resume());
  download->finish();
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kComplete);

  // Closing resets the state, the initialised flag and the total size, but not the downloaded
  // count. The live count reaches 0 while the downloader still exists, so the close releases the
  // engine download, not the destructor.
  ASSERT_TRUE(downloader.closeDownloader());
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kNoDownload);
  EXPECT_FALSE(downloader.isDownloaderInitialized());
  EXPECT_EQ(downloader.getTotalSize(), 0u);
  EXPECT_EQ(downloader.getDownloadedBytes(), 1000u) << "left as it was";
  EXPECT_EQ(engine.liveDownloads.load(), 0);
}

// Only a download the engine paused can be resumed in place; one the engine stopped (its segment
// checks gave up, the file changed) is started afresh on a resume, even when its error is resumable.
TEST_F(FileDownloaderTest, AnErrorThatStoppedTheDownloadIsNotResumedInPlace) {
  // Two facts decide the state: kResumableError needs the resumable flag and the pause action
  // together. The -60 case has the flag but a fatal action, so it ends in kFatalError while
  // isErrorResumable() still answers true.
  struct Case {
    const char* name;
    ErrorStruct error;
    int32_t state;
  } cases[] = {
      {"paused, resumable", ErrorStruct{-45, 0, "", 0, true, ERROR_ACTION_PAUSE}, FileDownloader::kResumableError},
      {"paused, not resumable", ErrorStruct{-70, 0, "", 0, false, ERROR_ACTION_PAUSE}, FileDownloader::kFatalError},
      {"stopped, resumable", ErrorStruct{-60, 0, "", 0, true, ERROR_ACTION_FATAL}, FileDownloader::kFatalError},
      {"stopped, not resumable", ErrorStruct{-4, 404, "", 0, false, ERROR_ACTION_FATAL}, FileDownloader::kFatalError},
      {"file changed", ErrorStruct{-55, 0, "", 0, false, ERROR_ACTION_FILE_CHANGED}, FileDownloader::kFatalError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileDownloader downloader;
    EXPECT_EQ(downloader.execute(IRirIntercept::INTERCEPT_ERROR, &c.error, sizeof c.error), 0);
    EXPECT_EQ(downloader.getCurrentState(), c.state);
    EXPECT_EQ(downloader.getErrorType(), c.error.errorType);
    EXPECT_EQ(downloader.isErrorResumable(), c.error.isResumable) << "the engine's flag is kept";
  }
}

// The end arrives while the state is still kReadyToStart. If start() wrote kDownloading over it,
// no later callback would correct that and the download would appear to run forever.
TEST_F(FileDownloaderTest, AnEndReportedDuringTheStartIsKept) {
  FakeScript script;
  script.content = "tiny";
  engine.script("https://pkg.test/t.bin", script);
  FileDownloader downloader;
  ASSERT_TRUE(downloader.initialize("https://pkg.test/t.bin", sandbox.base(), "t.bin", ""));
  ASSERT_TRUE(downloader.performPreDownloadSteps());
  FakeDownload* download = engine.downloadFor("https://pkg.test/t.bin");
  download->finish();  // the engine's threads finished before startDownload returned
  // A start now must not turn the finished download back into a running one.
  ASSERT_TRUE(downloader.start());
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kComplete);
}

TEST_F(FileDownloaderTest, SingleStreamSkipsTheSizeRequest) {
  FakeScript script;
  script.content = std::string(100, 's');
  script.manual = true;
  engine.script("https://pkg.test/s.bin", script);
  FileDownloader downloader;
  RIRPrefStruct preferences;
  preferences.singleStream = true;
  ASSERT_TRUE(downloader.initialize("https://pkg.test/s.bin", sandbox.base(), "s.bin", ""));
  // The preference has to be in place before performPreDownloadSteps(), which decides there
  // whether to ask for the size.
  downloader.setDownloadPreferences(preferences);
  ASSERT_TRUE(downloader.performPreDownloadSteps());
  FakeDownload* download = engine.downloadFor("https://pkg.test/s.bin");
  EXPECT_EQ(download->sizeRequests.load(), 0);
  ASSERT_TRUE(downloader.start());
  download->progress(50);
  EXPECT_EQ(downloader.getProgressPercentage(), 0.0f) << "no size known";
  // The percentage is worked out when asked, from the stored byte count: 50 of 200 gives 25
  // without another progress report.
  downloader.setTotalSize(200);
  EXPECT_FLOAT_EQ(downloader.getProgressPercentage(), 25.0f);
  download->finish();
  // The content is 100 bytes against a set total of 200, so completion follows the engine's report
  // and not the byte count reaching the total.
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kComplete);
}

// A downloader holds at most one reference, however often it is initialised. The first reference
// creates the engine library and the release of the last one closes it, so a leaked downloader
// would keep the library open.
TEST_F(FileDownloaderTest, AllDownloadersShareOneLibraryReference) {
  {
    FileDownloader first, second;
    for (const char* name : {"manifest.xml", "validation.xml", "asset.bin"})
      ASSERT_TRUE(first.initialize(std::string("https://pkg.test/") + name, sandbox.base(), name, ""));
    EXPECT_EQ(FileDownloader::libraryReferenceCount(), 1) << "one count, however many files";
    ASSERT_TRUE(second.initialize("https://pkg.test/other", sandbox.base(), "other", ""));
    EXPECT_EQ(FileDownloader::libraryReferenceCount(), 2);
    EXPECT_EQ(engine.libraryCreates.load(), 1);
  }
  EXPECT_EQ(FileDownloader::libraryReferenceCount(), 0);
  EXPECT_EQ(engine.libraryCloses.load(), 1);
  FileDownloader third;
  ASSERT_TRUE(third.initialize("https://pkg.test/again", sandbox.base(), "again", ""));
  EXPECT_EQ(engine.libraryCreates.load(), 2) << "made again after the last one went";
}

TEST_F(FileDownloaderTest, AFailedCreateRecordsAFatalErrorOfItsOwn) {
  engine.failCreates.store(1);
  FileDownloader downloader;
  ASSERT_TRUE(downloader.initialize("https://pkg.test/c.bin", sandbox.base(), "c.bin", ""));
  EXPECT_FALSE(downloader.performPreDownloadSteps());
  // The failure shows in the error type, not in the state, which stays kNoDownload because no
  // engine download exists.
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kNoDownload);
  EXPECT_EQ(downloader.getErrorType(), -1);
  EXPECT_FALSE(downloader.isErrorResumable());
  EXPECT_FALSE(downloader.start());
  // No second initialize() is needed: the address and file name survive the failed attempt.
  EXPECT_TRUE(downloader.performPreDownloadSteps()) << "the next try creates it";
}

// A close from another thread may stop the requests before the stepping thread has made or
// initialised the engine download: the size is then not asked at all, and no error is recorded. Once
// the close has ended the download and requests are allowed again, the next download asks as usual.
TEST_F(FileDownloaderTest, RequestsStoppedBeforeTheSizeRequestAskNothing) {
  FakeScript script;
  script.content = std::string(700, 's');
  script.manual = true;
  engine.script("https://pkg.test/s.bin", script);
  FileDownloader downloader;
  ASSERT_TRUE(downloader.initialize("https://pkg.test/s.bin", sandbox.base(), "s.bin", ""));
  downloader.stopRequests();
  EXPECT_TRUE(downloader.requestsStopped());
  EXPECT_FALSE(downloader.performPreDownloadSteps());
  FakeDownload* stopped = engine.downloadFor("https://pkg.test/s.bin");
  // Stopping requests does not prevent the engine download from being made; it holds back the size
  // request. That leaves an object which the close below has to release.
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->sizeRequests.load(), 0);
  EXPECT_EQ(downloader.getErrorType(), 0);
  EXPECT_NE(downloader.getCurrentState(), FileDownloader::kReadyToStart);

  ASSERT_TRUE(downloader.closeDownloader());
  EXPECT_EQ(engine.liveDownloads.load(), 0);
  // Requests are allowed again after the close has discarded the stopped download, so the old one
  // gets no chance to ask for its size.
  downloader.allowRequests();
  ASSERT_TRUE(downloader.initialize("https://pkg.test/s.bin", sandbox.base(), "s.bin", ""));
  ASSERT_TRUE(downloader.performPreDownloadSteps());
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kReadyToStart);
  EXPECT_EQ(downloader.getTotalSize(), 700u);
  // The earlier download was left at 0 requests, so this count of 1 belongs to the newly made one.
  EXPECT_EQ(engine.downloadFor("https://pkg.test/s.bin")->sizeRequests.load(), 1);
}

}  // namespace
