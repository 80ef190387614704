#include "KivoUtils/LZMAHelper.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ZipWriter.h"

using KivoUtils::LZMAHelper;

namespace {

std::string Sample(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(rng() % 1000) + " of some repeated text\n";
  s.resize(n);
  return s;
}

// Decodes a property byte plus stream in pieces of `piece` bytes; returns the last result.
int Decode(const std::string& entry, size_t outputSize, size_t piece, std::string& out) {
  std::vector<uint8_t> buffer(outputSize);
  LZMAHelper helper;
  if (!helper.initDecoder(static_cast<uint8_t>(entry[0]), buffer.data(), buffer.size())) return -1;
  size_t decoded = 0;
  for (size_t at = 1; at < entry.size(); at += piece) {
    const size_t n = std::min(piece, entry.size() - at);
    const int r = helper.decodeLZMA2(reinterpret_cast<const uint8_t*>(entry.data()) + at, n,
                                     buffer.size(), decoded);
    if (r != LZMAHelper::kOk) return r;
  }
  out.assign(reinterpret_cast<const char*>(buffer.data()), decoded);
  return helper.finished() ? LZMAHelper::kOk : -2;
}

TEST(LZMAHelperTest, DecodesInPiecesOfAnySize) {
  const std::string text = Sample(500000, 1);
  const std::string entry = kivo::test::Lzma2Entry(text);
  for (size_t piece : {size_t{1}, size_t{777}, size_t{65536}, entry.size()}) {
    std::string out;
    EXPECT_EQ(Decode(entry, text.size(), piece, out), LZMAHelper::kOk) << piece;
    EXPECT_EQ(out, text) << piece;
  }
}

TEST(LZMAHelperTest, StreamWithADictionaryResetDecodes) {
  // Two streams joined (the first without its end mark): the second chunk resets the dictionary.
  const std::string a = Sample(100000, 2), b = Sample(80000, 3);
  const std::string first = kivo::test::Lzma2Entry(a);
  const std::string second = kivo::test::Lzma2Entry(b);
  ASSERT_EQ(first.back(), '\0');
  const std::string joined = first.substr(0, first.size() - 1) + second.substr(1);
  std::string out;
  EXPECT_EQ(Decode(joined, a.size() + b.size(), 4096, out), LZMAHelper::kOk);
  EXPECT_EQ(out, a + b);
}

TEST(LZMAHelperTest, RefusesWhatItCannotDecodeSafely) {
  const std::string text = Sample(300000, 4);
  const std::string entry = kivo::test::Lzma2Entry(text);
  std::string out;
  // Output limit smaller than the data: no progress is a data error, never an overrun.
  EXPECT_EQ(Decode(entry, text.size() - 1, 65536, out), LZMAHelper::kDataError);
  // Damaged stream.
  std::string damaged = entry;
  for (size_t i = 100; i < 140; ++i) damaged[i] = static_cast<char>(~damaged[i]);
  EXPECT_NE(Decode(damaged, text.size(), 65536, out), LZMAHelper::kOk);
  // Data after the end mark.
  EXPECT_EQ(Decode(entry + "junk", text.size(), entry.size() + 4, out), LZMAHelper::kDataError);

  std::vector<uint8_t> buffer(1024);
  LZMAHelper helper;
  size_t decoded = 0;
  EXPECT_EQ(helper.decodeLZMA2(buffer.data(), 1, buffer.size(), decoded), LZMAHelper::kParamError);
  EXPECT_FALSE(helper.initDecoder(41, buffer.data(), buffer.size()));
  // Dictionary sizes: limited to the output size, then capped.
  EXPECT_TRUE(helper.initDecoder(40, buffer.data(), buffer.size()));
  EXPECT_EQ(LZMAHelper::DictionarySizeForProperty(0), 4096u);
  EXPECT_EQ(LZMAHelper::DictionarySizeForProperty(1), 6144u);
  EXPECT_EQ(LZMAHelper::DictionarySizeForProperty(18), 2u << 20);
  EXPECT_EQ(LZMAHelper::DictionarySizeForProperty(40), 0xFFFFFFFFu);
  // (Refused before the buffer is touched, so a small buffer stands in for a large one.)
  EXPECT_FALSE(helper.initDecoder(40, buffer.data(), LZMAHelper::kMaxDictionarySize + 1));
  EXPECT_TRUE(helper.exitDecoder());
}

}  // namespace
