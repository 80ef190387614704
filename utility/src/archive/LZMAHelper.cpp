/*
 * Decodes a raw LZMA2 stream piece by piece into one output buffer that the caller owns and must
 * keep alive. initDecoder takes the dictionary property byte and the buffer, decodeLZMA2 is then
 * called with successive pieces of input, and exitDecoder frees the liblzma state. The stream's
 * total_out carries the write position from call to call. Success of the last call does not prove
 * that the stream was whole: finished() tells whether its end mark was reached.
 */
#include "KivoUtils/LZMAHelper.h"

#include <lzma.h>

#include <algorithm>

namespace KivoUtils {

struct LZMAHelper::State {
  lzma_stream stream = LZMA_STREAM_INIT;
  uint8_t* output = nullptr;
  size_t outputSize = 0;
  bool started = false;
  bool finished = false;
};

LZMAHelper::LZMAHelper() : state_(std::make_unique<State>()) {}

LZMAHelper::~LZMAHelper() { exitDecoder(); }

uint64_t LZMAHelper::DictionarySizeForProperty(uint8_t propertyByte) {
  if (propertyByte > 40) return 0;
  if (propertyByte == 40) return 0xFFFFFFFFull;
  // Property 24 gives 2 << 23, or 16 MiB, and 25 gives 3 << 23, or 24 MiB. For 40 the formula
  // would give 2^32, one more than 32 bits hold, hence the case above.
  return static_cast<uint64_t>(2 | (propertyByte & 1)) << (propertyByte / 2 + 11);
}

bool LZMAHelper::initDecoder(uint8_t propertyByte, uint8_t* output, size_t outputSize) {
  exitDecoder();
  if (output == nullptr && outputSize != 0) return false;
  uint64_t dictionary = DictionarySizeForProperty(propertyByte);
  if (dictionary == 0) return false;
  // Matches never reach further back than the start of the output.
  dictionary = std::min<uint64_t>(dictionary, std::max<uint64_t>(outputSize, LZMA_DICT_SIZE_MIN));
  // Tested after the reduction, so a large declared dictionary is accepted when the output is
  // small.
  if (dictionary > kMaxDictionarySize) return false;

  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT)) return false;
  options.dict_size = static_cast<uint32_t>(dictionary);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  state_->stream = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&state_->stream, filters) != LZMA_OK) {
    lzma_end(&state_->stream);
    return false;
  }
  state_->output = output;
  state_->outputSize = outputSize;
  state_->started = true;
  state_->finished = false;
  return true;
}

// `outputLimit` bounds the total output since initDecoder, not that of this call. `decodedLength`
// is that total too, and is set only on kOk.
int LZMAHelper::decodeLZMA2(const uint8_t* input, size_t inputLength, size_t outputLimit,
                            size_t& decodedLength) {
  State& s = *state_;
  if (!s.started || (input == nullptr && inputLength != 0)) return kParamError;
  const size_t limit = std::min(outputLimit, s.outputSize);
  lzma_stream& z = s.stream;
  z.next_in = input;
  z.avail_in = inputLength;
  if (z.total_out > limit) return kDataError;

  for (;;) {
    const size_t before = static_cast<size_t>(z.total_out);
    const size_t inBefore = z.avail_in;
    z.next_out = s.output + before;
    z.avail_out = limit - before;
    lzma_ret ret = LZMA_OK;
    if (z.avail_in != 0 && !s.finished) ret = lzma_code(&z, LZMA_RUN);
    if (ret == LZMA_STREAM_END) {
      s.finished = true;
    } else if (ret == LZMA_MEM_ERROR) {
      return kMemoryError;
    } else if (ret == LZMA_OPTIONS_ERROR) {
      // LZMA_BUF_ERROR only means that no progress was possible; the checks below decide whether
      // that is an error.
      return kUnsupported;
    } else if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) {
      return kDataError;
    }
    if (z.avail_in == 0) break;
    // Input left after the end mark, or no progress at all (the output limit is reached).
    if (s.finished) return kDataError;
    if (z.total_out == before && z.avail_in == inBefore) return kDataError;
  }
  decodedLength = static_cast<size_t>(z.total_out);
  return kOk;
}

bool LZMAHelper::finished() const { return state_->finished; }

bool LZMAHelper::exitDecoder() {
  if (state_->started) {
    lzma_end(&state_->stream);
    state_->started = false;
  }
  state_->output = nullptr;
  state_->outputSize = 0;
  return true;
}

}  // namespace KivoUtils
