#pragma once
// HttpCommunicator: the engine's HTTP client (libcurl). One request at a time; the body is pulled
// into the caller's buffer in slices; transport failures, stream failures and HTTP statuses become
// the current error packet; proxy authentication challenges are answered; cookies are kept for the
// process; the byte-range support of a server is probed. The open request's transfer, which judges
// its answer at the first body byte (asking AnswerProof what the answer proves), is its Stream
// (src/HttpTransfer.h); the process-wide libcurl state is src/CurlProcess.h.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download_engine/AnswerProof.h"
#include "download_engine/RIRErrorHandler.h"
#include "download_engine/RIRFileUtil.h"
#include "download_engine/RIRGlobalSessionsContainer.h"

class RIRPreference;

class HttpCommunicator {
 public:
  // Result of one authentication attempt.
  enum AUTHFAIL : int32_t { AUTH_RESENT = 0, AUTH_NOT_ASKED = 1, AUTH_FAILED = 2 };

  // Results of downloadRemainingData.
  static constexpr int kReadError = 0;
  static constexpr int HTTP_MORE_DATA_AVAILABLE = 1;
  static constexpr int kReadComplete = 2;
  static constexpr int kReadNotInitialised = 3;

  // Largest response of a HEAD request that is read.
  static constexpr uint64_t kHeadBufferSize = 4096;
  // Body bytes taken from the network per receive; also the most that is held back when the
  // caller's buffer is full (the rest waits in the network stack). Small enough that a reader
  // never holds much beside the segment it fills.
  static constexpr long kReceiveBufferSize = 64 * 1024;
  // Largest header block of one response that is kept.
  static constexpr size_t kMaxResponseHeaderBytes = 64 * 1024;
  // Redirections followed before a redirection loop is reported.
  static constexpr long kMaxRedirects = 20;
  // Proxy authentication re-sends of one request.
  static constexpr int kMaxAuthResends = 2;
  // One read waits at most this many slices for data.
  static constexpr int kReadSlices = 10;
  static constexpr int kDefaultReadSliceMilliseconds = 1000;
  static constexpr long kConnectTimeoutSeconds = 60;
  static constexpr long kHeadTimeoutSeconds = 120;

  HttpCommunicator(RIRGlobalSessionsContainer* sessions, RIRPreference* preference);
  ~HttpCommunicator();
  HttpCommunicator(const HttpCommunicator&) = delete;
  HttpCommunicator& operator=(const HttpCommunicator&) = delete;

  bool init(RIRGlobalSessionsContainer* sessions, RIRPreference* preference);

  // The full URL text: scheme, host (empty: serverName), with withPort ":" and the port unless it
  // is the scheme's default, "/" and the path (empty: serverRelativePath). Unless the URL is marked
  // as already encoded it is percent-decoded and encoded again.
  std::string getUrlNativeString(const std::string& host, const std::string& path, bool withPort) const;
  // The URL of serverName and serverRelativePath, with port.
  std::string getUrl() const;

  // HEAD request for `path` on serverName; true when response header fields are held afterwards.
  bool createAndSendRequest(const std::string& path, const std::string& method, const std::string& body,
                            bool unused);
  // HEAD request; true with the Content-Length value.
  bool getRemoteFileSize(uint64_t& size);
  // A field of the last response (case-insensitive name), empty when absent; always true.
  bool getResponseHeader(const std::string& name, std::string& value) const;
  int32_t getResponseStatusCode() const;

