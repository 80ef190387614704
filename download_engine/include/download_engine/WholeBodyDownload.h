#pragma once
// WholeBodyDownload: the single stream of a DownloadJob: the whole body of a file whose size is not
// known, or of a server that does not honour byte ranges, asked for without a range and received as
// a chain of segment-sized chunks, each handed to the writer whole. Every attempt starts the body
// over from its first byte. It owns the count of chunks made across attempts; the chunk it fills is
// the job's segment. A body is never taken past the file's size, the client's limit, or (for a size
// that is not known) DownloadGlobalData::kMaxBodyOfUnknownSize.
#include <cstdint>

class DownloadJob;

class WholeBodyDownload {
 public:
  // A single stream that delivers nothing for this long is given up.
  static constexpr uint64_t kSingleStreamTimeoutSeconds = 60;

  explicit WholeBodyDownload(DownloadJob& job) : job_(job) {}
  // One attempt; `done` once the whole body is with the writer. False on failure (the error is
  // with the session).
  bool run(bool& done);

 private:
  DownloadJob& job_;
  // Index of the next chunk. It keeps counting across attempts, so a chunk still waiting for the
  // writer is never replaced in the pool by a chunk of a later attempt.
  uint64_t nextChunkIndex_ = 0;
};
