/*
 * Keeps the resume state of a partial download as text at fixed positions, so one count can be
 * replaced in place. The path forms open the folder and hand over to the In forms, which open the
 * file and set initialised; reads and writes return false without that flag. A new file needs
 * createAndInit, then the magic line and the headers; a resume goes through loadForResume, after
 * which the counts can be read. Failed reads and writes are copied to lastError, while refused
 * content returns false and leaves it alone.
 */
#include "download_engine/mamd_file_manager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "download_engine/dle_logger.h"
#include "download_engine/dle_utilities.h"
#include "download_engine/internal/plain_file.h"

namespace {

// The text is 18 characters without its terminator and must match kMagicLength, from which all
// slot and header offsets are computed.
constexpr char kMagic[] = "Morva_Download_001";
constexpr char kHeadersOpen[] = "<headers>";
constexpr char kHeadersClose[] = "</headers>";
constexpr char kEntryStart[] = "@START@";
constexpr char kEntryEnd[] = "@END@";
constexpr char kSeparator[] = "{|}";
// One format serves writing and reading and must fill exactly kSlotLength: 20 columns, enough for
// the largest 64-bit number, plus the newline.
constexpr char kSlotFormat[] = "%20lu\n";
constexpr char kDeleteFailed[] = "Failed to delete the file meta file.";

// The headers whose values are numbers.
constexpr const char* kNumericHeaders[] = {kMamdFileSizeKey, kMamdSegmentSizeKey, kMamdStartAddressKey,
                                           kMamdBytesToDownloadKey};

// "@END" alone too: followed by the entry's own end it reads as "@END@" one entry early.
constexpr char kEntryEndStart[] = "@END";

bool HoldsMarker(const std::string& text) {
  for (const char* marker : {kSeparator, kEntryStart, kEntryEnd, kEntryEndStart, kHeadersOpen, kHeadersClose}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  // A NUL would cut the block short, because the reader takes the text up to the first one.
  return text.find('\0') != std::string::npos;
}

bool AllDigits(const std::string& text) {
  uint64_t ignored = 0;
  return !text.empty() && dleUtilities::getInt64FromString(text.data(), text.size(), ignored);
}

// The header map that a headers block as the file holds it reads back as: up to its first NUL, parsed, its numeric
// headers all digits. False when it does not read.
bool ReadBlock(const std::string& fileText, MAMDFileManager::HeaderMap& headers) {
  std::string text;
  dleUtilities::utilGetNativeStringFromString(fileText.substr(0, fileText.find('\0')), text);
  MAMDFileManager::HeaderMap parsed;
  if (!MAMDFileManager::populateHeadersDictFromHeadersXml(text, parsed)) return false;
  for (const char* key : kNumericHeaders) {
    auto it = parsed.find(key);
    // A numeric header that is absent passes; one that is present must be a number.
    if (it != parsed.end() && !AllDigits(it->second)) {
      dleLogger::getCurrentLogger()->warn("", "header %s is not a number.", key);
      return false;
    }
  }
  // The caller's map changes only here, after all checks, so a failed read leaves it as it was.
  headers.swap(parsed);
  return true;
}

}  // namespace

MAMDFileManager::~MAMDFileManager() { file.closeFile(); }

void MAMDFileManager::copyFileError() { lastError = file.getLastError(); }

// For failures of folder operations, which report an errno; failures of the open file go through
// copyFileError.
void MAMDFileManager::setFileError(int errnoValue, const char* message) {
  lastError.errorType = DLEFileUtil::kFileSystemErrorType;
  lastError.extendedErrorCode = dleInternal::FileErrorCode(errnoValue);
  lastError.errorMessage = message;
}

// Splits at the last slash: "/a/b/N.mamd" gives the folder "/a/b/" and the name "N.mamd", and a
// bare name gives an empty parent. The folder and name members are replaced only once the folder
// has opened.
bool MAMDFileManager::placeAt(const std::string& newPath) {
  const size_t slash = newPath.find_last_of('/');
  auto opened = std::make_shared<DownloadTargetFolder>();
  bool created = false;
  int error = 0;
  const std::string parent = slash == std::string::npos ? std::string() : newPath.substr(0, slash + 1);
  if (!opened->open(parent, false, created, error)) {
    path = newPath;
    setFileError(error);
    return false;
  }
  folder = std::move(opened);
  name = slash == std::string::npos ? newPath : newPath.substr(slash + 1);
  path = newPath;
  return true;
}

bool MAMDFileManager::init(const std::string& newPath) {
  if (initialised) return true;
  return placeAt(newPath) && initIn(folder, name);
}

bool MAMDFileManager::initIn(std::shared_ptr<const DownloadTargetFolder> in, const std::string& fileName) {
  // An open manager keeps its present file even if another name is given; call closeFile first to
  // switch.
  if (initialised) return true;
  folder = std::move(in);
  name = fileName;
  path = folder ? folder->pathOf(name) : name;
  // Stays EINVAL when there is no folder, so that case is reported as an invalid argument.
  int error = EINVAL;
  platform::UniqueFd opened = folder ? folder->openFile(name, false, error) : platform::UniqueFd();
  if (!opened.valid()) {
    setFileError(error);
    dleLogger::getCurrentLogger()->error("", "Failed to initialize the mamd file");
    return false;
  }
  file.adopt(std::move(opened), path);
  initialised = true;
  return true;
}

bool MAMDFileManager::createAndInit(const std::string& newPath) {
  file.closeFile();
  initialised = false;
  return placeAt(newPath) && createAndInitIn(folder, name);
}

// Removing the old file first keeps counts and headers of an earlier download from being read
// back. The new file is empty, so the magic line must be written before validateMAMDFile can
// succeed. If either step fails, the manager stays uninitialised.
bool MAMDFileManager::createAndInitIn(std::shared_ptr<const DownloadTargetFolder> in, const std::string& fileName) {
  file.closeFile();
  initialised = false;
  folder = std::move(in);
  name = fileName;
  path = folder ? folder->pathOf(name) : name;
  int error = EINVAL;
  if (!folder || !folder->removeFile(name, error)) {
    setFileError(error);
    return false;
  }
  platform::UniqueFd made = folder->createEmptyFile(name, dleUtilities::kPrivateFileMode, error);
  if (!made.valid()) {
    setFileError(error);
    return false;
  }
  file.adopt(std::move(made), path);
  initialised = true;
  return true;
}

bool MAMDFileManager::loadForResume(const std::string& newPath, HeaderMap& headers) {
  // Without this reset, initIn would return early and the checks would run on the file opened
  // before.
  file.closeFile();
  initialised = false;
  if (!placeAt(newPath)) return false;
  return loadForResumeIn(folder, name, headers);
}

bool MAMDFileManager::loadForResumeIn(std::shared_ptr<const DownloadTargetFolder> in, const std::string& fileName,
                                      HeaderMap& headers) {
  if (initIn(std::move(in), fileName) && validateMAMDFile() && readHeaders(headers)) return true;
  dleLogger::getCurrentLogger()->info("the mamd file %s cannot be used; the download starts afresh", path.c_str());
  // deleteMAMDFile may overwrite lastError with its own failure, so the reason for rejecting the
  // file is saved and put back.
  ErrorStruct reason = lastError;
  deleteMAMDFile();
  lastError = reason;
  return false;
}

bool MAMDFileManager::validateMAMDFile() {
  if (!initialised) {
    dleLogger::getCurrentLogger()->warn("", "MAMDFileManager: unintialized. Invalid params");
    return false;
  }
  unsigned char bytes[kMagicLength] = {};
  if (!file.readFile(0, bytes, kMagicLength)) {
    copyFileError();
    return false;
  }
  // Compares the 18 characters without the newline after them, since segment 0's slot overwrites
  // that byte.
  return std::memcmp(bytes, kMagic, kMagicLength) == 0;
}

bool MAMDFileManager::writeMAMDMetaInfoString() {
  if (!initialised) {
    dleLogger::getCurrentLogger()->warn("", "writeMAMDMetaInfoString: unintialized. Invalid params");
    return false;
  }
  // The newline lands on byte 18, the first byte of segment 0's slot, and is replaced when that
  // segment's first count is written.
  const std::string line = std::string(kMagic) + "\n";
  if (file.writeFile(0, reinterpret_cast<const unsigned char*>(line.data()), line.size())) return true;
  copyFileError();
  return false;
}

bool MAMDFileManager::updateMAMDSegmentData(uint64_t segmentIndex, uint64_t bytesDone) {
  if (!initialised) {
    dleLogger::getCurrentLogger()->info("MAMDFileManager: unintialized. Invalid params");
    return false;
  }
  char slot[kSlotLength + 1] = {};
  // Fixed width lets a count grow without moving its neighbours. For segment 2 with 1048576 bytes,
  // the offset is 18 + 21 × 2 = 60 and the line is 13 blanks, 7 digits and a newline. The extra
  // buffer byte takes the terminator, which is not written to the file.
  snprintf(slot, sizeof slot, kSlotFormat, static_cast<unsigned long>(bytesDone));
  if (file.writeFile(slotOffset(segmentIndex), reinterpret_cast<const unsigned char*>(slot), kSlotLength)) {
    return true;
  }
  copyFileError();
  return false;
}

bool MAMDFileManager::getBytesDownloadedForSegment(uint64_t segmentIndex, uint64_t& bytesDone, uint64_t maxBytes) {
  if (!initialised) {
    dleLogger::getCurrentLogger()->warn("", "mamd file manager is not initialized. Hence invalid parameters");
    return false;
  }
  char slot[kSlotLength + 1] = {};
  if (!file.readFile(slotOffset(segmentIndex), reinterpret_cast<unsigned char*>(slot), kSlotLength)) {
    copyFileError();
    return false;
  }
  // sscanf alone would be too lenient: it accepts a minus sign and wraps the number to a huge one,
  // and it would read "12ab" as 12.
  for (size_t i = 0; i < kSlotLength; ++i) {
    const char c = slot[i];
    if (c != ' ' && c != '\n' && c != '\0' && (c < '0' || c > '9')) return false;
  }
  if (slot[0] == '\0') {
    bytesDone = 0;
    return true;
  }
  unsigned long value = 0;
  // Segment 0 before its first count holds the magic line's newline and then NULs, so no number is
  // found and bytesDone keeps the caller's value.
  if (sscanf(slot, kSlotFormat, &value) == 1) {
    // With maxBytes 65536, a stored 65536 is a full segment and is accepted, while 65537 is
    // refused and bytesDone stays unchanged.
    if (value > maxBytes) return false;
    bytesDone = value;
  }
  return true;
}

void MAMDFileManager::constructHeadersString(const HeaderMap& headers, std::string& out) {
  out = kHeadersOpen;
  // The map iterates in key order, so equal tables give equal text. ETAG = abc and FILE_SIZE = 100
  // become "@START@ETAG{|}abc@END@@START@FILE_SIZE{|}100@END@" between the opening and closing
  // tags.
  for (const auto& [key, value] : headers) out += kEntryStart + key + kSeparator + value + kEntryEnd;
  out += kHeadersClose;
}

bool MAMDFileManager::writeHeaders(const HeaderMap& headers, uint64_t fullSegmentCount) {
  if (!initialised) {
    dleLogger::getCurrentLogger()->warn("", "writeMAMDMetaInfoString: unintialized.");
    return false;
  }
  for (const auto& [key, value] : headers) {
    if (HoldsMarker(key) || HoldsMarker(value)) {
      dleLogger::getCurrentLogger()->warn("", "header %s cannot be stored in the mamd file", key.c_str());
      return false;
    }
  }
  std::string block;
  constructHeadersString(headers, block);
  std::string text;
  dleUtilities::utilGetStringFromNativeString(block, text);
  // The markers are found wherever they stand, also across the text around a key or a value ("END@" after the
  // entry's "@START@" ends the entry before it began): only a block that reads back as this table is written.
  HeaderMap readBack;
  if (!ReadBlock(text, readBack) || readBack != headers) {
    dleLogger::getCurrentLogger()->warn("", "headers cannot be stored in the mamd file: they would not read back");
    return false;
  }
  // The block starts after one slot more than the full segments, which leaves room for a shorter
  // last segment: with 10 full segments, slot 10 covers bytes 228 to 248 and the block starts at
  // 249. Use the same count for the life of a file, because readHeaders takes the first block it
  // meets.
  if (file.writeFile(headersOffset(fullSegmentCount), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size())) {
    return true;
  }
  copyFileError();
  return false;
}

bool MAMDFileManager::readHeaders(HeaderMap& headers) {
  if (!initialised) {
    dleLogger::getCurrentLogger()->warn("", "mamd file manager is not initialized. Hence invalid parameters");
    return false;
  }
  std::vector<unsigned char> bytes;
  uint64_t size = 0;
  if (!file.readCompleteFile(bytes, size, 0, kMaxStateFileBytes)) {
    copyFileError();
    return false;
  }
  const char* data = reinterpret_cast<const char*>(bytes.data());
  // Neither the magic line nor a valid slot contains "<", so the first one marks the block and no
  // segment count is needed. If there is none, the block stays empty and ReadBlock refuses it.
  const void* open = std::memchr(data, '<', size);
  std::string block;
  if (open != nullptr) block = std::string(static_cast<const char*>(open));  // up to the first NUL
  return ReadBlock(block, headers);
}

bool MAMDFileManager::populateHeadersDictFromHeadersXml(const std::string& text, HeaderMap& headers) {
  const size_t open = text.find(kHeadersOpen);
  const size_t close = text.find(kHeadersClose);
  if (open == std::string::npos || close == std::string::npos || open > close) {
    dleLogger::getCurrentLogger()->warn("", "header xml is malformed.");
    return false;
  }
  const size_t begin = open + std::strlen(kHeadersOpen);
  std::string rest = begin <= close ? text.substr(begin, close - begin) : std::string();
  // One pair reused for every entry: an entry that does not split stores the previous pair again.
  std::string key;
  std::string value;
  for (;;) {
    const size_t start = rest.find(kEntryStart);
    const size_t end = rest.find(kEntryEnd);
    // Running out of entries is success, so an empty block gives an empty map. A stray "@END@"
    // before the next "@START@" also stops here without an error, which is why writeHeaders
    // compares what it reads back.
    if (start == std::string::npos || end == std::string::npos || start > end) return true;
    const size_t entryBegin = start + std::strlen(kEntryStart);
    const std::string entry = entryBegin <= end ? rest.substr(entryBegin, end - entryBegin) : std::string();
    getKeyValuePairFromString(entry, key, value);
    // A repeated key keeps its last value. If the very first entry does not split, an empty key
    // with an empty value is stored.
    headers[key] = value;
    rest = rest.substr(end + std::strlen(kEntryEnd));
  }
}

// Splits at the first separator, so "k{|}a{|}b" gives the key "k" and the value "a{|}b". An entry
// without a separator leaves both outputs untouched.
void MAMDFileManager::getKeyValuePairFromString(const std::string& entry, std::string& key, std::string& value) {
  if (entry.size() < 3) return;
  const size_t at = entry.find(kSeparator);
  if (at == std::string::npos) return;
  key = entry.substr(0, at);
  value = entry.substr(at + std::strlen(kSeparator));
}

// Recreates the file in the folder and under the name used last, and fails if no folder was ever
// set. The result is empty, so the magic line and headers must be written again.
bool MAMDFileManager::resetMAMDFile() {
  file.closeFile();
  initialised = false;
  if (!folder) return false;
  return createAndInitIn(folder, name);
}

bool MAMDFileManager::deleteMAMDFile() {
  file.closeFile();
  initialised = false;
  // With no folder or name there is nothing to delete, which counts as success. Both members
  // survive a deletion, so resetMAMDFile can still make the file anew.
  if (!folder || name.empty()) return true;
  int error = 0;
  if (folder->removeFile(name, error)) return true;
  setFileError(error, kDeleteFailed);
  return false;
}

void MAMDFileManager::closeFile() {
  file.closeFile();
  initialised = false;
}

// A false result here leaves lastError unchanged.
bool MAMDFileManager::syncData() { return initialised && file.syncData(); }
