#include "HttpTransfer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "HttpText.h"
#include "RIRLog.h"
#include "platform/CurlSockets.h"

using http_text::AcceptableStatus;
using http_text::Lower;
using http_text::ParseContentRange;
using http_text::SameHostAndPort;
using http_text::Trim;

HttpCommunicator::Stream::~Stream() {
  // A transfer that ended well leaves its connection in the multi handle's cache; any other is
  // closed when its handle is removed.
  if (multi && easy) curl_multi_remove_handle(multi, easy);
  if (easy) curl_easy_cleanup(easy);
  if (headerList) curl_slist_free_all(headerList);
  // A connection whose segments were limited below what its path takes would carry every later
  // request with those small segments: it is closed, and a later request opens one without the
  // limit. To a far server it is kept: a new connection would cost two waits for an answer.
  const bool limitedBelowPath =
      kivo::platform::PathTakesMoreThanEthernet(limitedSocket) && !(sessions && sessions->farLink());
  if (connection && sessions && done && result == CURLE_OK && !fresh && !limitedBelowPath)
    sessions->keepIdleConnection(std::move(connection));
}

void HttpCommunicator::Stream::drainHeld() {
  while (!heldEmpty() && filled < room) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(room - filled, held.size() - heldPos));
    std::memcpy(target + filled, held.data() + heldPos, n);
    filled += n;
    heldPos += n;
  }
  if (heldEmpty()) {
    held.clear();
    heldPos = 0;
  }
}

size_t HttpCommunicator::Stream::OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Stream*>(user);
  const size_t n = size * count;
  s->headerBytes += n;
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirection, a 1xx or a proxy's CONNECT answer).
    s->headers.clear();
    s->proxyChallenges.clear();
    s->headerBytes = n;
    s->status = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string::npos) s->status = std::atoi(line.c_str() + sp + 1);
    return n;
  }
  if (s->headerBytes > kMaxResponseHeaderBytes) return 0;  // an endless header block
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return n;
  const std::string name = Lower(Trim(line.substr(0, colon)));
  const std::string value = Trim(line.substr(colon + 1));
  if (name == "proxy-authenticate") s->proxyChallenges.push_back(value);
  s->headers[name] = value;
  return n;
}

// Checks, at the first body byte, that the answer is the part that was asked for, of the file
// that is being downloaded. What its validators prove is AnswerProof's to say.
bool HttpCommunicator::Stream::bodyIsWanted() {
  if (bodyStarted) return !rangeMismatch && !statusRefused && !fileChanged && !passedUnreadable;
  bodyStarted = true;
  if (!AcceptableStatus(status) || wholeFileStatusRefused()) {
    statusRefused = true;  // an error page is not file data
    return false;
  }
  if (!ranged) {
    // A request without a range wants the whole file: a part of it, or an answer that says it
    // has no content, is not the file.
    if (status == 206 || status == 204 || status == 205) rangeMismatch = true;
    return !rangeMismatch;
  }
  if (!checkAnswer) return true;
  const AnswerProof::Version file{expectedEtag, expectedModified, expectedTotal};
  if (status == 206) {
    // "bytes first-last/size": the part must begin where it was asked to and end no later, in a
    // file of the size the download began with. A part that does not say which it is cannot be
    // placed in the file.
    auto it = headers.find("content-range");
    uint64_t first = 0, last = 0, total = 0;
    if (it == headers.end() || !ParseContentRange(it->second, first, last)) {
      rangeMismatch = true;
    } else {
      const std::string& v = it->second;
      if (first != firstByte || last < first || last > lastByte) rangeMismatch = true;
      // A part that ends before the asked range is taken as far as it goes, and its body may not
      // go further: a Content-Length of another length is not this part.
      partLength = last - first + 1;
      auto length = headers.find("content-length");
      if (length != headers.end() && std::strtoull(length->second.c_str(), nullptr, 10) != partLength)
        rangeMismatch = true;
      const size_t slash = v.find('/');
      if (slash != std::string::npos && v.compare(slash + 1, 1, "*") != 0)
        total = std::strtoull(v.c_str() + slash + 1, nullptr, 10);
      partFirst = first;
      partLast = last;
      partTotal = total;
    }
    proof = AnswerProof::judge(file, status, headers, total, false);
    if (proof == AnswerProof::kOtherVersion) {
      fileChanged = true;
      return false;
    }
  } else if (status == 200) {
    // A whole-file answer is the asked part only when the part is the whole file, or when the
    // request takes one (a stream to the end of the file, from a server that no longer honours
    // ranges). Otherwise its body is not used, not even from the part's start on: a server sends
    // everything before the part first (half the file, on average), where asking again costs one
    // request. Its length alone never says the file changed: a proxy's or a portal's short page
    // is a 200 too; only its validators tell another version.
    auto it = headers.find("content-length");
    const uint64_t length = it == headers.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
    const bool wholeFile =
        it != headers.end() && (expectedTotal > 0 ? length == expectedTotal : sizeFromAnswer && length > 0);
    const bool thePart = firstByte == 0 && it != headers.end() && length == lastByte - firstByte + 1;
    proof = AnswerProof::judge(file, status, headers, 0, wholeFile || thePart);
    if (proof == AnswerProof::kOtherVersion) {
      fileChanged = true;
      return false;
    }
    if (acceptWhole && wholeFile && (!provenOnly || proof == AnswerProof::kByValidators)) {
      skip = firstByte;
      tookWhole = true;
    } else if (!thePart) {
      rangeMismatch = true;
      rangeIgnored = true;
      refusedKept = keepRefused && wholeFile;
    }
  } else {
    // Any other success status (201 to 205, 304) is not the part, whatever its body holds; only
    // its validators may tell another version.
    if (AnswerProof::judge(file, status, headers, 0, false) == AnswerProof::kOtherVersion) {
      fileChanged = true;
      return false;
    }
    rangeMismatch = true;
  }
  return !rangeMismatch;
}

