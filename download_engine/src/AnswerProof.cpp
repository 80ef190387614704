#include "download_engine/AnswerProof.h"

#include <algorithm>
#include <cstdlib>

namespace {

std::string Field(const std::map<std::string, std::string>& fields, const char* name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

// An entity tag without its weak mark.
std::string StripWeak(const std::string& tag) { return tag.rfind("W/", 0) == 0 ? tag.substr(2) : tag; }

}  // namespace

bool AnswerProof::validatorsNameTheVersion(const Version& file, const std::map<std::string, std::string>& fields) {
  if (isStrongTag(file.etag)) return Field(fields, "etag") == file.etag;
  return !file.lastModified.empty() && Field(fields, "last-modified") == file.lastModified;
}

AnswerProof::Verdict AnswerProof::judge(const Version& file, int status,
                                        const std::map<std::string, std::string>& fields, uint64_t partTotal,
                                        bool carriesTheFile) {
  const std::string tag = Field(fields, "etag");
  const std::string date = Field(fields, "last-modified");
  // A validator that differs from the file's, whichever it is.
  if (!file.etag.empty() && !tag.empty() && StripWeak(tag) != StripWeak(file.etag)) return kOtherVersion;
  if (!file.lastModified.empty() && !date.empty() && date != file.lastModified) return kOtherVersion;
  if (status == 206) {
    if (partTotal > 0 && file.size > 0 && partTotal != file.size) return kOtherVersion;
    // A part is proved only by the validator that names the file's version: its strong entity tag,
    // or, where the file has none, its date. A part that drops it, or carries a weak copy of the
    // strong tag, may be of another version (a server that ignores If-Range, a request that left
    // before the validators were known): none of its bytes is taken.
    if (isStrongTag(file.etag)) return tag == file.etag ? kByValidators : kOtherVersion;
    if (!file.lastModified.empty()) return date == file.lastModified ? kByValidators : kOtherVersion;
    return kByValidators;  // a file that names no version: there is nothing to prove a part by
  }
  const bool named = validatorsNameTheVersion(file, fields);
  if (carriesTheFile) {
    // A validator the file had and the answer drops: nothing shows that it is the same file. A
    // matching strong tag is proof enough without the date.
    const bool dropsTag = !file.etag.empty() && tag.empty();
    const bool dropsDate = !file.lastModified.empty() && date.empty() && !(isStrongTag(file.etag) && named);
    if (dropsTag || dropsDate) return kOtherVersion;
  }
  return named ? kByValidators : kByComparison;
}

bool AnswerProof::sameVersion(const Version& known, const Version& now) {
  return known.etag == now.etag && (known.lastModified.empty() || known.lastModified == now.lastModified);
}

void UnprovedBytes::took(uint64_t from, uint64_t to) {
  if (to <= from) return;
  if (empty()) {
    from_ = from;
    to_ = to;
    return;
  }
  from_ = std::min(from_, from);
  to_ = std::max(to_, to);
}

void UnprovedBytes::passedByProvedAnswer(uint64_t position) {
  if (empty() || position <= from_) return;
  if (position >= to_)
    clear();
  else
    from_ = position;
}
