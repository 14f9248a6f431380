// Putting a finished download in place inside its target folder: renaming the partial file to the final name, or
// decoding a single stream the server sent with content codings into it (download_engine/content_coding.h). Both work through the folder's descriptor with the rights of the
// user who can change the folder, and never replace a file already at the final name.
//
// A decoded file is written beside the target under a temporary name and renamed only when the whole stream
// decoded; the partial file goes only then, so a failure keeps what was downloaded.
//
// Thread rules: plain functions; run on the thread that finishes the download. Errors: the public error record,
// made from the platform file error number of the failing step.
#pragma once

#include <string>
#include <vector>

#include "download_engine/content_coding.h"
#include "download_engine/dle_records.h"
#include "download_engine/download_target_folder.h"

namespace dlePlacement {

// The suffix of the decoding's temporary file (beside the final name).
inline constexpr char kUnzipSuffix[] = ".mamdunzip";

// Something is at `to` already: `error` says so (-100, "Failed to <operation> the file as there is already another
// file with that name present") and the file is not put in place.
bool DestinationTaken(const DownloadTargetFolder& folder, const std::string& to, const char* operation,
                      ErrorStruct& error);
bool RenameInFolder(const DownloadTargetFolder& folder, const std::string& from, const std::string& to,
                    ErrorStruct& error);
bool DecodeInFolder(const DownloadTargetFolder& folder, const std::string& from, const std::string& to,
                    const std::vector<dleContentCoding::Coding>& codings, ErrorStruct& error);

}  // namespace dlePlacement
