// Segment signature files: reading them, checking segments and whole files, and writing them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "package_manager/md5_validator.h"
#include "package_manager/tests/pdm_test_support.h"
#include "package_manager/validator_factory.h"
#include "testsupport/data/zip_fixture.h"
#include "testsupport/scoped_temp_folder.h"
#include "testsupport/test_files.h"

namespace {

using namespace morva::PackageDownloadManager;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Checks segment signature files from both sides: hand-written documents go to the reader, and
// files made by the writer are read back and held against their data. SignatureXml and Segment
// build the documents, the fixture stores them in a temporary folder, and Load turns a refusal
// into a null pointer. Refusals are told apart by the warnings in the recording logger, so a test
// clears it before a step whose messages it examines. The digest here is the MD5 of "abc", the
// three bytes the segment tests use as data.
constexpr char kAbcDigest[] = "900150983cd24fb0d6963f7d28e17f72";
constexpr char kTag[] = "Validator";

// A signature document from its parts; an empty part is left out.
std::string SignatureXml(const std::string& segmentSize, const std::string& lastSize, const std::string& count,
                         const std::string& segments, const std::string& algorithm = "TYPE1") {
  // The numbers are inserted as plain text, so a test can write values no unsigned 32-bit variable
  // holds, such as "-1" or "4294967296".
  std::string xml = "<validationInfo>";
  if (!segmentSize.empty()) xml += "<segmentSize>" + segmentSize + "</segmentSize>";
  xml += "<version>1.0</version><algorithm>" + algorithm + "</algorithm>";
  if (!count.empty()) xml += "<segmentCount>" + count + "</segmentCount>";
  if (!lastSize.empty()) xml += "<lastSegmentSize>" + lastSize + "</lastSegmentSize>";
  return xml + "<segments>" + segments + "</segments></validationInfo>";
}

// Numbers in the file start at 1 while isSegmentValid counts from 0, so segment "3" here is index
// 2 there.
std::string Segment(const std::string& number, const std::string& digest) {
  return "<segment segmentNumber=\"" + number + "\">" + digest + "</segment>";
}

class ValidatorTest : public testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    WriteFile(folder_.Join(name), bytes);
    return folder_.Join(name);
  }
  // Goes to MD5Validator directly, without the factory and its repeated attempts. Each call
  // overwrites the same sig.xml, so a validator must have read what it needs before the next Load.
  std::unique_ptr<ValidatorBase> Load(const std::string& xml) {
    auto validator = std::make_unique<MD5Validator>();
    if (!validator->initialize(Write("sig.xml", xml))) return nullptr;
    return validator;
  }
  testsupport::ScopedTempFolder folder_;
  testing_log::RecordingLogger logger_;
  // Declared after logger_ and therefore destroyed before it: the manager's log route is cleared
  // while the logger still exists.
  pdmtest::ScopedPdmLogger route_{&logger_};
};

