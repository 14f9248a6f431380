// The install workflow's client of the package download manager, for the two downloads on the installer's main
// road: the applications list ("applications.xml") from the package service, and the package of the product
// installer library. Each operation runs one package workflow to its end (status 2, 4, 8 or 32; the handle
// signals every change), and turns a failure into an install error of the workflow (through the host).
//
//   AssetDownloader downloader(host);
//   std::string path;
//   if (downloader.downloadApplicationsXml(path)) { ... read path ... }
//
// Progress ("Progress of PDM is <percent>") goes to standard output in a silent run, whose console it is, and to
// the log otherwise: an interactive run's terminal is not the installer's display, the pages are.
//
// Thread rules: the operations block the calling (workflow) thread; onProgress runs on the manager thread and only
// writes the progress line or keeps a pointer (it reads nothing of the host: what it needs is taken at
// construction). Ownership: the host is not owned; one downloader per use.
#pragma once

#include <chrono>
#include <string>

#include "package_manager/asset_download_handle.h"
#include "package_manager/asset_download_manager.h"
#include "package_manager/asset_downloader_host.h"
#include "package_manager/pdm_records.h"

namespace morva::PackageDownloadManager {

struct AssetDownloaderTimings {
  std::chrono::milliseconds poll{100};  // bounds a wait for the workflow's end that no signal ends
  PdmTimings manager;
};

class AssetDownloader : public IPdmIntercept {
 public:
  explicit AssetDownloader(AssetDownloaderHost& host, const AssetDownloaderTimings& timings = AssetDownloaderTimings())
      : host_(host), timings_(timings), progressLog_(host.getLogger()), progressOnConsole_(host.isSilentRun()) {}

  int onProgress(const PDMInterceptType& type, const void* data, unsigned int size) override;

  // The package-service URL with the query the service expects (name, platform, and osVersion or version).
  std::string resolvePackageServiceURL();
  // Downloads the applications list into the temporary extraction folder; `path` receives its path.
  bool downloadApplicationsXml(std::string& path);
  // Downloads the package whose manifest is at `url` and runs its actions into `folder`.
  bool downloadHARNPackage(const std::string& url, const std::string& folder);
  // The same with the package's files kept in `folder` itself, a folder that outlives the run (root's cache): the
  // next call resumes a download that a killed run left there and fetches a complete archive not again; the
  // manifest and the segment signature file are fetched afresh each time.
  bool downloadHARNPackageInto(const std::string& url, const std::string& folder);

  // The install error code for a package error type (0 for none).
  static int InstallErrorCode(int32_t pdmErrorType);

 private:
  PDMInputStruct makeInput(int32_t kind);
  void waitForEnd(AssetDownloadHandle& handle, PDMProgressStruct& progress, PDMErrorStruct& error);
  // True for a completed workflow without error; otherwise hands the install error to the host.
  bool reportResult(const PDMProgressStruct& progress, const PDMErrorStruct& error);
  void handOverLogger();
  // Runs one workflow of the library's package to its end, with its failures logged and reported.
  bool runHARNWorkflow(const PDMInputStruct& input);

  AssetDownloaderHost& host_;
  AssetDownloaderTimings timings_;
  const PDMErrorStruct* lastError_ = nullptr;
  quil::AbstractLogger* const progressLog_;
  const bool progressOnConsole_;
};

}  // namespace morva::PackageDownloadManager
