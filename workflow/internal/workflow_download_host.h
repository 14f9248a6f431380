// What the installer's package client (AssetDownloader) reads of the workflow and tells it: the application's
// logger and proxy credentials, the desktop application's version, the temporary extraction folder, the package
// service, and the two calls that record an install error. One per download, on the workflow thread.
#pragma once

#include <string>

#include "app/launch_config.h"
#include "package_manager/asset_downloader_host.h"
#include "workflow/install_errors.h"
#include "workflow/workflow_context.h"

namespace workflow_internal {

class WorkflowDownloadHost : public morva::PackageDownloadManager::AssetDownloaderHost {
 public:
  WorkflowDownloadHost(WorkflowContext& context, InstallErrorSink& errors) : context_(context), errors_(errors) {}

  quil::AbstractLogger* getLogger() override { return context_.applicationContext().getLogger(); }
  std::string getProxyUserName() override { return context_.applicationContext().getProxyUserName(); }
  std::string getProxyPassword() override { return context_.applicationContext().getProxyPassword(); }
  std::string getDesktopApplicationVersion() override {
    return context_.text(WorkflowContext::Text::kDesktopAppVersion);
  }
  std::string getTempExtractionPath() override { return context_.getTempExtractionPath(); }
  std::string getPackageServiceUrl() override {
    return context_.applicationContext().getLaunchConfig().getPackageServiceUrl();
  }
  bool isSilentRun() override { return context_.flag(WorkflowContext::Flag::kSilent); }
  void handleInstallError(int code, bool resumable) override {
    errors_.handleInstallError(static_cast<uint32_t>(code), resumable);
  }
  void setErrorDetail(const std::string& detail) override { errors_.setErrorDetail(detail); }

 private:
  WorkflowContext& context_;
  InstallErrorSink& errors_;
};

}  // namespace workflow_internal
