/*
 * Checks the signature of Z3Config.xml against the separate Z3Config.sig and, if it holds, copies
 * the file's properties into the context's LaunchConfig. The order matters: LaunchConfig is
 * touched only after the signature check and the property query have both succeeded, so a false
 * result leaves it as it was.
 */
#include "app/signed_configuration.h"

#include <cstdlib>
#include <map>
#include <string>

#include "app/application_context_interface.h"
#include "app/launch_config.h"
#include "foundation/crypt_utils.h"
#include "foundation/file_utils.h"
#include "foundation/tagged_log.h"
#include "foundation/xml_parser.h"

namespace {

constexpr char kLogTag[] = "ApplicationContext";
constexpr char kConfigFileName[] = "Z3Config.xml";
constexpr char kSignatureFileName[] = "Z3Config.sig";
constexpr char kFileSizeQuery[] = "/Signature/FileSize";
constexpr char kCheckSumQuery[] = "/Signature/CheckSum";
constexpr char kPropertyQuery[] = "/Z3Config/config/namespace[@name='zeph.bootstrapper']/property";
constexpr char kNameAttribute[] = "name";

}  // namespace

bool validateZ3Config(ApplicationContextInterface& context) {
  using QUILUtils::FileUtils;
  const quil::TaggedLog log{kLogTag, context.getLogger()};
  std::string folder;
  if (!FileUtils::GetDirectoryPath(FileUtils::PATH_LUMERA_UTILITY, folder)) return false;
  std::string xmlPath = folder;
  std::string sigPath = folder;
  FileUtils::AppendPath(xmlPath, kConfigFileName);
  FileUtils::AppendPath(sigPath, kSignatureFileName);
  // Both files are required; if either is absent the function returns false without logging.
  if (!FileUtils::PathExists(xmlPath) || !FileUtils::PathExists(sigPath)) return false;

  QUILUtils::XMLParser signature;
  if (!signature.initWithXMLPath(sigPath)) {
    log(quil::QUIL_LOG_WARN, "Could not initialize Z3Config sig file as XML data");
    return false;
  }
  std::string fileSize;
  std::string checkSum;
  // The results are not checked here: a missing element leaves its string empty, which gives
  // length 0 or an empty signature for the check below.
  signature.stringValueForXQuery(kFileSizeQuery, fileSize);
  signature.stringValueForXQuery(kCheckSumQuery, checkSum);

  const QUILUtils::CryptUtils::PublicKey key = QUILUtils::CryptUtils::SignedConfigVerificationKey();
  QUILUtils::CryptUtils::CryptData data;
  data.type = QUILUtils::CryptUtils::kCryptTypeFile;
  data.path = xmlPath;
  // Base 0 lets the prefix choose the number base: "1024" and "0x400" both give 1024, and a
  // leading 0 means octal. Text that is no number gives 0.
  data.length = std::strtoull(fileSize.c_str(), nullptr, 0);
  data.signature = checkSum;
  data.modulus = key.modulus;
  data.modulusLength = key.modulusLength;
  data.exponent = key.exponent;
  data.exponentLength = key.exponentLength;
  const int status = QUILUtils::CryptUtils::CheckSignature(data);
  if (status != QUILUtils::CryptUtils::kSignatureValid) {
    // The cast makes the argument match %lu, since status is an int.
    log(quil::QUIL_LOG_WARN, "Signature validation failed for Z3Config file! QCE Return status : %lu",
        static_cast<unsigned long>(status));
    return false;
  }

  QUILUtils::XMLParser config;
  if (!config.initWithXMLPath(xmlPath)) {
    log(quil::QUIL_LOG_WARN, "Could not initialize Z3Config xml");
    return false;
  }
  int count = 0;
  void* properties = config.getNodeListForXQuery(kPropertyQuery, &count);
  // A signed file without matching properties counts as a failure, so true means that at least one
  // property was passed on.
  if (properties == nullptr || count == 0) {
    log(quil::QUIL_LOG_WARN, "No zeph property node found in Z3Config xml");
    return false;
  }
  LaunchConfig& launchConfig = context.getLaunchConfig();
  for (int i = 0; i < count; ++i) {
    void* node = config.getNodeAtIndexFromNodeList(properties, i);
    const std::map<std::string, std::string> attributes = config.getAttrsMapOfNode(node);
    const auto name = attributes.find(kNameAttribute);
    // Declared inside the loop so that each property starts with an empty value and cannot inherit
    // the text of the one before.
    std::string value;
    config.getNodeXMLString(node, value);
    launchConfig.setValue(name != attributes.end() ? name->second : std::string(), value);
  }
  return true;
}
