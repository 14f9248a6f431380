// Development builds only (INSTALLER_LOCAL_SERVICES; release builds compile none of this): shortened timings of
// the download engine for end-to-end runs, which start the installer as separate processes (the user's and the
// elevated copy, whose command line and environment are fixed). Every installer process reads them at start-up,
// before any download, from one file in the maker's common folder:
//
//   <system root>/var/lib/Morva/dev_download_timings.xml
//   <downloadTimings>
//     <singleStreamStall>2000</singleStreamStall>
//     <intermittentRetryLimit>2</intermittentRetryLimit>
//   </downloadTimings>
//
// Each element names a field of DleTimings, in the field's own unit: singleStreamStall (the stall that ends a
// single stream) and pumpSlice (one slice of an HTTP read; a head waits ten), in milliseconds;
// intermittentRetryLimit and backoffRetryLimit (counts); backoffFirst and backoffLater (seconds). A value may only
// shorten its field: one that is not a whole number between the field's least and its default is ignored, the
// others apply. Fields not named keep their values.
//
// The file is read only when it and every folder on its way belong to root and neither group nor others may write
// them, no link stands at its name, and it holds at most kDevTimingsMaxBytes; what is read is the file that was
// checked (one descriptor). Anything else is ignored with one WARN line; a missing file is silent.
//
// Thread rules: ApplyDevDownloadTimings on the main thread at start-up, before threads that download exist;
// ReadDevDownloadTimings is stateless.
#pragma once

#include <cstddef>
#include <string>

#include "download_engine/dle_timings.h"
#include "foundation/log_route.h"

namespace dev_timings {

// The file's name in the maker's common folder.
constexpr char kDevTimingsFileName[] = "dev_download_timings.xml";
constexpr size_t kDevTimingsMaxBytes = 4096;

enum class DevTimingsOutcome {
  kAbsent,   // no file at the path
  kIgnored,  // a file that is not trusted or not readable: nothing applied
  kApplied,  // the file's valid values are in `timings`
};

// Reads the file at `path` (absolute) over `timings`. `note` says why a file was ignored, or which values were.
DevTimingsOutcome ReadDevDownloadTimings(const std::string& path, DleTimings& timings, std::string& note);

// Reads the file at its place and, when it applies, puts the result in force through the engine's timing setter;
// one line to `logger` (may be null) for a file applied or ignored.
void ApplyDevDownloadTimings(quil::AbstractLogger* logger);

}  // namespace dev_timings
