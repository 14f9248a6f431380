/*
 * Keeps one signature string per segment, in a map keyed by 0-based segment index, along with the
 * general and the last segment size. `initialize` fills this state from an XML signature file,
 * after which `isSegmentValid` checks one block and `isAssetValid` runs a whole file through the
 * same check. `createSignatureFile` goes the other way: it fills the state from a data file and
 * has `outputToXML` write it. Both whole-file paths go through `openDataFile`, `readSegments` and
 * `closeDataFile`, which share the descriptor in `dataFile_`; the signatures themselves come from
 * the derived class through `getSignatureStringOfData`.
 */
#include "package_manager/validator_base.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>

#include "download_engine/logger_bridge.h"
#include "foundation/tagged_log.h"
#include "foundation/xml_parser.h"
#include "package_manager/internal/xml_number.h"
#include "platform/file_status.h"
#include "platform/open_file.h"
#include "platform/safe_open.h"

namespace morva::PackageDownloadManager {
namespace {

constexpr char kTag[] = "Validator";
const quil::TaggedLog Log = quil::TaggedLog::UnderLoggerComponent(kTag, LoggerBridge::HandedOverLogger);
constexpr char kRootElement[] = "<validationInfo/>";
constexpr char kSegmentSizeQuery[] = "//validationInfo/segmentSize";
constexpr char kLastSegmentSizeQuery[] = "//validationInfo/lastSegmentSize";
constexpr char kSegmentCountQuery[] = "//validationInfo/segmentCount";
constexpr char kSegmentsQuery[] = "//validationInfo/segments/segment";
constexpr char kSegmentSizeElement[] = "segmentSize";
constexpr char kVersionElement[] = "version";
constexpr char kVersion[] = "1.0";
constexpr char kAlgorithmElement[] = "algorithm";
constexpr char kSegmentCountElement[] = "segmentCount";
constexpr char kLastSegmentSizeElement[] = "lastSegmentSize";
constexpr char kSegmentsElement[] = "segments";
constexpr char kSegmentElement[] = "segment";
constexpr char kSegmentNumberAttribute[] = "segmentNumber";

constexpr char kNotLoaded[] = "Signature file could not be initialized";
constexpr char kNoSegmentSize[] = "Segment size not specified";
constexpr char kBadSegmentSize[] = "Invalid segment size (%s) specified";
constexpr char kNoLastSize[] = "Last segment size not specified";
constexpr char kBadLastSize[] = "Invalid Last segment size (%s) specified";
constexpr char kLastTooLarge[] = "Last segment size is more than segment size";
constexpr char kNoCount[] = "Segment count not specified";
constexpr char kBadCount[] = "Segment count is invalid";
constexpr char kCountMismatch[] = "Segment count mismatch in the validation information";
constexpr char kUnknownSegment[] = "Segment ID not found in stored segment signatures";
constexpr char kNoSignature[] = "Unable to get signature string of data";
constexpr char kMismatch[] = "Input data signature did not match available signature";
constexpr char kOpenFailed[] = "Data file could not be opened at path %s";

}  // namespace

ValidatorBase::~ValidatorBase() { closeDataFile(); }

// The fields are set as each value passes its check, so a false return can leave some of them
// filled. `ValidatorFactory` drops a validator that fails here instead of using it.
bool ValidatorBase::initialize(const std::string& signatureFilePath) {
  QUILUtils::XMLParser parser;
  if (!parser.initWithXMLPath(signatureFilePath)) {
    Log(quil::QUIL_LOG_WARN, kNotLoaded);
    return false;
  }
  // Nothing is ever allocated from a segment size above the maximum, whatever the file declares.
  const std::optional<uint64_t> segmentSize =
      internal::ReadRequiredNumber(parser, kSegmentSizeQuery, kMaxSegmentSize, kTag, kNoSegmentSize, kBadSegmentSize);
  if (!segmentSize) return false;
  segmentSize_ = static_cast<uint32_t>(*segmentSize);
  std::string lastText;
  if (!parser.stringValueForXQuery(kLastSegmentSizeQuery, lastText)) {
    Log(quil::QUIL_LOG_WARN, kNoLastSize);
    return false;
  }
  // Zero has to survive the parsing, because whether it is acceptable depends on the segment
  // count, which is looked at next.
  const std::optional<uint64_t> lastSize = internal::ReadNumber(lastText, UINT32_MAX);
  // An empty data file has no segment: a last size and a count of 0, and nothing listed (as the writer makes it).
  std::string countText;
  // The count is fetched only when the last size is 0. A number that cannot be read gives an empty
  // optional, which never equals 0, so a malformed value is not mistaken for an empty file.
  const bool emptyFile = lastSize == uint64_t{0} && parser.stringValueForXQuery(kSegmentCountQuery, countText) &&
                         internal::ReadNumber(countText, UINT32_MAX) == uint64_t{0};
  // A last size of 0 with a count of 3 is rejected here; a last size of 0 with a count of 0 goes
  // on as the empty file.
  if (!lastSize || (*lastSize == 0 && !emptyFile)) {
    Log(quil::QUIL_LOG_WARN, kBadLastSize, lastText.c_str());
    return false;
  }
  // Equal sizes are valid: a file of 8 bytes in segments of 4 has a last segment of 4.
  if (*lastSize > segmentSize_) {
    Log(quil::QUIL_LOG_WARN, kLastTooLarge);
    return false;
  }
  lastSegmentSize_ = static_cast<uint32_t>(*lastSize);
  const std::optional<uint64_t> count =
      emptyFile ? std::optional<uint64_t>(0)
                : internal::ReadRequiredNumber(parser, kSegmentCountQuery, UINT32_MAX, kTag, kNoCount, kBadCount);
  if (!count) return false;
  int nodes = 0;
  void* list = parser.getNodeListForXQuery(kSegmentsQuery, &nodes);
  // The declared count must equal the number of listed nodes. This also rejects an empty-file
  // declaration that still lists a segment, as 1 differs from 0.
  if ((nodes == 0 && !emptyFile) || static_cast<uint64_t>(nodes) != *count) {
    Log(quil::QUIL_LOG_WARN, kCountMismatch);
    return false;
  }
  for (int i = 0; i < nodes; ++i) {
    void* node = parser.getNodeAtIndexFromNodeList(list, i);
    const std::map<std::string, std::string> attributes = parser.getAttrsMapOfNode(node);
    const auto number = attributes.find(kSegmentNumberAttribute);
    // A node without a usable number is passed over and does not fail the load, and a repeated
    // number overwrites the earlier entry. The map can therefore hold fewer entries than the
    // count, and `isSegmentValid` answers false for an index that has none.
    if (number == attributes.end()) continue;
    const std::optional<uint64_t> segment = internal::ReadPositiveNumber(number->second, UINT32_MAX);
    if (!segment) continue;
    std::string signature;
    parser.getNodeXMLString(node, signature);
    // Numbers in the file start at 1 and map keys at 0, so segment 1 is stored under 0. Accepting
    // only positive numbers keeps the subtraction from wrapping.
    signatures_[static_cast<uint32_t>(*segment - 1)] = signature;
  }
  return true;
}

// All segments but the last are full: with a segment size of 4096, a last size of 100 and 3
// entries, the result is 100 + 2 * 4096 = 8292. The empty map is handled first because `size() -
// 1` would wrap, and the 64-bit casts keep the product from overflowing 32 bits.
uint64_t ValidatorBase::getFileSize() {
  if (signatures_.empty()) return 0;
  return static_cast<uint64_t>(lastSegmentSize_) +
         static_cast<uint64_t>(signatures_.size() - 1) * static_cast<uint64_t>(segmentSize_);
}

bool ValidatorBase::isSegmentValid(unsigned char* data, unsigned length, unsigned segmentIndex) {
  // The lookup comes before the digest, so an unknown index costs no hashing.
  const auto stored = signatures_.find(segmentIndex);
  if (stored == signatures_.end()) {
    Log(quil::QUIL_LOG_WARN, kUnknownSegment);
    return false;
  }
  std::string signature;
  if (!getSignatureStringOfData(data, length, signature)) {
    Log(quil::QUIL_LOG_WARN, kNoSignature);
    return false;
  }
  if (signature != stored->second) {
    Log(quil::QUIL_LOG_WARN, kMismatch);
    return false;
  }
  return true;
}

bool ValidatorBase::openDataFile(const std::string& path) {
  closeDataFile();
  // A FIFO or device never blocks the reader, and a link is not followed.
  platform::SafeOpenOptions options;
  options.flags = O_RDONLY;
  dataFile_ = platform::OpenRegularFile(path, options);
  if (!dataFile_.valid()) {
    Log(quil::QUIL_LOG_WARN, kOpenFailed, path.c_str());
    return false;
  }
  return true;
}

void ValidatorBase::closeDataFile() { dataFile_.reset(); }

// Blocks are handed out in file order with indexes from 0, and one buffer is reused for all of
// them, so `visit` must not keep the pointer after it returns. The caller opens and closes the
// file.
template <typename Visit>
bool ValidatorBase::readSegments(uint32_t segmentSize, Visit visit) {
  // No more room than the file can fill: a segment size far beyond the file allocates nothing of its own.
  if (segmentSize == 0 || segmentSize > kMaxSegmentSize) return false;
  const std::optional<struct stat> status = platform::StatusOfOpenFile(dataFile_.get());
  if (!status) return false;
  const size_t room = static_cast<size_t>(std::min<uint64_t>(segmentSize, static_cast<uint64_t>(status->st_size)));
  // An empty file succeeds without a single visit, which is how `createSignatureFile` comes to
  // write a count of 0.
  if (room == 0) return true;
  // The non-throwing form turns a failed allocation into a false result, so the caller still
  // reaches `closeDataFile`.
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[room]);
  if (!block) return false;
  for (uint32_t index = 0;; ++index) {
    const ssize_t got = platform::ReadUpTo(dataFile_.get(), block.get(), room);
    if (got < 0) return false;
    const size_t filled = static_cast<size_t>(got);
    if (filled == 0) return true;
    if (!visit(index, block.get(), static_cast<unsigned>(filled))) return false;
    // A short block is taken as the end of the file, which relies on `ReadUpTo` filling the block
    // while enough bytes remain. With segments of 4, a file of 10 bytes gives blocks of 4, 4 and 2
    // and stops here; one of 8 gives 4 and 4, then ends on the empty read above.
    if (filled < room) return true;
  }
}

