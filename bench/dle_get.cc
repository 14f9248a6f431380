// Downloads one URL with the download engine's flat API at its defaults, for the download benchmark and for other
// tools that want to drive the engine from a command line:
//
//   dle_get [-n N] [-s SEGMENT] [--adaptive] -o OUT URL
//
// -n sets the thread count (above 15 the engine's wider range for the new adaptive algorithm is used); -s the
// segment size in bytes (the engine's default, 2 MiB, unless given; the packages' signature files cut 64 KiB
// segments); the adaptive thread count is off unless asked. The progress is polled every 10 ms. Exit 0 only when
// the file is complete. Run again with the same OUT after a kill, it resumes from the state file beside OUT.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "download_engine/dle_entry_points.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: dle_get [-n N] [-s SEGMENT] [--adaptive] -o OUT URL\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long threads = 0;
  long long segment = 0;
  bool adaptive = false;
  std::string out;
  std::string url;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      threads = std::atol(argv[++i]);
      if (threads <= 0) return Usage();
    } else if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
      segment = std::atoll(argv[++i]);
      if (segment <= 0) return Usage();
    } else if (std::strcmp(argv[i], "--adaptive") == 0) {
      adaptive = true;
    } else if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      out = argv[++i];
    } else if (url.empty() && argv[i][0] != '-') {
      url = argv[i];
    } else {
      return Usage();
    }
  }
  if (out.empty() || url.empty()) return Usage();
  const size_t slash = out.rfind('/');
  DLEInputStruct request;
  request.serverFullPath = url;
  request.targetFolder = slash == std::string::npos ? "." : (slash == 0 ? "/" : out.substr(0, slash));
  request.targetFileName = slash == std::string::npos ? out : out.substr(slash + 1);
  request.adaptiveThreadCount = adaptive;

  DLELibraryStruct* ref = nullptr;
  DLEFileDownloadHandle* handle = nullptr;
  if (createDLELibRef(&ref) != 0 || createFileDownloader(ref, &handle) != 0) return 1;
  int result = handle->initFileDownloader(request);
  if (result == 0) {
    DLEPrefStruct preferences;
    preferences.threadCount = static_cast<uint64_t>(threads);
    preferences.newAdaptiveAlgorithm = threads > 15;
    if (segment > 0) preferences.segmentSize = static_cast<uint64_t>(segment);
    result = handle->setPreference(preferences);
  }
  if (result == 0) result = handle->startDownload();
  int exitCode = 1;
  if (result == 0) {
    DLEProgressStruct progress;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      handle->getDownloadProgress(progress);
      const int32_t state = progress.downloadState;
      if (state == DLEDownloadState::kCompleted) {
        exitCode = 0;
        break;
      }
      if (state == DLEDownloadState::kPaused || state == DLEDownloadState::kPlacingFailed ||
          state == DLEDownloadState::kFailed || state == DLEDownloadState::kIdle) {
        break;
      }
    }
  }
  if (exitCode != 0) {
    ErrorStruct error;
    handle->getLastError(error);
    std::fprintf(stderr, "dle_get: failed (%d): %s %lld %s\n", result, ErrorTypeName(error.errorType),
                 static_cast<long long>(error.extendedErrorCode), error.errorMessage.c_str());
  }
  closeFileDownloader(&handle);
  closeDLELibRef(&ref);
  return exitCode;
}