size_t HttpCommunicator::Stream::OnBody(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Stream*>(user);
  const size_t n = size * count;
  if (s->holdBody) {
    s->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // the same bytes come again once the answer is taken over
  }
  if (!s->bodyIsWanted()) {
    if (!s->refusedKept) return 0;  // ends the transfer
    s->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // the same bytes come again once another request takes the answer
  }
  if (!s->heldEmpty()) {
    s->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // the same bytes come again after the pause
  }
  // The bytes of a whole-file answer before the part asked for pass by, shown to the check first:
  // an answer whose bytes differ from those on disk is another version of the file.
  const size_t passed = static_cast<size_t>(std::min<uint64_t>(n, s->skip));
  if (passed > 0 && s->passedCheck) {
    switch (s->passedCheck(s->firstByte - s->skip, reinterpret_cast<const uint8_t*>(data), passed)) {
      case PassedBytes::kSame:
        break;
      case PassedBytes::kDifferent:
        s->fileChanged = true;
        return 0;
      case PassedBytes::kUnreadable:
        s->passedUnreadable = true;
        return 0;
    }
  }
  s->skip -= passed;
  const char* body = data + passed;
  const size_t length = n - passed;
  // Counted once they are taken: a body longer than the part it names is not that part, and no
  // byte of the piece that goes past it is file data.
  s->bodyReceived += length;
  if (s->bodyReceived > s->partLength) {
    s->rangeMismatch = true;
    return 0;
  }
  const size_t fits = static_cast<size_t>(std::min<uint64_t>(length, s->room - s->filled));
  if (fits > 0) std::memcpy(s->target + s->filled, body, fits);
  s->filled += fits;
  if (fits < length) {
    if (length - fits > static_cast<size_t>(kReceiveBufferSize)) return 0;
    s->held.assign(body + fits, body + length);
    s->heldPos = 0;
  }
  return n;
}

// Before each request of a redirect chain: libcurl sends the custom headers to every server of
// the chain, so a request with headers of the caller follows a redirect only on the same host and
// port; another is refused before anything is sent there.
int HttpCommunicator::Stream::OnPrereq(void* user, char*, char*, int, int) {
  auto* s = static_cast<Stream*>(user);
  char* current = nullptr;
  if (curl_easy_getinfo(s->easy, CURLINFO_EFFECTIVE_URL, &current) == CURLE_OK && current != nullptr &&
      SameHostAndPort(s->url.c_str(), current))
    return CURL_PREREQFUNC_OK;
  RIR_INFO("A redirect to another server is not followed: the request carries custom headers");
  s->redirectRefused = true;
  return CURL_PREREQFUNC_ABORT;
}

// An answer that ended without a body byte is checked as its first byte would have been: an
// empty answer is no more the part asked for than a full one. It fails as a refused body does.
void HttpCommunicator::Stream::judgeEndedWithoutBody() {
  if (result == CURLE_OK && !bodyStarted && status != 0 && method == "GET" && !bodyIsWanted() && !statusRefused)
    result = CURLE_WRITE_ERROR;
}

// Runs the transfer; reports completion.
void HttpCommunicator::Stream::perform() {
  int running = 0;
  curl_multi_perform(multi, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      done = true;
      result = msg->data.result;
      // An early request's answer is checked when it is taken over.
      if (!holdBody) judgeEndedWithoutBody();
      // Fails as a redirect to a refused protocol does.
      if (redirectRefused) result = CURLE_UNSUPPORTED_PROTOCOL;
    }
  }
}

void HttpCommunicator::Stream::judgeAgainFor(uint64_t first, uint64_t last) {
  firstByte = first;
  lastByte = last;
  bodyStarted = false;
  rangeMismatch = false;
  rangeIgnored = false;
  refusedKept = false;
  tookWhole = false;
  skip = 0;
  partLength = UINT64_MAX;
  bodyReceived = 0;
}
