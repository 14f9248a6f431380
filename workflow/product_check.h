// ProductCheck: the looks at the product and its user around the first pages. Whether the product is installed
// already (its launch path is kept for the launch), the console user's personal-information notice and its consent
// (pii_notice_file.h), the audience-matching request (audience_match.h), and the product-data thread that has the
// applet host fetch the products' data.
//
//   ProductCheck check(context, timings);
//   if (check.findInstalledProduct()) launch(check.productLaunchPath());
//   check.startProductDataThread();
//
// Thread rules: the launch path is guarded and may be read from any thread; whether the notice is needed is the
// workflow thread's; the rest from any thread. Ownership: owned by WorkflowManager; close() joins the product-data
// thread. The context and the timings outlive it.
#pragma once

#include <mutex>
#include <string>

#include "workflow/guarded_thread.h"
#include "workflow/internal/workflow_log.h"
#include "workflow/workflow_context.h"
#include "workflow/workflow_timings.h"

class ProductCheck {
 public:
  ProductCheck(WorkflowContext& context, const WorkflowTimings& timings);
  ProductCheck(const ProductCheck&) = delete;
  ProductCheck& operator=(const ProductCheck&) = delete;

  // True when the product's bundle is installed with its executable: the path is kept and the installed-product
  // events are sent; the "no" event otherwise. The page is told by the caller, WorkflowManager::checkProductInstalled.
  bool findInstalledProduct();
  std::string productLaunchPath() const;

  // Whether the console user accepted the notice before.
  bool isPiiNoticeShown();
  // Whether the welcome page shows the notice; it chooses the consent button's label. Workflow thread.
  void setPiiNoticeNeeded(bool needed) { piiNoticeNeeded_ = needed; }
  bool piiNoticeNeeded() const { return piiNoticeNeeded_; }
  // Writes the user's consent into the notice file; a failure is logged.
  void savePiiNoticeConsent();

  // The audience-matching request, when the launch data names a "mam_uuid" and the environment an audience host.
  // Always true.
  bool sendAudienceMatch();

  // Starts the product-data thread; false when it could not be made (or after close()).
  bool startProductDataThread();
  // Joins the product-data thread; no later start.
  void close() { productDataThread_.close(); }

 private:
  static void productDataThreadProc(void* productCheck);

  WorkflowContext& context_;
  const WorkflowTimings& timings_;
  const workflow_internal::WorkflowLog log_;
  mutable std::mutex productLaunchPathLock_;
  std::string productLaunchPath_;  // guarded by productLaunchPathLock_
  bool piiNoticeNeeded_ = false;   // workflow thread
  GuardedThread productDataThread_;
};
