// InstallHelperInterface: the installer's side of the install helper, a program of the maker that runs as root and
// serves one client after another over named pipes. The elevated copy finds and starts it, runs the SYNC / AUTH /
// AUTH_RESP handshake with it and hands it to the next client with REINIT; the interactive process runs the
// handshake itself on the pipe name the helper was moved to.
//
//   helper (SYNC) -> installer (AUTH: token, pid) -> helper (AUTH_RESP: eStatus, signStatus) ... installer (REINIT)
//
// Linux model: the helper is started as root only from a location nobody but root can change whose program
// verifies with the maker as signer. Between the elevated copy and the helper it started both ends are root (FIFOs
// in the root-only folder); a helper moved by REINIT serves the console user's process (the user's FIFOs in the
// temporary folder). The AUTH token's two words are a bundle resource ("install_helper_token_words.txt", the prefix
// on the first line and the suffix on the second); the token proves nothing by itself and is never logged.
//
// Every wait of the handshake also asks the cancel test (the workflow: the quit flag or a confirmed quit; a cancel
// brings up the quit confirmation meanwhile) at least once per WorkflowTimings::installHelperCancelCheck, so a
// waiting handshake ends when the user quits, and only then.
//
// Thread rules: one thread at a time per instance (the workflow thread, or the thread that launches the desktop
// application); isConnected from any thread. Ownership: WorkflowManager owns one instance; the instance owns its
// bridge until cleanUp.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/bundle_resource.h"
#include "foundation/comm_bridge_impl.h"
#include "foundation/install_helper_messages.h"
#include "foundation/tagged_log.h"
#include "workflow/workflow_context.h"
#include "workflow/workflow_timings.h"

// The AUTH token's words from a file of two lines; nullopt when it cannot be read or the words are not of that form.
std::optional<AuthTokenWords> LoadAuthTokenWords(const std::string& path);

class InstallHelperInterface {
 public:
  // True when the wait should end (the user quits); it may act on the user's answers meanwhile.
  using CancelTest = std::function<bool()>;

  InstallHelperInterface(WorkflowContext& context, const WorkflowTimings& timings, CancelTest cancelled = {});
  ~InstallHelperInterface();
  InstallHelperInterface(const InstallHelperInterface&) = delete;
  InstallHelperInterface& operator=(const InstallHelperInterface&) = delete;

  // Elevated copy: starts the helper, runs the handshake and moves the helper to `reinitPipeName`.
  bool launchInstallHelper(const std::string& reinitPipeName);
  // The handshake on `pipeName` with a helper serving the console user's process; the bridge stays open.
  bool handshake(const std::string& pipeName);
  // Tells the helper to move to `pipeName`; true when the packet was written.
  bool sendReinit(const std::string& pipeName);
  bool isConnected() const { return connected_.load(); }
  // Deletes the bridge (the owner's clean-up); later calls find none.
  void cleanUp();

  // Steps of the handshake.
  bool readPacket(std::string& payload, std::chrono::milliseconds timeout);
  static bool validateSync(const std::string& xml);
  bool sendAuth();
  bool validateAuthResp(const std::string& xml);
  std::string buildAuthToken();
  static std::string buildAuthXml(const std::string& token, pid_t pid);

  // Where the token words are read (tests put their own file in place).
  static QUILUtils::BundleResource& tokenWords();

 private:
  bool handshakeWith(const std::string& pipeName, CommBridgeImpl::FifoOwner owner);
  // Opens the bridge in slices, asking the cancel test between them; the bridge's status.
  int openBridge(const std::string& pipeName, CommBridgeImpl::FifoOwner owner);
  // The first candidate location that is root's all the way and whose program verifies; "" when none is.
  std::string findInstallHelper(std::string& lastCandidate);
  bool writePacket(const std::string& xml, int* status);
  bool cancelled() const { return cancelTest_ && cancelTest_(); }
  static constexpr char kTag[] = "InstallHelperInterface";
  const quil::TaggedLog log{kTag, [this] { return context_.applicationContext().getLogger(); }};

  WorkflowContext& context_;
  const WorkflowTimings timings_;
  CancelTest cancelTest_;
  std::unique_ptr<CommBridgeImpl> bridge_;
  std::atomic<bool> connected_{false};
};