TEST_F(ValidatorTest, RefusedSignatureFilesLogTheirReason) {
  // Two well-formed segments, so that a case using them is refused for the field it alters and not
  // for its list.
  const std::string two = Segment("1", kAbcDigest) + Segment("2", kAbcDigest);
  struct Case {
    const char* name;
    std::string xml;
    std::string message;
  };
  // The expected messages also fix how the checks depend on each other. A last size of 0 is
  // refused with a count of 2 or with no count, but passes with a count of 0, where the one listed
  // segment then causes the mismatch. Sizes are reported as written: 4294967296 would wrap to 0 in
  // 32 bits, yet the message shows the full number. 67108865 is one byte more than 64 MiB.
  const Case cases[] = {
      {"not xml", "<validationInfo>", "Signature file could not be initialized"},
      {"no segment size", SignatureXml("", "3", "2", two), "Segment size not specified"},
      {"zero segment size", SignatureXml("0", "3", "2", two), "Invalid segment size (0) specified"},
      {"negative segment size", SignatureXml("-1", "3", "2", two), "Invalid segment size (-1) specified"},
      {"segment size beyond 32 bits", SignatureXml("4294967296", "3", "2", two),
       "Invalid segment size (4294967296) specified"},
      {"a 4 GiB segment for 8 bytes, refused before anything is allocated",
       SignatureXml("4294967295", "8", "1", Segment("1", kAbcDigest)), "Invalid segment size (4294967295) specified"},
      {"a segment beyond the largest", SignatureXml("67108865", "8", "1", Segment("1", kAbcDigest)),
       "Invalid segment size (67108865) specified"},
      {"no last size", SignatureXml("10", "", "2", two), "Last segment size not specified"},
      {"zero last size", SignatureXml("10", "0", "2", two), "Invalid Last segment size (0) specified"},
      {"last size above segment size", SignatureXml("10", "11", "2", two),
       "Last segment size is more than segment size"},
      {"no count", SignatureXml("10", "3", "", two), "Segment count not specified"},
      {"zero count", SignatureXml("10", "3", "0", two), "Segment count is invalid"},
      {"negative count", SignatureXml("10", "3", "-2", two), "Segment count is invalid"},
      {"count says three, two listed", SignatureXml("10", "3", "3", two),
       "Segment count mismatch in the validation information"},
      {"no segments", SignatureXml("10", "3", "1", ""), "Segment count mismatch in the validation information"},
      {"no segment counted, one listed", SignatureXml("10", "0", "0", Segment("1", kAbcDigest)),
       "Segment count mismatch in the validation information"},
      {"zero last size without a count", SignatureXml("10", "0", "", ""), "Invalid Last segment size (0) specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases expect the same message, so one left from the case before could hide a missing
    // warning.
    logger_.Clear();
    EXPECT_EQ(Load(c.xml), nullptr);
    EXPECT_TRUE(pdmtest::Has(logger_, quil::QUIL_LOG_WARN, kTag, c.message)) << c.message;
  }
}

TEST_F(ValidatorTest, SegmentsAreCheckedByTheirStoredSignature) {
  // Last size equal to the segment size is accepted; segments "0" and without a number are skipped.
  std::unique_ptr<ValidatorBase> validator =
      Load(SignatureXml("3", "3", "4",
                        Segment("1", kAbcDigest) + Segment("0", kAbcDigest) + "<segment>" + std::string(kAbcDigest) +
                            "</segment>" + Segment("3", "900150983CD24FB0D6963F7D28E17F72")));
  // The count of 4 matches the listed elements, including the two that are skipped. Skipping an
  // entry does not make the document invalid.
  ASSERT_NE(validator, nullptr);
  EXPECT_EQ(validator->getSegmentSize(), 3u);
  // The size follows from the stored signatures: the last size plus one full segment for each
  // signature but one, so 3 + 1 * 3 = 6. Using the declared count of 4 would give 12.
  EXPECT_EQ(validator->getFileSize(), 3u + 1u * 3u);  // two stored signatures
  unsigned char abc[] = {'a', 'b', 'c'};
  unsigned char abd[] = {'a', 'b', 'd'};
  EXPECT_TRUE(validator->isSegmentValid(abc, 3, 0));
  logger_.Clear();
  EXPECT_FALSE(validator->isSegmentValid(abd, 3, 0));
  EXPECT_TRUE(pdmtest::Has(logger_, quil::QUIL_LOG_WARN, kTag, "Input data signature did not match available signature"));
  logger_.Clear();
  // Index 1 stands for number 2, which the document does not contain. A segment without a stored
  // signature is refused, not passed as unchecked.
  EXPECT_FALSE(validator->isSegmentValid(abc, 3, 1));  // skipped number
  EXPECT_TRUE(pdmtest::Has(logger_, quil::QUIL_LOG_WARN, kTag, "Segment ID not found in stored segment signatures"));
  // The bytes are right and number 3 is stored, but its digest is in upper case while computed
  // digests are lower case, and the comparison does not fold case.
  EXPECT_FALSE(validator->isSegmentValid(abc, 3, 2));  // upper-case digits never match
}

TEST_F(ValidatorTest, MD5TextIsLowerCaseHex) {
  MD5Validator validator;
  unsigned char abc[] = {'a', 'b', 'c'};
  std::string text;
  ASSERT_TRUE(validator.getSignatureStringOfData(abc, 3, text));
  EXPECT_EQ(text, kAbcDigest);
  // 16 bytes become 32 hex digits, and the terminating zero needs one more, so a buffer of 32 is
  // one too small and the call must report failure.
  char small[32];
  EXPECT_FALSE(validator.getHashValueInHex(abc, 16, small, sizeof small));
}

TEST_F(ValidatorTest, WrittenSignaturesRoundTripAndCatchChangedFiles) {
  const std::string data = ziptest::SampleData(2500000, 7);
  const std::string dataPath = Write("asset.bin", data);
  const std::string signaturePath = folder_.Join("asset.xml");
  MD5Validator writer;
  // 2500000 bytes in segments of 1048576 give two full segments (2097152 bytes) and a last one of
  // 402848, the figures expected below.
  ASSERT_TRUE(writer.createSignatureFile(dataPath, signaturePath, 1048576));

  // The factory picks the validator from the algorithm named in the file, so this also proves that
  // the writer names one the factory knows.
  std::unique_ptr<ValidatorBase> validator = ValidatorFactory().createFromPath(signaturePath);
  ASSERT_NE(validator, nullptr);
  EXPECT_EQ(validator->getLastSegmentSize(), 402848u);
  EXPECT_EQ(validator->segmentSignatures().size(), 3u);
  EXPECT_EQ(validator->getFileSize(), data.size());
  const std::string xml = ReadFile(signaturePath);
  EXPECT_NE(xml.find("<segmentCount>3</segmentCount>"), std::string::npos);
  EXPECT_NE(xml.find("<lastSegmentSize>402848</lastSegmentSize>"), std::string::npos);
  EXPECT_NE(xml.find("segmentNumber=\"3\""), std::string::npos);
  EXPECT_TRUE(validator->isAssetValid(dataPath));

  std::string changed = data;
  // Byte 1500000 lies in the middle segment, which runs from 1048576 to 2097151. The length stays
  // the same, so only the digest can reveal the change.
  changed[1500000] ^= 1;
  EXPECT_FALSE(validator->isAssetValid(Write("changed.bin", changed)));
  logger_.Clear();
  EXPECT_FALSE(validator->isAssetValid(Write("longer.bin", data + "x")));
  // A failed signature comparison logs a warning, so the empty log shows that the extra byte was
  // caught by the file's length and not by a segment check.
  EXPECT_TRUE(logger_.entries().empty());
  EXPECT_FALSE(validator->isAssetValid(folder_.Join("missing.bin")));
}

// The writer and the reader agree on every size, an empty file and a segment far larger than the file included.
TEST_F(ValidatorTest, SignatureFilesTheWriterMakesValidateTheirFile) {
  struct Case {
    const char* name;
    std::string data;
    unsigned segmentSize;
    size_t segments;
  };
  // The empty asset has no segments and a last size of 0, the one combination in which the reader
  // accepts that value. For the exact multiple, 8 bytes in segments of 4, the last segment counts
  // as a full 4 bytes and not as 0; otherwise getFileSize would not return 8.
  const Case cases[] = {
      {"an empty asset", "", 65536, 0},
      {"8 bytes in a segment of the largest size", "abcdefgh", ValidatorBase::kMaxSegmentSize, 1},
      {"an exact multiple of the segment", std::string(8, 'x'), 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dataPath = Write("data.bin", c.data);
    const std::string signaturePath = folder_.Join("data.xml");
    MD5Validator writer;
    ASSERT_TRUE(writer.createSignatureFile(dataPath, signaturePath, c.segmentSize));
    std::unique_ptr<ValidatorBase> validator = ValidatorFactory().createFromPath(signaturePath);
    ASSERT_NE(validator, nullptr) << ReadFile(signaturePath);
    EXPECT_EQ(validator->segmentSignatures().size(), c.segments);
    EXPECT_EQ(validator->getFileSize(), c.data.size());
    EXPECT_TRUE(validator->isAssetValid(dataPath));
    // One more byte must be noticed even where it would still fit into the segment size, as with 9
    // bytes under the largest one.
    EXPECT_FALSE(validator->isAssetValid(Write("other.bin", c.data + "y")));
  }
  MD5Validator writer;
  // The writer refuses a size just above the limit, so it cannot produce a file that the reader
  // would turn down for its segment size.
  EXPECT_FALSE(writer.createSignatureFile(Write("data.bin", "abc"), folder_.Join("big.xml"),
                                          ValidatorBase::kMaxSegmentSize + 1));
}

TEST_F(ValidatorTest, FactoryGivesUpOnAnUnknownAlgorithm) {
  const std::string path = Write("sig.xml", SignatureXml("3", "3", "1", Segment("1", kAbcDigest), "TYPE2"));
  ValidatorFactoryTimings timings;
  // The factory waits between its attempts, and each failing path below goes through them all; one
  // millisecond keeps the test short.
  timings.retryDelay = std::chrono::milliseconds(1);
  ValidatorFactory factory(timings);
  EXPECT_EQ(factory.createFromPath(path), nullptr);
  EXPECT_TRUE(pdmtest::Has(logger_, quil::QUIL_LOG_WARN, "ValidatorFactory", "Validator type (TYPE2) is not defined"));
  // A valid file with a refused value fails every attempt with the validator's message.
  logger_.Clear();
  // The last size of 4 exceeds the segment size of 3. The XML and the algorithm are fine, so the
  // failure comes from the validator's initialize and not from choosing its type.
  EXPECT_EQ(factory.createFromPath(Write("bad.xml", SignatureXml("3", "4", "1", Segment("1", kAbcDigest)))), nullptr);
  EXPECT_TRUE(pdmtest::Has(logger_, quil::QUIL_LOG_WARN, "ValidatorFactory", "Validator could not be initialized"));
  EXPECT_EQ(factory.createFromPath(folder_.Join("missing.xml")), nullptr);
}

}  // namespace