  // Ranged GET of the bytes first..last (both inclusive).
  bool initHttpDownload(uint64_t firstByte, uint64_t lastByte);
  // GET without range.
  bool initIndefiniteHttpDownload();
  // The first request of a download whose size is not known yet: a ranged GET of the bytes
  // 0..lastByte that also takes a whole-file answer (200) with a Content-Length, whatever its
  // length, as the file (the server does not honour ranges). Its status and header fields are
  // awaited with waitForAnswerHeaders.
  bool initFirstRequest(uint64_t lastByte);
  // After a request was sent: waits until the answer's status and header fields are here, without
  // taking a body byte (the first that arrive are held for the next read), at most `milliseconds`.
  // Returns the status, its fields then held as after a HEAD request; kAnswerNotYet when the time
  // is over first (the request stays open, its answer untouched); or 0 when the request failed or
  // its answer was refused at its first byte (the current error says why).
  static constexpr int32_t kAnswerNotYet = -1;
  int32_t waitForAnswerHeaders(uint64_t milliseconds);
  // A ranged GET of the bytes first..last sent before the file is known, for a communicator that
  // takes it later (takeOpenAnswer): nothing of its answer is taken or judged here, its body waits
  // for that communicator, which judges it at its first byte. advanceEarlyRequest moves it on (its
  // connection, its request) without taking anything of the answer.
  // Its connection is a new one whose TCP segments are those of an Ethernet path (see
  // limitNewConnections), so that a server which answers the range with the whole file sends
  // little before its answer is taken. An answer that ended before its body came (an error) counts
  // as ended (earlyRequestEnded).
  bool sendEarlyRequest(uint64_t firstByte, uint64_t lastByte);
  void advanceEarlyRequest();
  bool earlyRequestEnded() const;
  // The part a judged 206 answer names and the file's total size it gives (0: not given).
  bool answeredPart(uint64_t& first, uint64_t& last, uint64_t& total) const;
  // Takes over the open answer of `from`: the next reads read its body. An answer whose body has
  // not started yet is judged as one to this communicator's own request (its checks and the file
  // it expects). `from` has no answer open afterwards.
  void takeOpenAnswer(HttpCommunicator& from);
  // With `keep`, a whole-file answer (200, of the file's length, not another version) to a part is
  // not closed when it is refused: it stays open, paused before its first body byte, and the read
  // fails with ERROR_HTTP_RANGE_NOT_HONOURED while holdsRefusedWholeFile() says it is kept. Another
  // request can then take it (takeRefusedWholeFile) instead of asking again: the answer brings the
  // file from its first byte, and what the server sent of it meanwhile is not lost.
  void keepRefusedWholeFile(bool keep) { keepRefusedWhole_ = keep; }
  bool holdsRefusedWholeFile() const;
  // Takes over the refused whole-file answer that `from` keeps, as the answer to this
  // communicator's own request for the bytes first..last, judged again at its first body byte.
  // False when `from` keeps none.
  bool takeRefusedWholeFile(HttpCommunicator& from, uint64_t firstByte, uint64_t lastByte);
  // Reads one slice into `buffer`; see the result constants. A read that ends in an error
  // (kReadError) because the transfer broke off still reports the bytes of the part that arrived
  // before (transferBrokeOff()); an answer that is refused never gives any.
  int downloadRemainingData(uint8_t* buffer, uint64_t& bytesRead, bool unused, uint64_t bufferSize);
  // The last read failed because the transfer broke off (a dropped connection, a body cut short)
  // in the part's own body, not because the answer was refused: what it gave before is the part's.
  bool transferBrokeOff() const { return transferBrokeOff_; }
  // How the last answer that ended came: the wait from its request to its first byte (a round
  // trip and the server's time), the time its body took after that, and the body's length. False
  // when no answer ended since the last call; each answer is reported once.
  bool takeAnswerTiming(uint64_t& waitMicros, uint64_t& bodyMicros, uint64_t& bodyBytes);
  // The wait from the open request to the first byte of its answer, once that byte is here (after
  // waitForAnswerHeaders); false before.
  bool answerWait(uint64_t& waitMicros) const;
  int downloadRemainingDataWithSize(uint8_t* buffer, uint64_t& bytesRead, bool unused, uint64_t bufferSize,
                                    uint64_t chunkSize);

  // True when the server answers a two-byte range with 206 and length 2.
  bool checkByteRangeAcceptanceByServer(uint64_t fileSize, bool forceHead);

  // "name=value;" for every cookie the process holds for getUrl().
  std::string getCookies() const;

