// Builds segment validators from signature files.
//
// Thread rules: no shared state; any thread. Ownership: the results are owned by the caller.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "package_manager/validator_base.h"

namespace morva::PackageDownloadManager {

struct ValidatorFactoryTimings {
  int attempts = 3;
  std::chrono::milliseconds retryDelay{100};  // after every failed attempt, the last as well
};

class ValidatorFactory {
 public:
  explicit ValidatorFactory(const ValidatorFactoryTimings& timings = ValidatorFactoryTimings()) : timings_(timings) {}
  // A new validator initialised from the file, or null after the last attempt.
  virtual std::unique_ptr<ValidatorBase> createFromPath(const std::string& signatureFilePath);
  // A new, uninitialised validator for the algorithm name ("TYPE1"), or null (logged).
  virtual std::unique_ptr<ValidatorBase> createFromType(const std::string& algorithm);
  virtual ~ValidatorFactory() = default;

 private:
  std::unique_ptr<ValidatorBase> attempt(const std::string& signatureFilePath);

  ValidatorFactoryTimings timings_;
};

}  // namespace morva::PackageDownloadManager
