// ProductInstallProgress: the product install at the end of the workflow. The thread that runs the applet host's
// workflow, and the progress the applet host reports meanwhile: the page's product bar (7 to 99, never backwards),
// the way out of INSTALLING_PRODUCT once the product is installed or the panel cancelled it, the alert of each
// product installer error code, and the products another installer's cancel left done.
//
//   ProductInstallProgress progress(context, workflow, errors);
//   progress.startInstallThread();                 // in INSTALLING_PRODUCT
//   progress.onProgressRecord(record);             // the applet host's threads
//
// The applet host calls a plain function (WorkflowManager::updateProductProgressCallbackProc, which always
// answers 0); it reaches the instance through the registered context.
//
// Thread rules: onProgressRecord on the applet host's threads, the rest from any thread; the products done are
// guarded, the last progress and the started flag are atomic. Ownership: owned by WorkflowManager; close() joins
// the install thread. The context, the workflow and the sink outlive it.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "workflow/guarded_thread.h"
#include "workflow/install_errors.h"
#include "workflow/internal/workflow_log.h"
#include "workflow/product_progress_record.h"
#include "workflow/workflow_context.h"
#include "workflow/workflow_record.h"

// What the product install reaches of the workflow besides its errors: the record, the install location, the
// product commands to the applet host and the page's alerts.
class ProductInstallWorkflow {
 public:
  virtual ~ProductInstallWorkflow() = default;
  virtual WorkflowRecord& sharedState() = 0;
  virtual std::string getInstallLocation() const = 0;
  // Passes "cancel" or "retry" (with the install location when asked for) to the applet host.
  virtual void sendProductCommand(const std::string& command, bool withInstallLocation) = 0;
  // An alert built from the page's keys; the machine waits for the user.
  virtual void showError(const std::string& errorType, unsigned buttonKind, const std::string& errorCode,
                         const std::string& errorParam, const std::string& errorTitle, const std::string& moreInfoLink,
                         bool appendParamsAtEnd) = 0;
  // The alert that asks for another install location.
  virtual void showInstallLocationError(const std::string& title, const std::string& text,
                                        const std::string& installLocation, bool showAlertIcon,
                                        const std::string& errorParam) = 0;
};

class ProductInstallProgress {
 public:
  ProductInstallProgress(WorkflowContext& context, ProductInstallWorkflow& workflow, InstallErrorSink& errors);
  ProductInstallProgress(const ProductInstallProgress&) = delete;
  ProductInstallProgress& operator=(const ProductInstallProgress&) = delete;

  // The applet host's report; acts only in INSTALLING_PRODUCT.
  void onProgressRecord(const ProductProgressRecord& record);
  // The alert of a product install error.
  void showErrorAlert(const ProductProgressRecord& record);
  // Whether a product of the run is done (another installer's cancel left it installed).
  bool anyProductDone() const;

  // Starts the install thread; true when it runs (also when it ran already).
  bool startInstallThread();
  // The install thread's procedure: the applet host's workflow; its failure is reported.
  void runInstall();
  // Whether the applet host's workflow started, so that the end of the workflow finalises its core.
  bool appletWorkflowStarted() const { return appletWorkflowStarted_; }
  // Waits for the install thread (the user quit and the applet host was told to cancel).
  void joinInstallThread() { installThread_.join(); }
  // Joins the install thread; no later start.
  void close() { installThread_.close(); }

 private:
  static void installThreadProc(void* progress);

  WorkflowContext& context_;
  ProductInstallWorkflow& workflow_;
  InstallErrorSink& errors_;
  const workflow_internal::WorkflowLog log_;
  mutable std::mutex productsDoneLock_;
  std::map<std::string, std::string> productsDone_;  // guarded by productsDoneLock_
  std::atomic<float> lastProductProgress_{0.0f};
  std::atomic<bool> appletWorkflowStarted_{false};
  GuardedThread installThread_;
};
