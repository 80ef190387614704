// Segment validators: the validation document (written and read), segment and whole-file checks.
#include <gtest/gtest.h>

#include <cstdarg>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "KivoUtils/LogEntry.h"
#include "KivoUtils/ValidatorBase.h"
#include "KivoUtils/ValidatorFactory.h"
#include "support/CapturedLog.h"
#include "support/Sandbox.h"

using namespace KivoUtils;

namespace {


// The temporary stream closes at the end of the statement, so the next reader sees the full,
// replaced content.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Deterministic, not repetitive content.
std::string Content(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  // A linear congruential generator on wrapping 32-bit arithmetic. The top byte is taken because
  // the low bits repeat after short cycles. With seed 1 the first state is 1015568748, whose top
  // byte is 60.
  uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

const std::string kMd5Abc = "900150983cd24fb0d6963f7d28e17f72";

// An empty size, last size, count or algorithm leaves its element out. Nothing is checked or
// escaped, so the values may contradict each other.
std::string Document(const std::string& segmentSize, const std::string& last, const std::string& count,
                     const std::string& segments, const std::string& algorithm = "TYPE1") {
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<validationInfo>";
  if (!segmentSize.empty()) d += "<segmentSize>" + segmentSize + "</segmentSize>";
  d += "<version>1.0</version>";
  if (!algorithm.empty()) d += "<algorithm>" + algorithm + "</algorithm>";
  if (!count.empty()) d += "<segmentCount>" + count + "</segmentCount>";
  if (!last.empty()) d += "<lastSegmentSize>" + last + "</lastSegmentSize>";
  return d + "<segments>" + segments + "</segments></validationInfo>";
}

std::string Segment(const std::string& number, const std::string& digest) {
  return "<segment segmentNumber=\"" + number + "\">" + digest + "</segment>";
}

// Each test gets a new fixture, hence its own folder, log and factory. Members are destroyed in
// reverse order, so the folder outlives the log and the factory.
class ValidatorTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return sandbox_.base() + "/" + name; }
  std::string Log() const { return log_.text(); }

  kivo::test::Sandbox sandbox_;
  kivo::test::CapturedLog log_;
  ValidatorFactory factory_;
};

TEST_F(ValidatorTest, WrittenDocumentsValidateTheirFiles) {
  const uint32_t seg = 4096;
  for (const char* algorithm : {"TYPE1", "TYPE2"}) {
    // With 4096-byte segments the sizes 1, 4095, 4096, 4097 and 13522 give 1, 1, 1, 2 and 4
    // segments. At 4096 the last segment is full and no empty one may follow.
    for (size_t size : {size_t{1}, size_t{seg - 1}, size_t{seg}, size_t{seg + 1}, size_t{3 * seg + 1234}}) {
      SCOPED_TRACE(std::string(algorithm) + " " + std::to_string(size));
      const std::string data = Path("asset.bin"), doc = Path("asset.xml");
      const std::string content = Content(size);
      WriteFile(data, content);
      std::unique_ptr<ValidatorBase> writer(factory_.createFromType(algorithm));
      ASSERT_TRUE(writer);
      ASSERT_TRUE(writer->createSignatureFile(data, doc, seg));

      // A second validator, built from the document alone, so the values checked below must have
      // survived the round through the file.
      std::unique_ptr<ValidatorBase> v(factory_.createFromPath(doc));
      ASSERT_TRUE(v);
      EXPECT_EQ(v->getAlgorithm(), algorithm);
      EXPECT_EQ(v->getSegmentSize(), seg);
      EXPECT_EQ(v->getFileSize(), static_cast<int64_t>(size));
      EXPECT_TRUE(v->isAssetValid(data));

      // One changed byte in the last segment, or a different length, fails.
      std::string changed = content;
      changed.back() ^= 0x01;
      WriteFile(data, changed);
      EXPECT_FALSE(v->isAssetValid(data));
      WriteFile(data, content + "x");
      EXPECT_FALSE(v->isAssetValid(data));
    }
  }
  EXPECT_FALSE(std::unique_ptr<ValidatorBase>(factory_.createFromType("TYPE1"))->isAssetValid(Path("none")));
}

