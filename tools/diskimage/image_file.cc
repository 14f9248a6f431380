/*
 * Builds single-file disk images and unpacks them again. Creation streams a folder through
 * libarchive into a partial file, appends the property list and the trailer, and renames the
 * result into place. Reading goes the other way round: the trailer at the end of the file is
 * checked first, and its fields then locate the property list or limit how much of the file
 * libarchive may see. Unpacking runs with the destination as working folder, under limits on
 * entries and bytes, and takes away write permission only once everything is written.
 */
#include "tools/diskimage/image_file.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/descriptor_walk.h"
#include "platform/unique_fd.h"

namespace diskimage {
namespace {

// libarchive's error text, which may be missing.
std::string ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// Trailer layout shared by EncodeTrailer and ReadTrailer: byte offsets from the start of the
// 512-byte block. Changing one makes existing images unreadable.
constexpr char kTrailerMagic[] = "koly";
constexpr uint32_t kTrailerVersion = 4;
constexpr size_t kPayloadLengthOffset = 32;
constexpr size_t kPlistOffsetOffset = 216;
constexpr size_t kPlistLengthOffset = 224;
constexpr char kVolumeNameKey[] = "volume-name";
constexpr size_t kIsoVolumeIdLength = 32;

// A libarchive handle must be freed by the call that matches how it was made; the disk reader in
// WritePayload also belongs to the read family.
struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadDeleter>;
using ArchiveWriter = std::unique_ptr<archive, ArchiveWriteDeleter>;
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Entry = std::unique_ptr<archive_entry, EntryDeleter>;

using Fd = platform::UniqueFd;

// Highest byte first: 512 with width 4 is stored as 0, 0, 2, 0. The string must already reach
// offset + width, since nothing is resized here.
void PutBigEndian(std::string& bytes, size_t offset, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes[offset + i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xff);
  }
}

// The inverse of PutBigEndian: 0, 0, 2, 0 gives (2 << 8) | 0 = 512. A width above 8 would shift
// the first bytes out.
uint64_t GetBigEndian(const unsigned char* bytes, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | bytes[i];
  return value;
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// write may take only part of the bytes, so the loop goes on from `done` until all are out; an
// interrupted call is repeated.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Succeeds only with the full length: reaching the end of the file early counts as failure. pread
// leaves the descriptor's file position alone.
bool ReadAt(int fd, uint64_t offset, size_t length, std::string& out) {
  out.resize(length);
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Copies one regular file of the source folder into the archive.
bool CopyFileData(archive* writer, const char* sourcePath, std::string& error) {
  Fd file(open(sourcePath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) {
    error = Errno(std::string("cannot open ") + sourcePath);
    return false;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = Errno(std::string("cannot read ") + sourcePath);
      return false;
    }
    if (n == 0) return true;
    // A count below n means the archive did not take the whole block, for example because the file
    // grew past the size given in its header.
    if (archive_write_data(writer, buffer, static_cast<size_t>(n)) != n) {
      error = ArchiveError(writer);
      return false;
    }
  }
}

// Writes the ISO 9660 payload (Rock Ridge keeps modes, links and long names) of the folder's contents.
bool WritePayload(const std::string& sourceFolder, const std::string& volumeName, const std::string& imagePath,
                  std::string& error) {
  ArchiveWriter writer(archive_write_new());
  ArchiveReader disk(archive_read_disk_new());
  if (!writer || !disk) {
    error = "out of memory";
    return false;
  }
  archive_write_set_format_iso9660(writer.get());
  // ISO 9660 volume identifiers hold 32 bytes; the full name is kept in the property list. A name the format
  // refuses leaves the payload without an identifier.
  std::string volumeId = volumeName.substr(0, kIsoVolumeIdLength);
  // Avoids cutting a UTF-8 character in half. The byte just after the cut is examined; while it is
  // a continuation byte (10xxxxxx), the cut moves back. With 31 ASCII letters and a two-byte "é",
  // byte 32 is a continuation byte, so the identifier shrinks to 31 bytes and the "é" is dropped
  // whole.
  if (volumeName.size() > kIsoVolumeIdLength) {
    while (!volumeId.empty() && (static_cast<unsigned char>(volumeName[volumeId.size()]) & 0xC0) == 0x80) {
      volumeId.pop_back();
    }
  }
  if (!volumeId.empty()) archive_write_set_format_option(writer.get(), "iso9660", "volume-id", volumeId.c_str());
  if (archive_write_open_filename(writer.get(), imagePath.c_str()) != ARCHIVE_OK) {
    error = ArchiveError(writer.get());
    return false;
  }
  archive_read_disk_set_standard_lookup(disk.get());
  // Records a link as a link; following it would copy the target instead, possibly from outside
  // the source folder.
  archive_read_disk_set_symlink_physical(disk.get());
  if (archive_read_disk_open(disk.get(), sourceFolder.c_str()) != ARCHIVE_OK) {
    error = ArchiveError(disk.get());
    return false;
  }
  std::string prefix = sourceFolder;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  for (;;) {
    Entry entry(archive_entry_new());
    int r = archive_read_next_header2(disk.get(), entry.get());
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      error = ArchiveError(disk.get());
      return false;
    }
    // libarchive enters a folder only when asked to; without this call the walk would end after
    // the source folder itself.
    archive_read_disk_descend(disk.get());
    std::string source = archive_entry_sourcepath(entry.get());
    if (source == prefix) continue;  // the folder itself is the volume root
    // Entry names are made relative to the volume: with prefix "/src", "/src/a/b" becomes "/a/b"
    // and then "a/b".
    std::string relative = source.substr(prefix.size());
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    archive_entry_set_pathname(entry.get(), relative.c_str());
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
      error = ArchiveError(writer.get());
      return false;
    }
    // Folders, links and empty files are complete with their header; only regular files with
    // content have data to copy.
    if (archive_entry_filetype(entry.get()) == AE_IFREG && archive_entry_size(entry.get()) > 0 &&
        !CopyFileData(writer.get(), source.c_str(), error)) {
      return false;
    }
  }
  // Closed explicitly because the format is finished here and errors can still surface; the
  // deleter would discard them. CreateImage also needs the final file size.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    error = ArchiveError(writer.get());
    return false;
  }
  return true;
}

