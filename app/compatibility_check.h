// CompatibilityCheck: decides which catalogue version can be installed on this machine. Versions are walked
// newest first; an offered version runs its compatibility script (a JavaScript function "checkCompatibility"
// given the client-info JSON and the hardware summary) or, without a script, has the OS version tested against
// its OS ranges. Findings go into two parameter maps for the analytics services. A script runs for at most the
// limit (10 s): one that runs longer is stopped and counts as a script that failed.
//
// Thread rules: the summary thread writes the summary text; the workflow thread starts it and reads the text only
// after joining it. Everything else runs on the workflow thread. Ownership: context and catalogue are not owned
// and outlive the checker; the destructor joins a running summary thread.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "foundation/native_thread.h"

class ApplicationContextInterface;
class ProductCatalogueQueries;

// Every limit of the check, with the system's values; tests shorten them.
struct CompatibilityCheckLimits {
  // One compatibility script, its top-level code and its function together; a script stopped there has failed.
  std::chrono::milliseconds scriptTimeLimit{10000};
};

class CompatibilityCheck {
 public:
  enum CompatibilityScriptResult {
    SCRIPT_COMPATIBLE = 0,
    SCRIPT_UNDECIDED = 1,
    SCRIPT_BLOCK = 2,
    SCRIPT_WARN = 3,
    SCRIPT_FAIL = 4,
  };
  enum CompatibilityStatus {
    CURRENT_VERSION_COMPATIBLE = 0,
    NOT_COMPATIBLE = 1,
    OLDER_VERSION_COMPATIBLE = 2,
  };

  CompatibilityCheck(ApplicationContextInterface& context, ProductCatalogueQueries& catalogue,
                     const CompatibilityCheckLimits& limits = CompatibilityCheckLimits());
  ~CompatibilityCheck();
  CompatibilityCheck(const CompatibilityCheck&) = delete;
  CompatibilityCheck& operator=(const CompatibilityCheck&) = delete;

  // true: start the summary thread; false: collect the summary now (the thread's body).
  bool fetchHardwareSummary(bool startThread);
  int runCompatibilityScript(const std::string& script, std::string& resultJson, std::string& failingParams);
  static bool checkOSRanges(const std::vector<std::string>& ranges, const std::string& osVersion,
                            std::string& minimumOSVersionRequired, void* logger = nullptr);
  int checkCompatibility(std::string& compatibilityErrorJson, std::string& minimumOSVersion,
                         std::map<std::string, std::string>& serviceEventParams,
                         std::map<std::string, std::string>& collectionEventParams);

 private:
  static void fetchHardwareSummaryThreadProc(void* self);
  void joinSummaryThread();

  ApplicationContextInterface& context_;
  ProductCatalogueQueries& catalogue_;
  CompatibilityCheckLimits limits_;
  std::string hardwareSummaryJson;
  QUILUtils::NativeThread hardwareSummaryThread{false};
  bool summaryThreadStarted_ = false;
};
