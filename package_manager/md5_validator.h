// The MD5 segment validator (algorithm "TYPE1"): a segment's signature is the MD5 of its bytes as 32 lower-case
// hexadecimal digits.
//
// Thread rules and ownership as ValidatorBase.
#pragma once

#include "package_manager/validator_base.h"

namespace morva::PackageDownloadManager {

class MD5Validator : public ValidatorBase {
 public:
  static constexpr char kAlgorithmName[] = "TYPE1";

  MD5Validator() : ValidatorBase(kValidatorTypeMD5, kAlgorithmName) {}
  bool getSignatureStringOfData(unsigned char* data, unsigned length, std::string& signature) override;
  // The 16-byte digest; digestLength becomes 16.
  bool getSignatureOfData(const unsigned char* data, unsigned length, unsigned char* digest,
                          unsigned long* digestLength) override;
};

}  // namespace morva::PackageDownloadManager
