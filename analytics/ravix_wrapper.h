// RavixWrapper: the installer's process-wide sender of events to the analytics collection service, over the
// collection back end (CurrentRavixBackEnd(): the `ravix` entry points unless a test installed another).
//
// init gathers global parameters (installer, machine, launch configuration; "source.device" arrives from a short
// CPU-details thread); before each event the session parameters are added from the installed
// InstallerAnalyticsContext. Every event carries them, and they win over the event's own parameters.
//
// Thread rules: every sender and setter from any thread; the global parameters are guarded by one lock, the public
// fields are atomic or LockedStrings. getInstance and releaseInstance share one lock; releaseInstance comes after
// the threads that send have stopped. Ownership: the instance lives from the first getInstance until
// releaseInstance (which joins the CPU thread, gives queued events up to 20 framework seconds and shuts the back end
// down); a later getInstance makes a new one.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "analytics/locked_string.h"
#include "foundation/native_thread.h"
#include "foundation/os_utils.h"

class RavixWrapper {
 public:
  using Params = std::map<std::string, std::string>;

  static RavixWrapper* getInstance();
  static bool releaseInstance();

  // Initialises the back end and fills the global parameters; always true.
  bool init(bool esdMode);
  void buildUserAgent(const std::string& major, const std::string& minor);
  static void fetchCPUDetailsThreadProc(void* wrapper);
  void setGlobalParams(bool esdMode);
  void addSessionParams();

  // Each sets its key; an empty value changes nothing.
  void setUserGuid(const std::string& value);
  void setServiceLevel(const std::string& value);
  void setServiceCode(const std::string& value);
  void setCountryCode(const std::string& value);

  // True when the back end accepted the event for sending.
  bool createAndSendEvent(const Params& params);
  // Waits up to `limit` until the events sent so far have gone out (or were dropped); true when they have.
  bool waitForSentEvents(std::chrono::milliseconds limit);
  bool sendEvent(const std::string& contextName, const std::string& subcategory, const std::string& type,
                 const std::string& subtype, const std::string& value, const Params& extra);
  bool sendErrorEvent(const std::string& contextName, const std::string& subcategory, const std::string& subtype,
                      int32_t errorCode, const std::string& errorType, const std::string& errorDesc,
                      int32_t secondErrorCode, const Params& extra);
  std::string getWorkflowName() const;
  std::string getInstallWorkflowName() const;
  bool sendQuitEvent();
  void setProxyAuthentication(const std::string& user, const std::string& password);

  // Set by the application core at start-up.
  std::atomic<bool> isUpdate{false};
  LockedString installedVersion;
  // Set and read by the install workflow around the library's download and install.
  std::atomic<bool> downloadStarted{false};
  std::atomic<bool> installStarted{false};

 private:
  RavixWrapper() = default;
  ~RavixWrapper();
  void setGlobalParam(const char* key, const std::string& value);

  QUILUtils::OSUtils::OSVersion osVersionRecord_;
  std::string osVersion_;
  std::string userAgent_;
  std::string osBitness_;
  mutable std::mutex globalParamsLock_;
  Params globalParams_;  // guarded by globalParamsLock_
  QUILUtils::NativeThread cpuThread_;
  bool cpuThreadStarted_ = false;
};
