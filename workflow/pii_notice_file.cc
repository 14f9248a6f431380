/*
 * Stores and reads back a small XML record, in the console user's Application Support folder, of
 * whether a notice was shown. The public methods first take on that user's identity, because the
 * folder is looked up and the file handled as that user; the guard holds it until the method
 * returns. Write replaces the whole file with the properties it is given, and IsNoticeShown looks
 * for one of them. Any failure while reading counts as not shown.
 */
#include "workflow/pii_notice_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "foundation/file_utils.h"
#include "foundation/shared_constants.h"
#include "foundation/string_utils.h"
#include "foundation/xml_parser.h"
#include "platform/atomic_file_writer.h"
#include "platform/console_user.h"
#include "platform/descriptor_walk.h"
#include "platform/file_status.h"
#include "platform/safe_open.h"
#include "platform/unique_fd.h"
#include "platform/user_identity.h"

namespace {

using QUILUtils::FileUtils;

constexpr char kNoticeFolder[] = "Morva/PII";
constexpr char kNoticeFileName[] = "com.morva.pii.prefs";
constexpr char kEmptyDocument[] = "<prefs/>";
constexpr char kPropertyElement[] = "property";
constexpr char kKeyAttribute[] = "key";
// Repeats the root, element and attribute names of the constants above, so they must change
// together. The caller of Write has to supply the key piiNoticeShown for this to match.
constexpr char kShownQuery[] = "/prefs/property[@key='piiNoticeShown']";
// Must stay in lower case, since the stored text is lowered before the comparison; YES and Yes
// both match.
constexpr char kShown[] = "yes";
// A few hundred bytes in practice; anything far larger is not a file of ours.
constexpr size_t kMaxFileBytes = 64 * 1024;
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// The user's Application Support folder; "" when it cannot be found. Called with the user's identity in force.
std::string ApplicationSupportFolder() {
  std::string folder;
  if (!FileUtils::GetDirectoryPath(FileUtils::PATH_USER_APP_SUPPORT, folder)) return std::string();
  return folder;
}

std::string NoticeFolderIn(const std::string& applicationSupport) {
  return applicationSupport + "/" + kNoticeFolder;
}

// What is at the name in the folder, without following a link: 0 when nothing is.
mode_t EntryType(int folderFd) {
  const std::optional<struct stat> status = platform::StatusOfNameAt(folderFd, kNoticeFileName);
  // The mask drops the permission bits: a regular file with mode 0100600 gives 0100000, which is
  // S_IFREG.
  return status ? status->st_mode & S_IFMT : 0;
}

// Reads errno, so it has to be called straight after the call that failed.
std::string Describe(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string BuildDocument(const PiiNoticeFile::Properties& properties) {
  QUILUtils::XMLParser document;
  void* root = nullptr;
  if (!document.initWithXMLString(kEmptyDocument) || !document.getRootNode(root)) return std::string();
  for (const auto& [key, value] : properties) {
    void* property = nullptr;
    // A value XML cannot carry is left empty rather than losing the record of the notice.
    if (!document.addChildToNode(kPropertyElement, value, root, property) &&
        !document.addChildToNode(kPropertyElement, "", root, property)) {
      return std::string();
    }
    // A property without its key could not be found again, so a failure here gives up the whole
    // document.
    if (!document.addAttributeToNode(property, kKeyAttribute, key)) return std::string();
  }
  std::string text;
  // Empty text stands for failure; a built document has at least its root, so Write can test for
  // empty.
  return document.getXMLString(text) ? text : std::string();
}

}  // namespace

std::string PiiNoticeFile::Path() {
  platform::UserIdentityGuard asUser(platform::GetConsoleUser());
  if (!asUser.ok()) return std::string();
  const std::string applicationSupport = ApplicationSupportFolder();
  if (applicationSupport.empty()) return std::string();
  return NoticeFolderIn(applicationSupport) + "/" + kNoticeFileName;
}

bool PiiNoticeFile::IsNoticeShown() {
  platform::UserIdentityGuard asUser(platform::GetConsoleUser());
  if (!asUser.ok()) return false;
  const std::string applicationSupport = ApplicationSupportFolder();
  if (applicationSupport.empty()) return false;
  // From here on the entry is reached through this descriptor and a bare name, so the check, the
  // removal and the opening all act on the same folder even if its path changes meanwhile.
  platform::UniqueFd folder = platform::OpenFolder(NoticeFolderIn(applicationSupport), true);
  if (!folder.valid()) return false;
  const mode_t type = EntryType(folder.get());
  // A folder under the file's name holds no record, so it is cleared away and the notice counts as
  // not shown.
  if (type == S_IFDIR) {
    platform::RemoveTreeAt(folder.get(), kNoticeFileName);
    return false;
  }
  // Covers a missing entry, whose type is 0, as well as links and other special entries, which are
  // left in place.
  if (type != S_IFREG) return false;

  platform::SafeOpenOptions options;
  options.flags = O_RDONLY;
  options.maxSize = kMaxFileBytes;
  platform::UniqueFd file = platform::OpenRegularFileAt(folder.get(), kNoticeFileName, options);
  std::string text;
  // The limit is applied again while reading, because the file can grow after it was opened.
  if (!file.valid() || !platform::ReadAtMost(file.get(), kMaxFileBytes, text)) return false;

  QUILUtils::XMLParser document;
  std::string shown;
  if (!document.initWithXMLString(text) || !document.stringValueForXQuery(kShownQuery, shown)) return false;
  return StringUtils::ToLower(shown) == kShown;
}

// Each false return sets error; success leaves it untouched. The document is built first, so
// properties that cannot be written leave the disk as it was.
bool PiiNoticeFile::Write(const Properties& properties, std::string& error) {
  const std::string document = BuildDocument(properties);
  if (document.empty()) {
    error = "the notice could not be written as XML";
    return false;
  }
  platform::UserIdentityGuard asUser(platform::GetConsoleUser());
  if (!asUser.ok()) {
    error = "the console user's rights could not be taken";
    return false;
  }
  const std::string applicationSupport = ApplicationSupportFolder();
  if (applicationSupport.empty()) {
    error = "no Application Support folder";
    return false;
  }
  platform::UniqueFd folder = platform::MakeFolders(NoticeFolderIn(applicationSupport), kFolderMode);
  if (!folder.valid()) {
    error = Describe("the notice folder could not be made");
    return false;
  }
  std::string reason;
  // A file cannot be renamed over a folder, so one in its place has to go before the write.
  if (EntryType(folder.get()) == S_IFDIR && !platform::RemoveTreeAt(folder.get(), kNoticeFileName, &reason)) {
    error = "the folder in the file's place could not be removed: " + reason;
    return false;
  }
  if (!platform::WriteFileAtomicallyAt(folder.get(), kNoticeFileName, document, kFileMode, &reason)) {
    error = reason;
    return false;
  }
  return true;
}
