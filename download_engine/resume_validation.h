// The resume state file's header block for one run of a download, and the check whether a stored block still
// describes the remote file, so that a resumed partial file is never a mix of two versions.
//
// The validators are the entity tag and, beside it, the server's Last-Modified; a stored block that recorded
// neither cannot tell a changed file from the same one, so its download starts afresh. A block written before
// Last-Modified was kept has no such entry and is judged by its entity tag alone.
//
// Thread rules: plain functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "download_engine/mamd_file_manager.h"

struct ResumeRunFacts {
  uint64_t remoteSize = 0;
  uint64_t segmentSize = 0;
  uint64_t partStart = 0;
  uint64_t partLength = 0;
  std::string etag;          // the remote file's "ETag" ("" when it gave none)
  std::string lastModified;  // its "Last-Modified"
  std::string serverPath;    // the download URL
};

MAMDFileManager::HeaderMap MakeStateHeaders(const ResumeRunFacts& run);
// True when the stored block names this run's file; false (the reason logged) when the download starts afresh.
bool StateHeadersMatch(const MAMDFileManager::HeaderMap& stored, const ResumeRunFacts& run);
