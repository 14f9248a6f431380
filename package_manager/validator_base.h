// Segment validation of a downloaded asset against its signature file: an XML document that cuts the file into
// fixed-size segments and gives each segment's digest. Checks single segments as the engine delivers them, checks
// a whole file on disk, and writes a signature file for a given data file. An empty data file has a signature file
// of no segment (count and last size 0), which validates it. Reading never allocates more than the data file
// holds, nor beyond the largest segment size.
//
// Thread rules: no lock. isSegmentValid only reads the stored signatures, so calls for different segments may
// overlap; initialize, createSignatureFile and isAssetValid write the fields and overlap no other call.
// Ownership: the factory's caller owns the validator.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/unique_fd.h"

namespace morva::PackageDownloadManager {

enum ValidatorType : int32_t {
  kValidatorTypeMD5 = 1,
};

class ValidatorBase {
 public:
  // The largest segment a signature file may declare or the writer may cut (the engine's own are 4 MiB at most).
  static constexpr uint32_t kMaxSegmentSize = 64u << 20;

  virtual ~ValidatorBase();
  // Cuts the data file into segments of segmentSize bytes and writes their signatures to signatureFilePath.
  virtual bool createSignatureFile(const std::string& dataFilePath, const std::string& signatureFilePath,
                                   unsigned segmentSize);
  // Reads a signature file; false (logged) at the first missing or invalid value.
  virtual bool initialize(const std::string& signatureFilePath);
  // segmentIndex is 0-based; the stored signature decides, not the length.
  virtual bool isSegmentValid(unsigned char* data, unsigned length, unsigned segmentIndex);
  virtual bool getSignatureStringOfData(unsigned char* data, unsigned length, std::string& signature) = 0;
  // The size the stored signatures describe (0 when none is stored).
  virtual uint64_t getFileSize();
  virtual uint32_t getSegmentSize() { return segmentSize_; }
  virtual bool isAssetValid(const std::string& dataFilePath);
  virtual bool getSignatureOfData(const unsigned char* data, unsigned length, unsigned char* digest,
                                  unsigned long* digestLength) = 0;
  // Two lower-case hexadecimal digits per byte and a terminating zero; false when 2 * count + 1 > capacity.
  virtual bool getHashValueInHex(unsigned char* bytes, unsigned count, char* out, unsigned capacity);
  virtual bool outputToXML(const std::string& signatureFilePath);

  uint32_t getLastSegmentSize() const { return lastSegmentSize_; }
  ValidatorType getValidatorType() const { return validatorType_; }
  const std::map<uint32_t, std::string>& segmentSignatures() const { return signatures_; }

  ValidatorBase(const ValidatorBase&) = delete;
  ValidatorBase& operator=(const ValidatorBase&) = delete;

 protected:
  ValidatorBase(ValidatorType type, std::string algorithm) : validatorType_(type), algorithm_(std::move(algorithm)) {}

 private:
  // Reads the open data file in segment-size blocks, calling `visit(index, bytes, length)`; false when a read
  // fails or visit says so.
  template <typename Visit>
  bool readSegments(uint32_t segmentSize, Visit visit);
  bool openDataFile(const std::string& path);
  void closeDataFile();

  uint32_t segmentSize_ = 0;
  uint32_t lastSegmentSize_ = 0;
  ValidatorType validatorType_;
  std::map<uint32_t, std::string> signatures_;
  std::string algorithm_;
  platform::UniqueFd dataFile_;
};

}  // namespace morva::PackageDownloadManager