bool ValidatorBase::isAssetValid(const std::string& dataFilePath) {
  const std::optional<struct stat> status = platform::StatusOfName(dataFilePath);
  if (!status || segmentSize_ == 0) return false;
  // The size test is needed for correctness as well as speed. `readSegments` visits only the
  // segments the data has, so with 3 stored signatures a file cut off after its second segment
  // would match both and pass.
  if (!S_ISREG(status->st_mode) || static_cast<uint64_t>(status->st_size) != getFileSize()) return false;
  if (!openDataFile(dataFilePath)) return false;
  const bool valid = readSegments(segmentSize_, [this](uint32_t index, unsigned char* bytes, unsigned length) {
    return isSegmentValid(bytes, length, index);
  });
  closeDataFile();
  return valid;
}

bool ValidatorBase::createSignatureFile(const std::string& dataFilePath, const std::string& signatureFilePath,
                                        unsigned segmentSize) {
  if (!openDataFile(dataFilePath)) return false;
  if (segmentSize == 0 || segmentSize > kMaxSegmentSize) {
    closeDataFile();
    return false;
  }
  // The old state is replaced only once the file is open and the segment size is accepted; a call
  // that fails earlier leaves it as it was.
  segmentSize_ = segmentSize;
  lastSegmentSize_ = 0;
  signatures_.clear();
  bool allSigned = true;
  const bool read = readSegments(segmentSize, [&](uint32_t index, unsigned char* bytes, unsigned length) {
    // Overwritten at each visit, so the length of the final block remains: 10 bytes in segments of
    // 4 leave 2.
    lastSegmentSize_ = length;
    std::string signature;
    if (!getSignatureStringOfData(bytes, length, signature)) allSigned = false;
    signatures_[index] = signature;
    return true;
  });
  closeDataFile();
  // The order matters: the signature file is written only after the whole data file was read and
  // each block was signed.
  return read && allSigned && outputToXML(signatureFilePath);
}

