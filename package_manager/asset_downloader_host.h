// What the installer's package client reads of the application and tells the install workflow: the application's
// logger, the stored proxy credentials, the desktop application's version, the temporary extraction folder, the
// package-service URL of the launch configuration, whether the run is silent, and the two calls that record an
// install error.
//
// Thread rules: called on the thread that runs the AssetDownloader (the workflow thread). Ownership: the host
// outlives the downloader; the logger stays the host's.
#pragma once

#include <string>

#include "foundation/log_route.h"

namespace morva::PackageDownloadManager {

class AssetDownloaderHost {
 public:
  virtual ~AssetDownloaderHost() = default;
  virtual quil::AbstractLogger* getLogger() = 0;
  // An empty user name: no stored proxy credentials.
  virtual std::string getProxyUserName() = 0;
  virtual std::string getProxyPassword() = 0;
  // The version the workflow recorded for the desktop application; empty until set.
  virtual std::string getDesktopApplicationVersion() = 0;
  // Made on first use.
  virtual std::string getTempExtractionPath() = 0;
  virtual std::string getPackageServiceUrl() = 0;
  // A silent run (no pages): its standard output is the run's console, which shows the download's progress.
  virtual bool isSilentRun() = 0;
  virtual void handleInstallError(int code, bool resumable) = 0;
  virtual void setErrorDetail(const std::string& detail) = 0;
};

}  // namespace morva::PackageDownloadManager
