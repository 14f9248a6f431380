#include "download_engine/download_placement.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <vector>

#include "download_engine/dle_error_handler.h"
#include "download_engine/dle_logger.h"
#include "download_engine/dle_utilities.h"

namespace dlePlacement {
namespace {

constexpr size_t kUnzipChunk = 1 << 20;
constexpr char kUnzipFailed[] = "Failed in Unzipping the gzipped http response";

bool WriteAll(int fd, const unsigned char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// Inflates a gzip file into another; false unless the whole stream (every member) decoded and was written.
bool GunzipFile(int in, int out) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return false;
  std::vector<unsigned char> input(kUnzipChunk);
  std::vector<unsigned char> output(kUnzipChunk);
  bool ended = false;
  bool failed = false;
  bool sawInput = false;
  for (;;) {
    const ssize_t got = read(in, input.data(), input.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failed = true;
      break;
    }
    if (got == 0) break;
    sawInput = true;
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(got);
    while (stream.avail_in > 0 && !failed) {
      if (ended) {
        // Another member follows.
        if (inflateReset(&stream) != Z_OK) failed = true;
        ended = false;
      }
      stream.next_out = output.data();
      stream.avail_out = static_cast<uInt>(output.size());
      const int result = inflate(&stream, Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) failed = true;
      const size_t produced = output.size() - stream.avail_out;
      if (!failed && produced > 0 && !WriteAll(out, output.data(), produced)) failed = true;
      if (result == Z_STREAM_END) ended = true;
      if (result == Z_BUF_ERROR && produced == 0) break;
    }
    if (failed) break;
  }
  inflateEnd(&stream);
  return !failed && sawInput && ended;
}

void FileError(int errnoValue, const std::string& path, ErrorStruct& error) {
  error = ErrorStruct();
  DLEErrorHandler::getErrorPktFromPlatformErrorCodes(DLEErrorHandler::fileErrorCode(errnoValue, path, 0), error,
                                                     path);
}

}  // namespace

bool DestinationTaken(const DownloadTargetFolder& folder, const std::string& to, const char* operation,
                      ErrorStruct& error) {
  if (!folder.exists(to)) return false;
  error = ErrorStruct();
  error.errorType = ERROR_RENAME_FAILED;
  error.errorMessage =
      std::string("Failed to ") + operation + " the file as there is already another file with that name present";
  return true;
}

bool RenameInFolder(const DownloadTargetFolder& folder, const std::string& from, const std::string& to,
                    ErrorStruct& error) {
  if (DestinationTaken(folder, to, "rename", error)) return false;
  if (from == to) return true;
  int failure = 0;
  if (folder.renameFile(from, to, failure)) return true;
  if (failure == EEXIST && DestinationTaken(folder, to, "rename", error)) return false;
  const std::string destination = folder.pathOf(to);
  FileError(failure, destination, error);
  dleLogger::getCurrentLogger()->error("", "Failed to rename file %s to %s with error code %lu.",
                                       folder.pathOf(from).c_str(), destination.c_str(),
                                       static_cast<unsigned long>(error.extendedErrorCode));
  return false;
}

bool GunzipInFolder(const DownloadTargetFolder& folder, const std::string& from, const std::string& to,
                    ErrorStruct& error) {
  auto logger = dleLogger::getCurrentLogger;
  if (DestinationTaken(folder, to, "unzip", error)) return false;
  const std::string temporary = to + kUnzipSuffix;
  const std::string destination = folder.pathOf(to);
  int failure = 0;
  folder.removeFile(temporary, failure);
  platform::UniqueFd in = folder.openFile(from, true, failure);
  platform::UniqueFd out = in.valid() ? folder.createNewFile(temporary, dleUtilities::kDefaultFileMode, failure)
                                      : platform::UniqueFd();
  bool decoded = in.valid() && out.valid();
  if (decoded) {
    decoded = GunzipFile(in.get(), out.get()) && fsync(out.get()) == 0;
    if (!decoded) failure = errno;
  }
  in.reset();
  out.reset();
  if (!decoded) {
    logger()->error("", kUnzipFailed);
    int ignored = 0;
    folder.removeFile(temporary, ignored);
    FileError(failure, destination, error);
    error.errorMessage = kUnzipFailed;
    return false;
  }
  if (!folder.renameFile(temporary, to, failure)) {
    int ignored = 0;
    folder.removeFile(temporary, ignored);
    if (failure == EEXIST && DestinationTaken(folder, to, "unzip", error)) return false;
    FileError(failure, destination, error);
    return false;
  }
  logger()->info("successfully unzipped the gzip response");
  if (!folder.removeFile(from, failure)) logger()->warn("", "failed to delete the output file - %s", from.c_str());
  return true;
}

}  // namespace dlePlacement