  // False when the status is acceptable (and not `refused` for the request it answers); else
  // records the error and returns true.
  bool checkForHttpResponseErrors(int32_t status, bool refused = false);
  // Classifies a transport failure (a libcurl result and the system error number behind it).
  void handleTransportError(int curlCode, int osErrno);

  // The file the ranged requests are for: its entity tag, last-modified date and size (empty, 0:
  // unknown). Ranged requests then carry If-Range, and an answer that AnswerProof finds to be another
  // version (another entity tag or date, a part of another total, a whole file without a validator
  // the file had) is refused as coming from a changed file (fileChanged()); an answer with another
  // part of the file is refused as a connection error, so that only this request is retried.
  void setExpectedFile(const std::string& etag, const std::string& lastModified, uint64_t totalSize);
  // A refused answer came from another version of the file.
  bool fileChanged() const { return fileChanged_; }
  // With `accept`, a ranged request also takes a whole-file answer (200) whose length is the
  // expected total: its body is passed over up to the first byte asked for, so the caller reads the
  // same bytes either way. For a stream to the end of the file from a server that no longer honours
  // ranges. What any answer proves, and which answers come from another version of the file, is
  // AnswerProof's rule. With `provenOnly`, a whole-file answer is taken only when its validators
  // prove it (AnswerProof::kByValidators); another is refused as a range not honoured.
  void acceptWholeFileForRanges(bool accept, bool provenOnly = false) {
    acceptWholeFile_ = accept;
    wholeFileProvenOnly_ = provenOnly;
  }
  // With `fresh`, each ranged request goes on a connection of its own, opened for it and closed
  // after it, whose segments are no larger than an Ethernet path's: for a server that has refused
  // a range, so that another refused answer costs only the first flight of a new connection (what
  // the server may buffer and send before the client has read anything: some 150 KB), never the
  // grown windows and send buffer of a connection that has carried megabytes. The connections of
  // a server that has refused nothing are kept and used again, as they are.
  void useFreshConnections(bool fresh) { freshConnections_ = fresh; }
  // With `limit`, a new connection of a ranged request announces segments no larger than an
  // Ethernet path's, so that a server which answers the part with the whole file sends little
  // before the answer is refused: for the parts asked for before the server has honoured any but
  // the first. On a path that takes larger segments (loopback) such a connection is closed after
  // its answer instead of being kept, so that the requests after it are not held to that size.
  void limitNewConnections(bool limit) { limitNewConnections_ = limit; }
  // The open answer is a whole-file answer (200) taken for the range asked for.
  bool tookWholeFile() const;
  // What the last answer read proves (AnswerProof), also once its body has ended: a part (206) and a
  // whole-file answer whose validators name the version are proved by them; a whole-file answer
  // taken without such validators only by comparison.
  AnswerProof::Verdict answerProof() const;
  // What the bytes of a whole-file answer that pass by before the first byte asked for are, as the
  // caller finds them on disk.
  enum class PassedBytes { kSame, kDifferent, kUnreadable };
  // Called with each run of bytes passed over (their offset in the remote file and the bytes) as
  // they arrive; none are held. kDifferent refuses the answer as coming from a changed file
  // (fileChanged()); kUnreadable refuses it with a file-system error. Without a check they pass
  // unchecked.
  using PassedBytesCheck = std::function<PassedBytes(uint64_t offset, const uint8_t* bytes, size_t length)>;
  void checkPassedBytes(PassedBytesCheck check) { passedCheck_ = std::move(check); }
  // The caller found bytes of the open answer wrong (they are not what the file on disk holds) or
  // could not check them: the answer is given up, `error` becomes the current error, and with
  // `changed` the answer counts as coming from a changed file (fileChanged()).
  void refuseOpenAnswer(const InternalErrorPacket& error, bool changed);

  InternalErrorPacket getCurrentError() const;
  // Stops and forgets the stream; may be called from any thread; always true.
  bool cancelCurrentDownload();