// The size check is done in 64 bits, so a large `count` cannot wrap past it. A digest of 16 bytes
// needs a capacity of 33, and the byte 0xa7 becomes `a7`, high half first.
bool ValidatorBase::getHashValueInHex(unsigned char* bytes, unsigned count, char* out, unsigned capacity) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (out == nullptr || 2ull * count + 1 > capacity) return false;
  for (unsigned i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  out[2 * count] = '\0';
  return true;
}

bool ValidatorBase::outputToXML(const std::string& signatureFilePath) {
  QUILUtils::XMLParser document;
  void* root = nullptr;
  void* segments = nullptr;
  if (!document.initWithXMLString(kRootElement) || !document.getRootNode(root)) return false;
  // The `&&` chain stops at the first failed insertion. Its last call also sets `segments`, the
  // parent node the loop below needs.
  bool ok = document.addChildToNode(kSegmentSizeElement, std::to_string(segmentSize_), root) &&
            document.addChildToNode(kVersionElement, kVersion, root) &&
            document.addChildToNode(kAlgorithmElement, algorithm_, root) &&
            document.addChildToNode(kSegmentCountElement, std::to_string(signatures_.size()), root) &&
            document.addChildToNode(kLastSegmentSizeElement, std::to_string(lastSegmentSize_), root) &&
            document.addChildToNode(kSegmentsElement, "", root, segments);
  for (auto it = signatures_.begin(); ok && it != signatures_.end(); ++it) {
    void* segment = nullptr;
    // The map iterates in ascending key order, so segments are written in file order. The key is
    // widened before 1 is added, so the largest index cannot wrap to 0.
    ok = document.addChildToNode(kSegmentElement, it->second, segments, segment) &&
         document.addAttributeToNode(segment, kSegmentNumberAttribute, std::to_string(uint64_t{it->first} + 1));
  }
  return ok && document.writeXMLToFilePathInUTF8(signatureFilePath, false);
}

}  // namespace morva::PackageDownloadManager
