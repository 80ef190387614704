#pragma once
// The transfer of one request of HttpCommunicator: a libcurl transfer driven by the thread that reads
// it, through a multi handle of its own that keeps the connection. It owns what arrives of the
// answer: the status and header fields, the body bytes in the reader's buffer (and those held back
// when the buffer is full), and the judgment of the answer at its first body byte: whether it is
// the part asked for, of the file being downloaded. What the answer's validators prove is
// AnswerProof's rule; the transfer only asks it.
#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "download_engine/AnswerProof.h"
#include "download_engine/HttpCommunicator.h"
#include "download_engine/RIRGlobalSessionsContainer.h"

struct HttpCommunicator::Stream {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // The multi handle with the connection it keeps; after a finished transfer it goes back to the
  // session for its next request.
  std::shared_ptr<void> connection;
  RIRGlobalSessionsContainer* sessions = nullptr;
  curl_slist* headerList = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  bool scheduled = false;

  // The request, kept so that an authentication answer can re-send it.
  std::string url;
  std::string method;
  std::vector<HTTPHeader> requestHeaders;
  // Whether the request carries headers of the caller (which are not sent to another server), and
  // whether a redirect to another server was refused for that.
  bool callerHeaders = false;
  bool redirectRefused = false;
  bool autoRedirect = true;
  bool ranged = false;
  // The request has a connection of its own, which is not kept (useFreshConnections).
  bool fresh = false;
  // The socket of a new connection whose segments were limited to an Ethernet path's
  // (HttpCommunicator::limitNewConnections): on a path that takes larger ones it is not kept.
  curl_socket_t limitedSocket = CURL_SOCKET_BAD;
  uint64_t firstByte = 0;
  uint64_t lastByte = 0;
  std::shared_ptr<const ProxyDictionary> proxy;

  // The response being received (the last one of a redirection chain).
  int32_t status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::vector<std::string> proxyChallenges;
  size_t headerBytes = 0;
  bool bodyStarted = false;
  bool rangeMismatch = false;
  // The mismatch is the whole file (200) for a part of it: the server ignored the range.
  bool rangeIgnored = false;
  bool statusRefused = false;
  // What a ranged answer must show to be a part of the file being downloaded (empty, 0: unknown),
  // and whether it came from another version of the file.
  bool checkAnswer = false;
  // A whole-file answer (200) of the file's size is taken for the part too: its body is passed
  // over up to the part's first byte (`skip` bytes are left to pass).
  bool acceptWhole = false;
  bool provenOnly = false;
  // The download's first request: the file's size is not known, and a whole-file answer of any
  // length is the file.
  bool sizeFromAnswer = false;
  // The answer is a whole-file answer taken for the part.
  bool tookWhole = false;
  // The part a 206 names and the file's total size it gives (0: none given), once judged.
  uint64_t partFirst = 0, partLast = 0, partTotal = 0;
  // What the answer proves (AnswerProof), once its first body byte is here.
  AnswerProof::Verdict proof = AnswerProof::kByValidators;
  uint64_t skip = 0;
  // Sees the bytes that pass by before the part (see HttpCommunicator::checkPassedBytes); set when
  // they could not be checked.
  PassedBytesCheck passedCheck;
  bool passedUnreadable = false;
  std::string expectedEtag;
  std::string expectedModified;
  uint64_t expectedTotal = 0;
  bool fileChanged = false;
  // How many body bytes the part answer's own Content-Range names, and how many were taken so far.
  uint64_t partLength = UINT64_MAX;
  uint64_t bodyReceived = 0;

  // Where body bytes go: the caller's buffer, then (only what did not fit) the held-back bytes.
  uint8_t* target = nullptr;
  uint64_t room = 0;
  uint64_t filled = 0;
  std::vector<uint8_t> held;
  size_t heldPos = 0;
  bool paused = false;
  // An early request's answer (sendEarlyRequest): its body waits, paused before its first byte is
  // judged, until a communicator takes it over.
  bool holdBody = false;
  // A whole-file answer (200, the file's length) refused for the part asked for is kept, paused
  // before its first body byte (HttpCommunicator::keepRefusedWholeFile): `refusedKept` once it is.
  bool keepRefused = false;
  bool refusedKept = false;

  bool done = false;
  CURLcode result = CURLE_OK;

  ~Stream();

  bool heldEmpty() const { return heldPos >= held.size(); }

  // A request for the whole file takes only a 200 (or 203) answer as the file; 204, 205 and 206
  // are answers that are not the file (a range mismatch). Any other success status (201, or a 202
  // that only says the request was queued) and a 304 (the whole file is never asked for
  // conditionally) are refused as statuses.
  bool wholeFileStatusRefused() const {
    return !ranged && method == "GET" && (status == 201 || status == 202 || status == 304);
  }

  void drainHeld();

  static size_t OnHeader(char* data, size_t size, size_t count, void* user);

  // Checks, at the first body byte, that the answer is the part that was asked for, of the file
  // that is being downloaded. What its validators prove is AnswerProof's to say.
  bool bodyIsWanted();
  // Makes the answer, not taken yet, one to a request for the bytes first..last, judged again at
  // its first body byte (which comes again): a refused whole-file answer that another request
  // takes over.
  void judgeAgainFor(uint64_t first, uint64_t last);

  static size_t OnBody(char* data, size_t size, size_t count, void* user);

  // Before each request of a redirect chain: libcurl sends the custom headers to every server of
  // the chain, so a request with headers of the caller follows a redirect only on the same host and
  // port; another is refused before anything is sent there.
  static int OnPrereq(void* user, char*, char*, int, int);

  // An answer that ended without a body byte is checked as its first byte would have been: an
  // empty answer is no more the part asked for than a full one. It fails as a refused body does.
  void judgeEndedWithoutBody();

  // Runs the transfer; reports completion.
  void perform();
};