TEST_F(ValidatorTest, DocumentLayout) {
  const std::string data = Path("d"), doc = Path("d.xml");
  // Eight bytes in segments of 3 split into "abc", "abc" and "ab": count 3, last size 2, and the
  // first two digests equal the known one. The third is checked only for its shape.
  WriteFile(data, "abcabcab");
  std::unique_ptr<ValidatorBase> v(factory_.createFromType("TYPE1"));
  ASSERT_TRUE(v->createSignatureFile(data, doc, 3));
  const std::string xml = ReadFile(doc);
  const std::regex layout(
      "<\\?xml version=\"1.0\" encoding=\"UTF-8\"\\?>\\s*<validationInfo>\\s*"
      "<segmentSize>3</segmentSize>\\s*<version>1.0</version>\\s*<algorithm>TYPE1</algorithm>\\s*"
      "<segmentCount>3</segmentCount>\\s*<lastSegmentSize>2</lastSegmentSize>\\s*<segments>\\s*"
      "<segment segmentNumber=\"1\">" + kMd5Abc + "</segment>\\s*"
      "<segment segmentNumber=\"2\">" + kMd5Abc + "</segment>\\s*"
      "<segment segmentNumber=\"3\">[0-9a-f]{32}</segment>\\s*"
      "</segments>\\s*</validationInfo>\\s*");
  EXPECT_TRUE(std::regex_match(xml, layout)) << xml;

  // SHA-256 digests are 64 lower-case digits.
  std::unique_ptr<ValidatorBase> s(factory_.createFromType("TYPE2"));
  ASSERT_TRUE(s->createSignatureFile(data, doc, 100));
  EXPECT_TRUE(std::regex_search(ReadFile(doc), std::regex("<segment segmentNumber=\"1\">[0-9a-f]{64}</segment>")));

  // A second use of one validator starts from an empty document.
  ASSERT_TRUE(v->createSignatureFile(data, doc, 8));
  // Segment size 8 takes the whole file as one segment. Had the three segments of the first call
  // been kept, the count would be higher.
  EXPECT_NE(ReadFile(doc).find("<segmentCount>1</segmentCount>"), std::string::npos);
}

TEST_F(ValidatorTest, SegmentChecks) {
  const std::string doc = Path("v.xml");
  // The segments are listed as 2, 1, 3, so a lookup must go by the segmentNumber attribute and not
  // by position. The attribute counts from 1 and the last argument of isSegmentValid from 0: index
  // 0 finds number 1.
  WriteFile(doc, Document("3", "3", "3",
                          Segment("2", "ffffffffffffffffffffffffffffffff") + Segment("1", kMd5Abc) +
                              Segment("3", "900150983CD24FB0D6963F7D28E17F72")));
  std::unique_ptr<ValidatorBase> v(factory_.createFromPath(doc));
  ASSERT_TRUE(v);
  const auto* abc = reinterpret_cast<const unsigned char*>("abc");
  EXPECT_TRUE(v->isSegmentValid(abc, 3, 0));   // segmentNumber "1"
  EXPECT_FALSE(v->isSegmentValid(abc, 3, 1));  // another digest
  EXPECT_FALSE(v->isSegmentValid(abc, 3, 2));  // upper-case digest never matches
  EXPECT_FALSE(v->isSegmentValid(abc, 3, 3));  // no such segment
  EXPECT_FALSE(v->isSegmentValid(abc, 2, 0));  // other bytes
  // The IDs in these messages are the zero-based arguments: segmentID 1 is the entry with
  // segmentNumber 2.
  const std::string log = Log();
  EXPECT_NE(log.find("Validator: SegmentID 3 is not present in validationXML MAP structure"), std::string::npos);
  EXPECT_NE(log.find("Validator: Signature MISMATCH of segmentID 1 Download Data Signature = " + kMd5Abc +
                     " and Signature from ValidationXML = ffffffffffffffffffffffffffffffff"),
            std::string::npos);

  // Several download threads check segments of one validator at the same time.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The threads only count; the assertion runs on the main thread after the joins and expects
      // 4 * 200 = 800 matches.
      for (int i = 0; i < 200; ++i) good += v->isSegmentValid(abc, 3, 0) ? 1 : 0;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 800);
}

TEST_F(ValidatorTest, SkippedSegmentNumbersAndFileSize) {
  const std::string doc = Path("v.xml");
  const std::string d = std::string(32, 'a');
  WriteFile(doc, Document("1048576", "1234", "3", Segment("1", d) + Segment("2", d) + Segment("3", d)));
  std::unique_ptr<ValidatorBase> v(factory_.createFromPath(doc));
  ASSERT_TRUE(v);
  // Two full segments and the last one: 2 * 1048576 + 1234 = 2098386.
  EXPECT_EQ(v->getFileSize(), 2098386);

  // Number 0 and the missing number are skipped, yet all three elements count towards
  // segmentCount, so the document loads. One stored segment remains, and the size is 0 * 1048576 +
  // 1234.
  WriteFile(doc, Document("1048576", "1234", "3",
                          Segment("1", d) + Segment("0", d) + "<segment>" + d + "</segment>"));
  v.reset(factory_.createFromPath(doc));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->getFileSize(), 1234);

  // Equal last and segment sizes are fine.
  WriteFile(doc, Document("10", "10", "1", Segment("1", d)));
  EXPECT_TRUE(std::unique_ptr<ValidatorBase>(factory_.createFromPath(doc)));
}

