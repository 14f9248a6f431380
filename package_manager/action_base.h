// An action that the package workflow runs on an asset after it was downloaded and validated. An action is built
// from one "action" element of the asset XML: its sequence number orders the asset's actions, and its data pairs
// are kept as read.
//
// Thread rules: one thread at a time (the workflow's manager thread). Ownership: the asset owns its actions.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace morva::PackageDownloadManager {

// What actions run on: an asset, as its actions see it (they never depend on the asset classes).
class ActionSubject {
 public:
  virtual ~ActionSubject() = default;
};

enum ActionType : int32_t {
  kActionTypeNone = 0,
  kActionTypeExtract = 1,
};

class ActionBase {
 public:
  // Results of execute.
  static constexpr int kActionDone = 0;
  static constexpr int kActionNotFinished = 1;  // run it again later
  static constexpr int kActionFailed = 2;

  // Reads the sequence number and the data pairs; false (logged) on a bad document or sequence number.
  virtual bool initialize(const std::string& actionXml);
  virtual int execute(ActionSubject* asset) = 0;
  virtual int64_t getExitCode() { return exitCode_; }
  virtual uint32_t getSequenceNumber() { return sequenceNumber_; }
  virtual ~ActionBase() = default;
  ActionType getActionType() const { return actionType_; }
  const std::map<std::string, std::string>& actionData() const { return actionData_; }

 protected:
  explicit ActionBase(ActionType type) : actionType_(type) {}

 private:
  uint32_t sequenceNumber_ = 0;
  std::map<std::string, std::string> actionData_;
  int64_t exitCode_ = 0;
  ActionType actionType_;
};

}  // namespace morva::PackageDownloadManager
