// LaunchConfig::writeConfigXml and the hand-over folder.
#include "app/product_info_xml.h"

#include <optional>

#include "app/launch_config.h"
#include "foundation/file_utils.h"
#include "foundation/tagged_log.h"
#include "foundation/xml_parser.h"
#include "platform/atomic_file_writer.h"
#include "platform/console_user.h"
#include "platform/descriptor_walk.h"
#include "platform/exclusive_create.h"
#include "platform/user_handover.h"
#include "platform/user_identity.h"

namespace {

constexpr char kLogTag[] = "ConfigXml";
constexpr char kDocumentText[] = "<product_info></product_info>";
constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0700;
constexpr char kHandOverFolderPrefix[] = "productInfo-";

// Whom the file is given to: the console user when this process may give files away (root).
std::optional<platform::ConsoleUser> receivingUser() {
  if (!platform::IsElevated()) return std::nullopt;
  return platform::GetConsoleUser();
}

// Puts `bytes` at `path` with the rights of the user who can change its folder. The file is made complete in a
// private folder of its own beside the name, handed to the console user there, where nobody else can reach it,
// and only then renamed into place: whatever is at the name (a link, a file someone planted) is replaced, never
// written into, followed or kept. A folder that is a link is not entered.
bool writeProductInfoFile(const std::string& path, const std::string& bytes, const quil::TaggedLog& log) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return false;
  const std::string folderPath = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  if (name == "." || name == "..") return false;
  platform::UserIdentityGuard identity(platform::ActingUserForPath(folderPath));
  if (!identity.ok()) return false;
  const platform::UniqueFd folder = platform::OpenFolder(folderPath);
  if (!folder.valid()) return false;
  std::string privateName;
  const platform::UniqueFd privateFolder =
      platform::CreateFreshFolderAt(folder.get(), "." + name + ".", privateName);
  if (!privateFolder.valid()) return false;
  bool written = platform::WriteFileAtomicallyAt(privateFolder.get(), name, bytes, kFileMode);
  if (written && !platform::HandOverToUserAt(privateFolder.get(), name, platform::HandOverKind::kFile, kFileMode,
                                             receivingUser())) {
    log(quil::QUIL_LOG_WARN, "Could not write set default permissions to file %s", path.c_str());
  }
  written = written && platform::MoveIntoPlaceAt(privateFolder.get(), name, folder.get(), name);
  platform::RemoveTreeAt(folder.get(), privateName);
  return written;
}

}  // namespace

bool LaunchConfig::writeConfigXml(const std::string& path, bool includeActionList) {
  const quil::TaggedLog log{kLogTag, logger()};
  QUILUtils::XMLParser parser;
  if (!parser.initWithXMLString(kDocumentText)) {
    log(quil::QUIL_LOG_WARN, "Could not make root node with initWithString");
    return false;
  }
  void* root = nullptr;
  if (!parser.getRootNode(root) || root == nullptr) {
    log(quil::QUIL_LOG_WARN, "Not able to retrieve rootnode of uriInfoXml");
    return false;
  }
  std::string productCode = getSapCode();
  if (isSuiteAppSapCode()) {
    productCode = getSecondarySapCode();
    if (productCode.empty()) return false;
  }
  std::string generated;
  parser.addChildToNode("SAPCode", productCode, root);
  if (includeActionList) parser.addChildToNode("actionList", getActionList(), root);
  parser.addChildToNode("locale", getLocale(), root);
  parser.addChildToNode("context_guid", getOrCreateContextGuid(generated), root);
  parser.addChildToNode("context_params", getContextParamsString(), root);

  std::string bytes;
  if (!parser.getXMLString(bytes) || !writeProductInfoFile(path, bytes, log)) {
    log(quil::QUIL_LOG_WARN, "Could not write xml at path=\"%s\"", path.c_str());
    return false;
  }
  return true;
}

void takeBackHandOverProductInfo(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && path.substr(slash + 1) == kProductInfoFileName) {
    platform::RemoveFileWithItsPrivateFolder(path);
  }
}

bool writeHandOverProductInfo(LaunchConfig& config, bool includeActionList, std::string& path) {
  std::string temp;
  std::string folder;
  if (!QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_TEMP, temp) ||
      (folder = platform::CreateFreshFolder(temp, kHandOverFolderPrefix)).empty()) {
    const quil::TaggedLog log{kLogTag, config.logger()};
    log(quil::QUIL_LOG_WARN, "Could not create a folder for the product information in %s", temp.c_str());
    return false;
  }
  const std::string file = folder + "/" + kProductInfoFileName;
  // The folder is given away only once the file in it is complete and the user's.
  if (!config.writeConfigXml(file, includeActionList) ||
      !platform::HandOverToUser(folder, platform::HandOverKind::kFolder, kFolderMode, receivingUser())) {
    platform::RemoveTree(folder);
    return false;
  }
  path = file;
  return true;
}
