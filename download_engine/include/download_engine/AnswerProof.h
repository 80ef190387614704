#pragma once
// AnswerProof: the one rule of the engine for which bytes on disk an answer of the server has
// proved to be the file being downloaded. Every path that may take bytes from an answer asks it:
// the answer to a part (HttpCommunicator, which refuses what it does not prove), the answer to the
// download's first request and a whole-file answer kept for the refused parts (the carrier,
// DownloadJob::becomeCarrier), the one stream (DownloadJob::initializeStream), and every later look
// at the file on the server (a state file resumed, a paused download resumed, the check after a
// fatal error).
//
// The file is what the download's first answer (the size probe) showed: its entity tag, its
// Last-Modified date and its size. An answer is
// - another version of the file when it names another entity tag (the weak and the strong form of
//   one tag are the same) or another Last-Modified date, whichever validator it is and whatever the
//   other one says; when it is a part (206) of another total size; or when it carries the whole
//   file (200) without a validator the file had (its entity tag, or its date where no matching
//   strong tag stands in for it). The download ends as a changed file (-55), nothing of it kept.
//   A part (206) of the file's size that does not carry the validator naming the file's version
//   (the file's strong entity tag, or, where the file has none, its date) is another version too:
//   one that drops it, or carries the weak form of the strong tag, gives no byte.
// - proved by its validators when it is a part (206) of the file's size that carries that
//   validator (any part, of a file that names no version), or a whole-file answer whose validators
//   name the version: the file's strong entity tag, or, where the file has none, its Last-Modified
//   date. Every byte it carries is the file's; the bytes on disk need no comparison, and those it
//   passes are compared all the same.
// - proved by comparison when it is a whole-file answer without such validators (none, or only a
//   weak tag). It carries the file from its first byte to its last: it proves a byte on disk by
//   passing it, compared, and the bytes it gives count for the file only once every byte on disk it
//   carries has been compared, to the end of the download (UnprovedBytes). The first difference is
//   a changed file. One such answer needs no comparison: the answer to the download's first
//   request while nothing else was asked for and nothing is on disk, which takes the whole file
//   (should it break off, what follows is compared with what it brought).
// A whole-file answer that proves nothing the caller can use (a proxy's short page, a 200 taken for
// no part) is refused as a range not honoured, never as a changed file, unless it names another
// version.
#include <cstdint>
#include <map>
#include <string>

class AnswerProof {
 public:
  // The file as the download's first answer showed it (empty, 0: not known).
  struct Version {
    std::string etag;
    std::string lastModified;
    uint64_t size = 0;
  };
  enum Verdict { kOtherVersion, kByValidators, kByComparison };

  // What an answer proves: its status, its header fields (names in lower case), for a part the
  // total size its Content-Range names (0: not named), and for a 200 whether it says it carries the
  // file (its length is the file's, or it is exactly the part asked for from the first byte).
  static Verdict judge(const Version& file, int status, const std::map<std::string, std::string>& fields,
                       uint64_t partTotal, bool carriesTheFile);
  // Whether a whole-file answer's validators name the version: the file's strong entity tag, or,
  // where the file has no strong tag, its Last-Modified date.
  static bool validatorsNameTheVersion(const Version& file, const std::map<std::string, std::string>& fields);
  // Whether the file on the server is still `known` as a later look shows it (`now`): the same
  // entity tag, and the same Last-Modified date wherever one was known. Used where the bytes on disk
  // are kept or not as a whole (a resumed state file, a resumed pause, the check after an error).
  static bool sameVersion(const Version& known, const Version& now);
  // A strong entity tag names one version byte for byte; a weak one (W/"...") may stay while the
  // bytes change.
  static bool isStrongTag(const std::string& tag) { return !tag.empty() && tag.rfind("W/", 0) != 0; }
};

// The bytes a stream took from answers proved only by comparison and not proved since, as one range
// of the download (its offsets in the remote file). They are proved when the answer that gave them
// (or a later one of that kind) has been compared to the end of the download, or when an answer
// proved by its validators has passed them, compared. Until then the download is not complete, and a
// stream that asks again asks from their first byte, so that they pass by once more.
class UnprovedBytes {
 public:
  bool empty() const { return from_ >= to_; }
  uint64_t from() const { return from_; }
  uint64_t to() const { return to_; }
  // Bytes [from, to) were taken from an answer proved only by comparison.
  void took(uint64_t from, uint64_t to);
  // An answer proved by its validators has passed every byte before `position`, compared.
  void passedByProvedAnswer(uint64_t position);
  // Every byte is proved.
  void clear() { from_ = to_ = 0; }

 private:
  uint64_t from_ = 0;
  uint64_t to_ = 0;
};