// The count is compared with the number of elements, not of distinct numbers: the case with count
// 1 holds number 1 twice and is refused as a mismatch. Two unusable elements with count 2 pass
// that comparison and are refused because no segment is left.
TEST_F(ValidatorTest, UnusableDocumentsAreRefused) {
  const std::string d = Segment("1", std::string(32, 'a'));
  struct Case {
    const char* name;
    std::string xml;
    const char* message;
  } cases[] = {
      {"not xml", "<validationInfo>", "Signature file could not be initialized"},
      {"no segment size", Document("", "1", "1", d), "Segment size not specified"},
      {"segment size not a number", Document("abc", "1", "1", d), "Invalid segment size (abc) specified"},
      {"negative segment size", Document("-5", "1", "1", d), "Invalid segment size (-5) specified"},
      {"no last size", Document("10", "", "1", d), "Last segment size not specified"},
      {"zero last size", Document("10", "0", "1", d), "Invalid Last segment size (0) specified"},
      {"last size above segment", Document("10", "11", "1", d), "Last segment size is more than segment size"},
      {"no count", Document("10", "5", "", d), "Segment count not specified"},
      {"zero count", Document("10", "5", "0", d), "Segment count is invalid"},
      {"fewer segments than count", Document("10", "5", "3", d + d), "Segment count mismatch in the validation information"},
      {"more segments than count", Document("10", "5", "1", d + d), "Segment count mismatch in the validation information"},
      {"no usable segment", Document("10", "5", "2", Segment("0", "aa") + "<segment>bb</segment>"),
       "No valid segment in the validation information"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string doc = Path("bad.xml");
    WriteFile(doc, tc.xml);
    // Clearing the log ties each expected message to its own document. After the loop the log
    // therefore holds only the last case, and the factory's message is looked for there.
    log_.clear();
    MD5Validator v;
    EXPECT_FALSE(v.initialize(doc));
    EXPECT_NE(Log().find(std::string("Validator: ") + tc.message), std::string::npos) << Log();
    EXPECT_EQ(v.getFileSize(), 0);
    EXPECT_EQ(factory_.createFromPath(doc), nullptr);
  }
  EXPECT_NE(Log().find("ValidatorFactory: Validator could not be initialized"), std::string::npos);
}

// A validation document above the limit is refused before it is parsed, however well formed; one
// of exactly the limit is read.
TEST_F(ValidatorTest, DocumentsAboveTheSizeLimitAreRefused) {
  // As many segments as fit, then blanks after the root element up to the limit exactly.
  const uint64_t limit = ValidatorBase::kMaxDocumentBytes;
  // The seven-digit count and the 1000 spare bytes in the loop leave room for the real count. As
  // long as the limit holds at least one segment, atLimit stays below it and the unsigned
  // subtraction that sizes the padding does not wrap.
  const size_t frame = Document("3", "3", "1000000", "").size();
  std::string segments;
  int count = 0;
  for (;;) {
    const std::string next = Segment(std::to_string(count + 1), kMd5Abc);
    if (frame + segments.size() + next.size() + 1000 > limit) break;
    segments += next;
    ++count;
  }
  std::string atLimit = Document("3", "3", std::to_string(count), segments);
  atLimit += std::string(limit - atLimit.size(), '\n');
  // One more newline after the root element keeps the XML well formed, so size alone decides the
  // second case.
  struct Case {
    const char* name;
    std::string xml;
    bool read;
  } cases[] = {{"at the limit", atLimit, true}, {"one byte over", atLimit + "\n", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string doc = Path("large.xml");
    WriteFile(doc, tc.xml);
    log_.clear();
    std::unique_ptr<ValidatorBase> made(factory_.createFromPath(doc));
    EXPECT_EQ(made != nullptr, tc.read);
    MD5Validator v;
    EXPECT_EQ(v.initialize(doc), tc.read);
    // Segment size and last size are both 3, so the file size is (count - 1) * 3 + 3 = 3 * count.
    EXPECT_EQ(v.getFileSize(), tc.read ? 3 * count : 0);
    EXPECT_EQ(Log().find("is larger than " + std::to_string(limit) + " bytes") != std::string::npos, !tc.read)
        << Log().substr(0, 2000);
  }
  // Not a regular file: refused at once, without waiting for a writer.
  MD5Validator v;
  EXPECT_FALSE(v.initialize(sandbox_.base()));
  EXPECT_EQ(factory_.createFromPath(sandbox_.base()), nullptr);
}

// Type names match exactly: other case or a trailing space is refused. The type of a refused case
// is not compared.
TEST_F(ValidatorTest, FactoryTypes) {
  struct Case {
    const char* name;
    bool made;
    ValidatorType type;
  } cases[] = {{"TYPE1", true, ValidatorTypeMD5}, {"TYPE2", true, ValidatorTypeSHA256},
               {"type2", false, {}},             {"TYPE3", false, {}},
               {"TYPE2 ", false, {}},            {"", false, {}}};
  for (const auto& tc : cases) {
    std::unique_ptr<ValidatorBase> v(factory_.createFromType(tc.name));
    EXPECT_EQ(v != nullptr, tc.made) << tc.name;
    if (v) {
      EXPECT_EQ(v->getValidatorType(), tc.type);
    }
  }
  EXPECT_NE(Log().find("ValidatorFactory: Validator type (type2) is not defined"), std::string::npos);

  const std::string doc = Path("noalg.xml");
  WriteFile(doc, Document("10", "5", "1", Segment("1", "aa"), ""));
  EXPECT_EQ(factory_.createFromPath(doc), nullptr);
  EXPECT_EQ(factory_.createFromPath(Path("missing.xml")), nullptr);
}

TEST_F(ValidatorTest, WritingEdgeCases) {
  const std::string empty = Path("empty"), doc = Path("empty.xml");
  WriteFile(empty, "");
  SHA256Validator v;
  // An empty file still gets a document, with count 0 and last size 0. Reading refuses both
  // values, so an empty asset has no loadable document.
  ASSERT_TRUE(v.createSignatureFile(empty, doc, 1024));
  const std::string xml = ReadFile(doc);
  EXPECT_NE(xml.find("<segmentCount>0</segmentCount>"), std::string::npos);
  EXPECT_NE(xml.find("<lastSegmentSize>0</lastSegmentSize>"), std::string::npos);
  SHA256Validator reader;
  EXPECT_FALSE(reader.initialize(doc));

  EXPECT_FALSE(v.createSignatureFile(empty, doc, 0));
  EXPECT_FALSE(v.createSignatureFile(Path("missing"), doc, 1024));
  EXPECT_NE(Log().find("Validator: Data file could not be opened at path " + Path("missing")), std::string::npos);

  unsigned char digest[2] = {0xAB, 0x01};
  char hex[5];
  // Two bytes need four hex digits and the terminator, so 5 is the smallest buffer that fits; 4
  // must be refused.
  EXPECT_TRUE(v.getHashValueInHex(digest, 2, hex, 5));
  EXPECT_STREQ(hex, "ab01");
  EXPECT_FALSE(v.getHashValueInHex(digest, 2, hex, 4));
  EXPECT_NE(Log().find("Failed in getHashValueInHex  while calculating buffer requirement"), std::string::npos);

  unsigned char small[16];
  uint32_t n = sizeof small;
  EXPECT_FALSE(v.getSignatureOfData(digest, 2, small, n));  // a SHA-256 digest does not fit
}

TEST_F(ValidatorTest, EntitiesAreNotExpanded) {
  const std::string secret = Path("secret.txt");
  WriteFile(secret, kMd5Abc);  // what the digest would be if the entity were expanded
  const std::string doc = Path("entity.xml");
  // The substr call drops the XML declaration that Document() writes, since a declaration may
  // stand only at the very start and the DOCTYPE must come before the root element. Its literal
  // must match that first line.
  WriteFile(doc, "<?xml version=\"1.0\"?>\n<!DOCTYPE validationInfo [<!ENTITY e SYSTEM \"file://" + secret +
                     "\">]>\n" +
                     Document("3", "3", "1", Segment("1", "&e;")).substr(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n").size()));
  std::unique_ptr<ValidatorBase> v(factory_.createFromPath(doc));
  // The document still loads; only its digest stays unresolved. Had the entity been expanded, the
  // digest of "abc" would match and the check below would be true.
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->isSegmentValid(reinterpret_cast<const unsigned char*>("abc"), 3, 0));
}

}  // namespace
