// The record of attached images: which image file is unpacked at which mount point.
//
// Root's attachments are recorded under <root>/run/quil-diskimage (readable by all); other users' under
// <root>/run/user/<uid>/quil-diskimage. A user's listing shows their own and root's; root's shows its own and the
// console user's. Changes hold an exclusive lock on the record's folder for the whole read-modify-write, so
// concurrent tool runs do not lose entries.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace diskimage {

struct Attachment {
  std::string imagePath;   // absolute, links resolved
  std::string mountPoint;  // absolute
  std::string volumeName;
};

// Every recorded attachment, the process's own record first. Attachments whose mount point is gone are left out.
std::vector<Attachment> ListAttachments();

// Runs `change` on this user's records under the lock and stores what it leaves. False when the record cannot be
// locked, read or written, or when `change` returns false (then nothing is stored).
bool ChangeAttachments(const std::function<bool(std::vector<Attachment>&)>& change, std::string& error);

// Creates the folder and the missing folders above it (mode 0755); true when a folder (not a link) is there.
bool MakeFolderWithParents(const std::string& path);

}  // namespace diskimage
