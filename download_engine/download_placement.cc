/*
 * Puts a downloaded file under its final name, either by renaming it or by decoding its content
 * codings into a new file. Both routes first refuse a name that is already taken, and check again
 * when the rename itself reports EEXIST. Decoding writes to a temporary beside the destination and
 * renames it only once complete, so a failed decode leaves nothing under the final name.
 */
#include "download_engine/download_placement.h"

#include <cerrno>
#include <vector>

#include "download_engine/dle_error_handler.h"
#include "download_engine/dle_logger.h"
#include "download_engine/dle_utilities.h"
#include "platform/open_file.h"

namespace dlePlacement {
namespace {

constexpr char kUnzipFailed[] = "Failed in Unzipping the gzipped http response";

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
  // Another file can appear between the first check and the rename; if it is gone again by now,
  // the plain file error below is reported.
  if (failure == EEXIST && DestinationTaken(folder, to, "rename", error)) return false;
  const std::string destination = folder.pathOf(to);
  FileError(failure, destination, error);
  dleLogger::getCurrentLogger()->error("", "Failed to rename file %s to %s with error code %lu.",
                                       folder.pathOf(from).c_str(), destination.c_str(),
                                       static_cast<unsigned long>(error.extendedErrorCode));
  return false;
}

bool DecodeInFolder(const DownloadTargetFolder& folder, const std::string& from, const std::string& to,
                    const std::vector<dleContentCoding::Coding>& codings, ErrorStruct& error) {
  auto logger = dleLogger::getCurrentLogger;
  if (DestinationTaken(folder, to, "unzip", error)) return false;
  const std::string temporary = to + kUnzipSuffix;
  const std::string destination = folder.pathOf(to);
  int failure = 0;
  // Clears a leftover from an earlier attempt; the result is ignored, so having none does not stop
  // the decode.
  folder.removeFile(temporary, failure);
  platform::UniqueFd in = folder.openFile(from, true, failure);
  platform::UniqueFd out = in.valid() ? folder.createNewFile(temporary, dleUtilities::kDefaultFileMode, failure)
                                      : platform::UniqueFd();
  bool decoded = in.valid() && out.valid();
  if (decoded) {
    // Cleared so that a decode that fails without a system error does not report a stale errno.
    errno = 0;
    // The flush runs only after a full decode and before the rename, so a failed flush also counts
    // as a failed decode.
    decoded = dleContentCoding::DecodeFile(in.get(), out.get(), codings) && platform::FlushFile(out.get());
    if (!decoded) failure = errno;
  }
  in.reset();
  out.reset();
  if (!decoded) {
    logger()->error("", kUnzipFailed);
    // A separate variable keeps the cleanup from overwriting the failure code reported below.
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
  // The decoded file is already in place, so a source that cannot be deleted is only logged and
  // the call still succeeds.
  if (!folder.removeFile(from, failure)) logger()->warn("", "failed to delete the output file - %s", from.c_str());
  return true;
}

}  // namespace dlePlacement
