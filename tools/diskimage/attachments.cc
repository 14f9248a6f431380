/*
 * Keeps a property list per user that pairs image files with the folders they are unpacked in.
 * Listing reads one or two of these records without a lock, while a change takes an exclusive
 * lock, reads the record, lets a callback edit the entries and writes the result back. Lock-free
 * reading works because a new record is written to a second file and renamed into place, so a
 * reader gets either the old list or the new one. Both paths drop entries whose mount point is no
 * longer a folder.
 */
#include "tools/diskimage/attachments.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/console_user.h"
#include "platform/property_list.h"
#include "platform/system_root.h"
#include "platform/user_identity.h"

namespace diskimage {
namespace {

constexpr char kRecordFolderName[] = "quil-diskimage";
constexpr char kRecordFileName[] = "attached.plist";
constexpr char kLockFileName[] = "attached.lock";
constexpr char kImagesKey[] = "images";
constexpr char kImagePathKey[] = "image-path";
constexpr char kMountPointKey[] = "mount-point";
constexpr char kVolumeNameKey[] = "volume-name";

// Uid 0 maps to /run/quil-diskimage and uid 1000 to /run/user/1000/quil-diskimage, each passed
// through platform::Rooted.
std::string RecordFolderFor(uid_t uid) {
  if (uid == 0) return platform::Rooted(std::string("/run/") + kRecordFolderName);
  return platform::Rooted("/run/user/" + std::to_string(uid) + "/" + kRecordFolderName);
}

}  // namespace

// Works from the top down: "/run/user/1000" tries "/run", then "/run/user", then the whole path.
// The search starts at index 1 so that a leading slash does not give an empty first name.
bool MakeFolderWithParents(const std::string& path) {
  std::string partial;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    start = slash + 1;
  }
  // EEXIST is also what mkdir reports for a file or a link, so the last component is checked once
  // more without following links.
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

namespace {

// Entries lacking an image path or a mount point are skipped; an empty volume name is accepted.
// With no list to read, the result is empty, as before the first attachment.
std::vector<Attachment> ReadRecord(const std::string& folder) {
  std::vector<Attachment> attachments;
  std::optional<platform::PlistValue> list =
      platform::ReadPropertyListFile(folder + "/" + kRecordFileName);
  if (!list) return attachments;
  const platform::PlistValue* images = list->Find(kImagesKey);
  if (images == nullptr || !images->IsArray()) return attachments;
  for (const platform::PlistValue& image : images->array()) {
    Attachment attachment;
    attachment.imagePath = image.FindString(kImagePathKey).value_or("");
    attachment.mountPoint = image.FindString(kMountPointKey).value_or("");
    attachment.volumeName = image.FindString(kVolumeNameKey).value_or("");
    if (!attachment.imagePath.empty() && !attachment.mountPoint.empty()) attachments.push_back(attachment);
  }
  return attachments;
}

// The ".new" name is fixed, so two writers would collide; the caller must hold the lock of
// ChangeAttachments.
bool WriteRecord(const std::string& folder, const std::vector<Attachment>& attachments) {
  platform::PlistValue images = platform::PlistValue::MakeArray();
  for (const Attachment& attachment : attachments) {
    platform::PlistValue image = platform::PlistValue::MakeDictionary();
    image.Set(kImagePathKey, platform::PlistValue::String(attachment.imagePath));
    image.Set(kMountPointKey, platform::PlistValue::String(attachment.mountPoint));
    image.Set(kVolumeNameKey, platform::PlistValue::String(attachment.volumeName));
    images.Append(image);
  }
  platform::PlistValue list = platform::PlistValue::MakeDictionary();
  list.Set(kImagesKey, images);
  const std::optional<std::string> document = platform::WritePropertyList(list);
  if (!document) return false;
  const std::string& xml = *document;
  std::string partial = folder + "/" + kRecordFileName + ".new";
  int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, xml.data(), xml.size()) == static_cast<ssize_t>(xml.size()) && fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even after a failed
  // write.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(partial.c_str(), (folder + "/" + kRecordFileName).c_str()) != 0) {
    unlink(partial.c_str());
    return false;
  }
  return true;
}

bool MountPointExists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::vector<Attachment> ListAttachments() {
  std::vector<std::string> folders{RecordFolderFor(geteuid())};
  if (!platform::IsElevated()) {
    folders.push_back(RecordFolderFor(0));
  } else if (std::optional<platform::ConsoleUser> user = platform::GetConsoleUser(); user && user->uid != 0) {
    // The elevated installer looks for the image the person at the console attached.
    folders.push_back(RecordFolderFor(user->uid));
  }
  std::vector<Attachment> attachments;
  for (const std::string& folder : folders) {
    for (const Attachment& attachment : ReadRecord(folder)) {
      if (MountPointExists(attachment.mountPoint)) attachments.push_back(attachment);
    }
  }
  return attachments;
}

// `change` must not call ChangeAttachments itself: the inner call would open the lock file anew
// and wait forever for the outer lock. When `change` returns false, `error` is left as it was.
bool ChangeAttachments(const std::function<bool(std::vector<Attachment>&)>& change, std::string& error) {
  std::string folder = RecordFolderFor(geteuid());
  if (!MakeFolderWithParents(folder)) {
    error = "cannot create " + folder + ": " + std::strerror(errno);
    return false;
  }
  // The lock sits on a file of its own because the rename in WriteRecord replaces the record file,
  // and a lock on the replaced file would no longer keep others out.
  int lock = open((folder + "/" + kLockFileName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    error = "cannot lock the record in " + folder;
    if (lock >= 0) close(lock);
    return false;
  }
  std::vector<Attachment> attachments;
  for (const Attachment& attachment : ReadRecord(folder)) {
    if (MountPointExists(attachment.mountPoint)) attachments.push_back(attachment);
  }
  bool ok = change(attachments);
  if (ok && !WriteRecord(folder, attachments)) {
    error = "cannot write the record in " + folder;
    ok = false;
  }
  // Closing the descriptor also releases the lock, so this has to come after WriteRecord.
  close(lock);
  return ok;
}

}  // namespace diskimage
