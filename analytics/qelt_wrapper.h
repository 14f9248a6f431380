// QELTWrapper: the installer's process-wide sender of events to the event-tracking service, over the event-tracking
// back end (CurrentQeltBackEnd(): the `qelt` entry points unless a test installed another).
//
// Every event carries its code, the sub code "NULL_SUB_CODE", the user id (userGuid, else the signed-in user's id),
// the common properties of the machine and the run, the caller's properties and, for the download end and fatal
// error codes, properties of the library's download status record; a property set twice keeps the later value
// (common < caller < download status). What it reads of the rest of the installer comes from the installed
// InstallerAnalyticsContext. No sender reports a failure; back-end results are not examined.
//
// Thread rules: every sender from any thread. The public texts are LockedStrings and the flags atomic, so callers on
// other threads may assign and read them; each once-only event is sent by exactly one caller. getInstance and
// releaseInstance share one lock; releaseInstance comes after the threads that send have stopped.
// Ownership: the instance lives from the first getInstance until releaseInstance; a later getInstance makes a new
// one. The destructor gives queued events up to 20 (framework) seconds, then shuts the back end down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "analytics/harn_download_status.h"
#include "analytics/locked_string.h"

class QELTWrapper {
 public:
  using Params = std::map<std::string, std::string>;

  static QELTWrapper* getInstance();
  static void releaseInstance();

  // One event; `status` may be null; `synchronous` sends on the calling thread, else it is queued. True.
  bool sendEvent(const std::string& eventCode, const Params& params, const HarnDownloadStatus* status,
                 bool synchronous);
  // Property builders of sendEvent, on the back end's event handle.
  bool addCommonParams(const std::string& eventCode, const char* event);
  static bool addEventCodeParams(const std::string& eventCode, const HarnDownloadStatus* status, const char* event);
  // False when installResultXml is empty or not XML.
  bool addInstallResultParams(const char* event);

  void setProxyAuthentication(const std::string& user, const std::string& password);

  bool sendDownloadStartEvent();
  bool sendDownloadRetryEvent(const std::string& errorCode);
  bool sendDownloadEndEvent(const HarnDownloadStatus* status);
  bool sendDownloadErrorEvent(const std::string& errorCode, const std::string& subCode, bool cancelled,
                              const HarnDownloadStatus* status);
  bool sendInstallStartEvent();
  bool sendInstallEndEvent();
  bool sendInstallFatalErrorEvent(const std::string& errorCode);
  bool sendServiceEvent(const std::string& eventType);
  // Waits up to `limit` until the events sent so far have gone out (or were dropped); true when they have.
  bool waitForSentEvents(std::chrono::milliseconds limit);
  // Writes "eventType" into the caller's own map, so the caller sees the type it was sent with.
  bool sendServiceEventWithParams(const std::string& eventType, Params& params);
  // Once per process (also across releaseInstance).
  bool sendProxyModeEvent();
  // Tests: the process has sent no proxy-mode event yet.
  static void resetProxyModeEventForTesting();
  // Once each per object; false when that event had already been sent.
  bool sendCarouselLoadEvent(bool start);
  bool sendPIIConsentEvent(Params& params, bool alreadyAccepted);
  void sendQuitEvent();

  // Set by callers: the user id received from the parent process, the parent's country code (else taken once
  // from the sign-in client), the install mode ("Fresh" until the core sets it), the installed version and the
  // library's install status XML.
  LockedString userGuid;
  LockedString countryCode;
  LockedString installMode{"Fresh"};
  LockedString versionOnMachine;
  LockedString installResultXml;

  std::atomic<bool> downloadStarted{false};
  std::atomic<bool> installStarted{false};
  std::atomic<bool> carouselLoadStartSent{false};
  std::atomic<bool> carouselLoadEndSent{false};

  // The product installer library's status names (54 codes); a code without an entry is named by its decimal text.
  const std::map<int32_t, std::string> harnStatusNames;
  const std::string osBitness;  // "32" or "64"; empty when unknown
  const std::string osVersion;  // "major.minor.patch"

 private:
  QELTWrapper();
  ~QELTWrapper();

  void* logger_ = nullptr;
  const char* cad_ = nullptr;
};
