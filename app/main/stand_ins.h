// Temporary: the asynchronous product installs until the workflow's install end is on this branch.
#pragma once

#include <string>

class WorkflowContext;

class AsyncProductInstallManager {
 public:
  explicit AsyncProductInstallManager(WorkflowContext&) {}
  void setProductsFolder(const std::string& path) { productsFolder_ = path; }
  bool isAsyncInstallSupported() const { return false; }

 private:
  std::string productsFolder_;
};