// Reads the payload part of the image only, so that the property list and trailer are never taken for it.
struct BoundedSource {
  // The descriptor is borrowed, not closed here. `remaining` counts the payload bytes not yet
  // handed to libarchive.
  int fd = -1;
  uint64_t remaining = 0;
  std::vector<char> buffer = std::vector<char>(65536);
};

la_ssize_t ReadBounded(archive*, void* data, const void** block) {
  auto* source = static_cast<BoundedSource*>(data);
  size_t want = source->buffer.size();
  // For a payload of 100000 bytes the blocks are 65536 and 34464 bytes long; the next call returns
  // 0, which libarchive takes as the end of the file.
  if (source->remaining < want) want = static_cast<size_t>(source->remaining);
  if (want == 0) return 0;
  ssize_t n;
  do {
    n = read(source->fd, source->buffer.data(), want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  source->remaining -= static_cast<uint64_t>(n);
  *block = source->buffer.data();
  return n;
}

// Makes an open folder the working folder for its lifetime.
struct WorkingFolder {
  // `previous` is opened before fchdir, as the way back for the destructor. Callers must check
  // `entered`: when it is false, relative names still refer to the old folder. The working folder
  // belongs to the whole process, so other threads would be affected too.
  int previous = -1;
  bool entered = false;
  explicit WorkingFolder(int folderFd) : previous(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    entered = previous >= 0 && fchdir(folderFd) == 0;
  }
  ~WorkingFolder() {
    if (previous >= 0) {
      if (entered && fchdir(previous) != 0) {
      }
      close(previous);
    }
  }
};

// Removes write permission and set-id bits from every item below (and including) the open folder, links untouched.
bool MakeTreeReadOnly(int folderFd) {
  // 04755 becomes 0555 and 01777 becomes 01555: write and set-id bits go, while read, execute and
  // sticky bits stay.
  const auto readOnly = [](mode_t mode) { return static_cast<mode_t>(mode & 07555 & ~(S_ISUID | S_ISGID)); };
  // closedir closes the descriptor given to fdopendir, so it gets a duplicate and the caller's
  // folderFd stays open.
  int listFd = dup(folderFd);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (dir == nullptr) {
    if (listFd >= 0) close(listFd);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    if (!platform::ChangeTreeModeAt(folderFd, name, readOnly)) return false;
  }
  // The folder itself comes last, through its own descriptor, after everything inside it has been
  // changed.
  struct stat status {};
  return fstat(folderFd, &status) == 0 && fchmod(folderFd, readOnly(status.st_mode)) == 0;
}

// The bounds of one unpacking.
struct UnpackLimits {
  uint64_t maxBytes = 0;
  uint64_t maxEntries = 0;
};

// ISO 9660: a directory record is at least 34 bytes.
constexpr uint64_t kSmallestDirectoryRecord = 34;

}  // namespace

// Bytes that no field covers stay zero. Offset 8 holds the size of the trailer itself, and offset
// 12 the flag word.
std::string EncodeTrailer(const Trailer& trailer) {
  std::string bytes(kTrailerSize, '\0');
  std::memcpy(bytes.data(), kTrailerMagic, 4);
  PutBigEndian(bytes, 4, kTrailerVersion, 4);
  PutBigEndian(bytes, 8, kTrailerSize, 4);
  PutBigEndian(bytes, 12, 1, 4);  // flattened
  PutBigEndian(bytes, kPayloadLengthOffset, trailer.payloadLength, 8);
  PutBigEndian(bytes, kPlistOffsetOffset, trailer.plistOffset, 8);
  PutBigEndian(bytes, kPlistLengthOffset, trailer.plistLength, 8);
  return bytes;
}

std::optional<Trailer> ReadTrailer(const std::string& imagePath, std::string& error) {
  Fd file(open(imagePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    error = Errno("cannot open " + imagePath);
    return std::nullopt;
  }
  struct stat status {};
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    error = "not a regular file: " + imagePath;
    return std::nullopt;
  }
  // The size comes from the open descriptor, so it belongs to the same file that is read below. It
  // must be at least 512 before the subtraction, which would otherwise wrap around.
  uint64_t size = static_cast<uint64_t>(status.st_size);
  std::string bytes;
  if (size < kTrailerSize || !ReadAt(file.get(), size - kTrailerSize, kTrailerSize, bytes) ||
      bytes.compare(0, 4, kTrailerMagic) != 0) {
    error = "not a disk image: " + imagePath;
    return std::nullopt;
  }
  auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
  Trailer trailer;
  trailer.payloadLength = GetBigEndian(raw + kPayloadLengthOffset, 8);
  trailer.plistOffset = GetBigEndian(raw + kPlistOffsetOffset, 8);
  trailer.plistLength = GetBigEndian(raw + kPlistLengthOffset, 8);
  uint64_t body = size - kTrailerSize;
  // The order of the tests matters: once plistOffset <= body is known, body - plistOffset cannot
  // wrap, whereas adding offset and length could overflow. In a file of 10512 bytes the body is
  // 10000, so offset 9000 allows a length of 1000 but not 1001.
  if (trailer.payloadLength > body || trailer.plistOffset > body || trailer.plistLength > body - trailer.plistOffset) {
    error = "damaged disk image: " + imagePath;
    return std::nullopt;
  }
  return trailer;
}

bool CreateImage(const std::string& sourceFolder, const std::string& volumeName,
                 const platform::PlistValue& extraEntries, const std::string& imagePath, bool overwrite,
                 std::string& error) {
  struct stat status {};
  if (stat(sourceFolder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    error = "no such folder: " + sourceFolder;
    return false;
  }
  // lstat also finds a link whose target is gone, so such a name counts as an existing image.
  if (!overwrite && lstat(imagePath.c_str(), &status) == 0) {
    error = "image exists: " + imagePath;
    return false;
  }
  // The partial file lies next to the final name, so the rename stays on one file system and
  // replaces an old image in one step. A leftover from an interrupted run is removed first.
  std::string partial = imagePath + ".partial";
  unlink(partial.c_str());
  if (!WritePayload(sourceFolder, volumeName, partial, error)) {
    unlink(partial.c_str());
    return false;
  }
  platform::PlistValue list = platform::PlistValue::MakeDictionary();
  list.Set(kVolumeNameKey, platform::PlistValue::String(volumeName));
  for (const auto& [key, value] : extraEntries.dictionary()) list.Set(key, value);
  const std::optional<std::string> document = platform::WritePropertyList(list);
  if (!document) {
    error = "the property list nests too deep";
    unlink(partial.c_str());
    return false;
  }
  const std::string& xml = *document;

  Fd file(open(partial.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  struct stat written {};
  if (file.get() < 0 || fstat(file.get(), &written) != 0) {
    // The message is built before unlink, which could change errno.
    error = Errno("cannot reopen " + partial);
    unlink(partial.c_str());
    return false;
  }
  Trailer trailer;
  // Measured after the payload is closed and before anything is appended, so it is both the
  // payload's length and the property list's offset. With 1048576 payload bytes and 900 of XML,
  // offset is 1048576, length 900, and the finished file has 1048576 + 900 + 512 = 1049988 bytes.
  trailer.payloadLength = static_cast<uint64_t>(written.st_size);
  trailer.plistOffset = trailer.payloadLength;
  trailer.plistLength = xml.size();
  // The data is flushed to disk before the rename, so the final name is not given to an image
  // whose content is still unwritten.
  if (!WriteAll(file.get(), xml) || !WriteAll(file.get(), EncodeTrailer(trailer)) || fsync(file.get()) != 0 ||
      rename(partial.c_str(), imagePath.c_str()) != 0) {
    error = Errno("cannot write " + imagePath);
    unlink(partial.c_str());
    return false;
  }
  return true;
}

// ReadTrailer has already checked that offset and length lie within the file, which also bounds
// the memory ReadAt allocates. A list whose top level is not a dictionary is refused.
std::optional<platform::PlistValue> ReadImagePropertyList(const std::string& imagePath, std::string& error) {
  std::optional<Trailer> trailer = ReadTrailer(imagePath, error);
  if (!trailer) return std::nullopt;
  Fd file(open(imagePath.c_str(), O_RDONLY | O_CLOEXEC));
  std::string xml;
  if (file.get() < 0 || !ReadAt(file.get(), trailer->plistOffset, static_cast<size_t>(trailer->plistLength), xml)) {
    error = Errno("cannot read " + imagePath);
    return std::nullopt;
  }
  std::optional<platform::PlistValue> list = platform::ParsePropertyList(xml);
  if (!list || !list->IsDictionary()) {
    error = "damaged property list in " + imagePath;
    return std::nullopt;
  }
  return list;
}

// On failure, whatever was already unpacked stays in the destination, possibly still writable;
// cleaning up is left to the caller.
bool ExtractPayload(const std::string& imagePath, int destinationFd, const std::string& destination,
                    std::string& error) {
  std::optional<Trailer> trailer = ReadTrailer(imagePath, error);
  if (!trailer) return false;
  UnpackLimits limits;
  limits.maxBytes = trailer->payloadLength;
  // An entry takes at least one directory record in the payload.
  limits.maxEntries = trailer->payloadLength / kSmallestDirectoryRecord + 1;
  // The byte limit is the smaller of the payload length and the free space: 3 available blocks of
  // 4096 bytes allow 12288. If the query fails, the payload length alone applies.
  struct statvfs room {};
  if (fstatvfs(destinationFd, &room) == 0) {
    limits.maxBytes = std::min<uint64_t>(limits.maxBytes, static_cast<uint64_t>(room.f_bavail) * room.f_frsize);
  }
  uint64_t unpacked = 0;
  uint64_t entries = 0;
  // Opened before the working folder changes, because a relative imagePath would afterwards be
  // looked up inside the volume.
  Fd file(open(imagePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    error = Errno("cannot open " + imagePath);
    return false;
  }
  // Declared before the reader, and so destroyed after it: the reader keeps a pointer to this
  // object for its callbacks.
  BoundedSource source;
  source.fd = file.get();
  source.remaining = trailer->payloadLength;

  ArchiveReader reader(archive_read_new());
  struct ArchiveDiskDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
  };
  std::unique_ptr<archive, ArchiveDiskDeleter> disk(archive_write_disk_new());
  if (!reader || !disk) {
    error = "out of memory";
    return false;
  }
  archive_read_support_format_iso9660(reader.get());
  // Times are restored, but neither owner nor exact permissions are requested, so items belong to
  // the running user and their modes pass through the umask.
  archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                 ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  archive_write_disk_set_standard_lookup(disk.get());
  if (archive_read_open(reader.get(), &source, nullptr, ReadBounded, nullptr) != ARCHIVE_OK) {
    error = std::string("cannot read payload: ") + ArchiveError(reader.get());
    return false;
  }
  // Names stay relative to the volume, which becomes the working folder for the unpacking (the tool is single-
  // threaded); the secure-extraction flags refuse absolute names, ".." and writing through links.
  WorkingFolder inVolume(destinationFd);
  if (!inVolume.entered) {
    error = "cannot enter " + destination;
    return false;
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes get more negative with severity, so this lets warnings pass and stops on
    // failed or fatal results. The write calls below use the same threshold.
    if (r < ARCHIVE_WARN) {
      error = std::string("damaged payload: ") + ArchiveError(reader.get());
      return false;
    }
    const char* rawName = archive_entry_pathname(entry);
    if (rawName == nullptr) {
      error = "damaged payload: an entry without a name";
      return false;
    }
    std::string name = rawName;
    if (name.empty() || name == "." || name == "./") continue;
    // Only files, folders and links are unpacked: never a device node, a FIFO or a socket.
    const mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) continue;
    // What an image unpacks to is bounded by what it declares and by the room there is.
    if (++entries > limits.maxEntries) {
      error = "damaged payload: more entries than the image can hold";
      return false;
    }
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      // Declared sizes are added up before the entry is written, so an oversized one is refused
      // before it takes any room.
      unpacked += static_cast<uint64_t>(archive_entry_size(entry));
      if (unpacked > limits.maxBytes) {
        error = "damaged payload: it unpacks to more than the image declares or the volume can hold";
        return false;
      }
    }
    if (archive_write_header(disk.get(), entry) < ARCHIVE_WARN) {
      error = std::string("cannot unpack ") + name + ": " + ArchiveError(disk.get());
      return false;
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    uint64_t entryBytes = 0;
    // Folders, links and entries without a size count as 0, so a single byte of data for them is
    // an error.
    const uint64_t declared = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
                                  ? static_cast<uint64_t>(archive_entry_size(entry))
                                  : 0;
    while ((r = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      // Blocks carry their own offset and may leave gaps, so the furthest end reached is tracked,
      // not a sum: 4096 bytes at offset 65536 make it 69632.
      entryBytes = std::max<uint64_t>(entryBytes, static_cast<uint64_t>(offset) + size);
      if (entryBytes > declared) {
        error = "damaged payload: " + name + " holds more than it declares";
        return false;
      }
      if (archive_write_data_block(disk.get(), block, size, offset) < ARCHIVE_WARN) {
        error = std::string("cannot unpack ") + name + ": " + ArchiveError(disk.get());
        return false;
      }
    }
    if (r != ARCHIVE_EOF) {
      error = std::string("damaged payload: ") + ArchiveError(reader.get());
      return false;
    }
    if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN) {
      error = std::string("cannot unpack ") + name + ": " + ArchiveError(disk.get());
      return false;
    }
  }
  // Closing carries out work libarchive puts off, such as setting folder times, so it has to come
  // before the tree is made read-only.
  if (archive_write_close(disk.get()) != ARCHIVE_OK) {
    error = ArchiveError(disk.get());
    return false;
  }
  // Read-only, set-id bits dropped, through descriptors: a link is never followed.
  if (!MakeTreeReadOnly(destinationFd)) {
    error = Errno("cannot make " + destination + " read-only");
    return false;
  }
  return true;
}

}  // namespace diskimage
