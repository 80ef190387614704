#pragma once
// KivoUtils::LZMAHelper: decoder of one raw LZMA2 stream straight into a buffer of the caller.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace KivoUtils {

class LZMAHelper {
 public:
  // Results of decodeLZMA2.
  static constexpr int kOk = 0;
  static constexpr int kDataError = 1;    // corrupt stream, or no progress (output limit reached)
  static constexpr int kMemoryError = 2;
  static constexpr int kUnsupported = 4;  // invalid dictionary property
  static constexpr int kParamError = 5;   // decoder not started, or a bad argument

  // Largest dictionary the decoder allocates. The dictionary never needs to be larger than the
  // output, so it is also limited to the output size (at least 4 KiB).
  static constexpr uint64_t kMaxDictionarySize = 256ull << 20;

  LZMAHelper();
  ~LZMAHelper();
  LZMAHelper(const LZMAHelper&) = delete;
  LZMAHelper& operator=(const LZMAHelper&) = delete;

  // Starts a decoder for the LZMA2 dictionary property byte (0 to 40) that writes into `output`
  // (`outputSize` bytes). False for an invalid property byte, a dictionary (after limiting it to the
  // output size) larger than kMaxDictionarySize, or a failed allocation.
  bool initDecoder(uint8_t propertyByte, uint8_t* output, size_t outputSize);
  // Decodes one piece of input. Output goes on after the bytes decoded so far and never beyond
  // `outputLimit` (nor the buffer's size). On kOk, `decodedLength` is the total decoded so far.
  int decodeLZMA2(const uint8_t* input, size_t inputLength, size_t outputLimit,
                  size_t& decodedLength);
  // True once the stream's end mark has been decoded.
  bool finished() const;
  // Releases the decoder; the output buffer belongs to the caller. True.
  bool exitDecoder();

  // Dictionary size that a property byte stands for; 0 for an invalid byte.
  static uint64_t DictionarySizeForProperty(uint8_t propertyByte);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace KivoUtils
