/*
 * Turns a signature file into a loaded validator. Each attempt reads the algorithm name from the
 * XML, has `createFromType` make the matching validator and lets that validator load the same file
 * itself. Failure at any step gives null, upon which `createFromPath` sleeps and starts over.
 */
#include "package_manager/validator_factory.h"

#include <memory>
#include <thread>

#include "download_engine/logger_bridge.h"
#include "foundation/tagged_log.h"
#include "foundation/xml_parser.h"
#include "package_manager/md5_validator.h"

namespace morva::PackageDownloadManager {
namespace {

constexpr char kTag[] = "ValidatorFactory";
const quil::TaggedLog Log = quil::TaggedLog::UnderLoggerComponent(kTag, LoggerBridge::HandedOverLogger);
constexpr char kAlgorithmQuery[] = "//validationInfo/algorithm";
constexpr char kInitFailed[] = "Validator could not be initialized";
constexpr char kUnknownType[] = "Validator type (%s) is not defined";

}  // namespace

std::unique_ptr<ValidatorBase> ValidatorFactory::createFromPath(const std::string& signatureFilePath) {
  for (int i = 0; i < timings_.attempts; ++i) {
    if (std::unique_ptr<ValidatorBase> validator = attempt(signatureFilePath)) return validator;
    // The kind of failure is not told apart, so an unknown algorithm is retried like an unreadable
    // file. With the default timings, null comes back after 300 ms of sleeping.
    std::this_thread::sleep_for(timings_.retryDelay);
  }
  return nullptr;
}

// Each attempt reads the file afresh, so that a file still being written is read again.
std::unique_ptr<ValidatorBase> ValidatorFactory::attempt(const std::string& signatureFilePath) {
  QUILUtils::XMLParser parser;
  std::string algorithm;
  if (!parser.initWithXMLPath(signatureFilePath) || !parser.stringValueForXQuery(kAlgorithmQuery, algorithm))
    return nullptr;
  // `createFromType` is virtual, so a subclass that overrides it also decides which validators
  // these attempts produce.
  std::unique_ptr<ValidatorBase> validator = createFromType(algorithm);
  if (!validator) return nullptr;
  if (!validator->initialize(signatureFilePath)) {
    Log(quil::QUIL_LOG_WARN, kInitFailed);
    return nullptr;
  }
  return validator;
}

std::unique_ptr<ValidatorBase> ValidatorFactory::createFromType(const std::string& algorithm) {
  if (algorithm == MD5Validator::kAlgorithmName) return std::make_unique<MD5Validator>();
  Log(quil::QUIL_LOG_WARN, kUnknownType, algorithm.c_str());
  return nullptr;
}

}  // namespace morva::PackageDownloadManager
