// ProductInstallerLibrary: the product installer library that installs the desktop application. Obtaining it (the
// installer's own copy, the machine's copy when it is not older, else a download into root's cache or a folder of
// the run's), checking its signature and loading it; the install thread that runs its workflow; and its progress
// reports, answered from the record's install control (wait, resume, cancel, retry with the proxy texts).
//
//   ProductInstallerLibrary library(context, workflow, applicationsList, timings, &OnProgress);
//   if (library.downloadAndLoad()) library.startInstallThread();
//
// The library calls a plain function (WorkflowManager::onHARNProgress), which reaches the instance through the
// registered context.
//
// Thread rules: downloadAndLoad and startInstallThread on the workflow thread; onProgressRecord on the library's
// threads; the proxy texts it hands the library are guarded, the last percent shown is atomic. Ownership: owned by
// WorkflowManager; close() joins the install thread, the destructor then unloads the library. The context, the
// workflow and the applications list outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "app/mlm_application.h"
#include "foundation/native_library.h"
#include "workflow/guarded_thread.h"
#include "workflow/harn_records.h"
#include "workflow/install_errors.h"
#include "workflow/internal/workflow_log.h"
#include "workflow/workflow_context.h"
#include "workflow/workflow_record.h"
#include "workflow/workflow_timings.h"

// What the library reaches of the workflow besides its errors: the records, their send to the other process and
// the last code reported.
class HarnWorkflowHost : public InstallErrorSink {
 public:
  virtual WorkflowRecord& sharedState() = 0;
  virtual WorkflowWindowRecord& windowState() = 0;
  virtual void syncWorkflowStateToPeer() = 0;
  virtual uint32_t lastReportedErrorCode() const = 0;
};

class ProductInstallerLibrary {
 public:
  // `progressCallback` is what the library calls with its reports; it finds this object and calls
  // onProgressRecord.
  ProductInstallerLibrary(WorkflowContext& context, HarnWorkflowHost& workflow, const MlmApplication& applicationsList,
                          const WorkflowTimings& timings, HarnProgressCallback progressCallback);
  ~ProductInstallerLibrary();
  ProductInstallerLibrary(const ProductInstallerLibrary&) = delete;
  ProductInstallerLibrary& operator=(const ProductInstallerLibrary&) = delete;

  // Obtains, checks and loads the library; false after the error was reported.
  bool downloadAndLoad();
  // Removes root's cache of the library's package (in the elevated process).
  void removePackageCache();
  // Starts the install thread; false (error reported) when it could not be made.
  bool startInstallThread();
  // The install thread's procedure: the library's workflow, its result into the record and the events.
  void runInstall();
  // The library's report and the answer to it.
  int32_t onProgressRecord(HarnProgressRecord& record);
  // Joins the install thread; no later start.
  void close();

 private:
  // The texts the library's input points at, kept for the call.
  struct InstallCall {
    std::string packageData;
    std::string proxyUserName;
    std::string proxyPassword;
    std::string sourcePath;
    HarnWorkflowInput input;
  };
  InstallCall buildInstallCall() const;
  // The library's result; kGenericError (the detail set) when it has no entry point.
  int callLibrary(const InstallCall& call);
  // The run's code of the result: a silent run cancelled at its first error keeps that error's.
  uint32_t resultCode(int result) const;
  // The record's state and code, the events and (for a failure) the alert.
  void finishInstall(int result, uint32_t code);
  // The library's install status text into the event-tracking back end's install result.
  void readInstallStatus();

  WorkflowContext& context_;
  HarnWorkflowHost& workflow_;
  const MlmApplication& applicationsList_;
  const WorkflowTimings& timings_;
  const HarnProgressCallback progressCallback_;
  const workflow_internal::WorkflowLog log_;
  QUILUtils::NativeLibrary library_;
  std::atomic<int> lastPercent_{0};  // the last percent of the library's progress shown
  std::mutex proxyLock_;
  std::string proxyUserName_;  // guarded by proxyLock_; the texts a 212 retry hands the library
  std::string proxyPassword_;  // guarded by proxyLock_
  GuardedThread installThread_;
};
