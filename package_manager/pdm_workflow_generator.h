// The fixed lists of numbered states that a package workflow walks, one list per workflow kind.
//
// Thread rules: built and read by the manager's threads under the manager's lock. Ownership: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace morva::PackageDownloadManager {

// The states of the lists.
enum PDMStateNumber : int32_t {
  kStateDownloadManifest = 0,
  kStateParseManifest = 1,
  kStateDownloadValidation = 2,
  kStateParseValidation = 3,
  kStateCheckExistingFile = 4,
  kStateStartExtraction = 5,
  kStateDownloadAsset = 6,
  kStateWaitForExtraction = 7,
  kStateValidateSignature = 8,
  kStateExecuteActions = 9,
  kStateEnd = 10,
};

class WorkflowGeneratorBase {
 public:
  virtual ~WorkflowGeneratorBase() = default;
  // The base only checks that data is given.
  virtual bool generateWorkflow(void* data) { return data != nullptr; }
  const std::vector<int32_t>& getStateMachineForExecution() const { return stateList_; }

 protected:
  std::vector<int32_t> stateList_;
};

class PDMWorkflowGenerator : public WorkflowGeneratorBase {
 public:
  PDMWorkflowGenerator();
  // `manager` is the AssetGlobalData of the workflow; copies the list of its workflow kind (an unknown kind: empty list).
  bool generateWorkflow(void* manager) override;

 private:
  std::map<int32_t, std::vector<int32_t>> lists_;
};

}  // namespace morva::PackageDownloadManager