  // ---- Settings ----
  // CA bundle that verifies servers (empty: the system's store). Process-wide; until one is set,
  // the file named by KIVO_CA_FILE.
  static void setCertificateAuthorityFile(const std::string& path);
  static std::string certificateAuthorityFile();
  // Length of one read slice (tests shorten it).
  void setReadSliceMilliseconds(int milliseconds) { readSliceMs_ = milliseconds; }
  // A read that got bytes goes on receiving into the buffer for this long (until the buffer is
  // full or the body ends): a paced reader takes what arrived meanwhile in one read, and the
  // connection is never left unread while it waits. 0: a read returns as soon as it has bytes.
  void setMinimumReadMilliseconds(int milliseconds) { minimumReadMs_ = milliseconds; }

  struct Stream;

 private:
  bool sendRequest(const std::string& url, const std::string& method, bool sendCookies, bool autoRedirect,
                   const std::vector<HTTPHeader>* headers, bool schedule, bool ranged = false,
                   uint64_t firstByte = 0, uint64_t lastByte = 0);
  // HEAD request on the calling thread; false when the transfer failed or was cancelled.
  bool headRequest(const std::string& url, bool& authOk);
  bool openGet(bool ranged, uint64_t firstByte, uint64_t lastByte);
  // Runs the transfer: until it is done, or with untilData until bytes arrived or the slices ran
  // out. False when cancelled.
  bool pump(bool untilData);
  // After a finished transfer: false (with the current error) for a transport failure.
  bool finishTransferErrors();
  bool cancelled() const;
  bool isAuthorizationFailure(std::string& scheme);
  AUTHFAIL checkForAuthFailAndResendRequest(bool readBody);
  bool checkAuthFailAndRetry(bool readBody);
  bool parseHeadersAndSaveCookies(const std::string& url);
  void setCurrentError(int32_t type, uint64_t code, const std::string& message);
  void closeStream();
  std::vector<HTTPHeader> customHeaders() const;
  bool beginRead();
  void endRead();

  RIRLock lock_;
  RIRGlobalSessionsContainer* sessions_ = nullptr;
  RIRPreference* preference_ = nullptr;

  mutable std::mutex stateMutex_;
  std::condition_variable readingDone_;
  bool initialised_ = false;
  bool downloadInitialised_ = false;
  bool isDownloadCancelled_ = false;
  bool reading_ = false;
  bool proxyAuthenticating_ = false;
  bool authResent_ = false;
  int authResends_ = 0;
  // Proxy credentials once a challenge asked for them: the libcurl scheme mask, user, password.
  long proxyAuthMask_ = 0;
  std::string proxyAuthUser_;
  std::string proxyAuthPassword_;

  InternalErrorPacket currentError_;
  std::map<std::string, std::string> responseHeaders_;  // names in lower case
  int32_t statusCode_ = 0;

  bool checkRangeAnswers_ = true;  // off only for the range probe
  std::string expectedEtag_;
  std::string expectedLastModified_;
  uint64_t expectedTotal_ = 0;
  bool fileChanged_ = false;
  bool acceptWholeFile_ = false;
  bool wholeFileProvenOnly_ = false;
  // The request being sent is a download's first (initFirstRequest).
  bool firstRequest_ = false;
  bool freshConnections_ = false;
  bool keepRefusedWhole_ = false;
  bool limitNewConnections_ = false;
  // The request being sent is an early one (sendEarlyRequest).
  bool earlyRequest_ = false;
  PassedBytesCheck passedCheck_;
  bool transferBrokeOff_ = false;
  AnswerProof::Verdict answerProof_ = AnswerProof::kByValidators;
  // The timing of the last answer that ended (see takeAnswerTiming).
  bool timed_ = false;
  uint64_t waitMicros_ = 0, bodyMicros_ = 0, bodyBytes_ = 0;

  std::unique_ptr<Stream> stream_;
  int readSliceMs_ = kDefaultReadSliceMilliseconds;
  int minimumReadMs_ = 0;
};
