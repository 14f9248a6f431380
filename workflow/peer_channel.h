// PeerChannel: the workflow's side of the one channel between the interactive installer process and its elevated
// copy. The message gateway implements it; the workflow sends its records (packets 6 and 8) and the proxy
// credentials (packet 7) with sendPacket, asks channelUp to tell whether the other process is alive, and has the
// gateway send the init packet when it hands over to the elevated process. A fake in workflow/fakes/.
//
// Thread rules: every member from any thread (workflow, main and reader threads); the gateway keeps one packet's
// header and payload together. Ownership: the application context owns the gateway; the workflow holds none.
#pragma once

#include <cstdint>
#include <string>

// Packet ids of the channel, as the system names them.
enum PeerPacketId : uint32_t {
  CB_PktID_Init = 1,
  CB_PktID_MessageFromView = 2,
  CB_PktID_MessageToView = 3,
  CB_PktID_Error = 4,
  CB_PktID_Terminate = 5,
  CB_PktID_WorkflowState = 6,
  CB_PktID_ProxyData = 7,
  CB_PktID_WindowState = 8,
  CB_PktID_AppVersion = 9,
};

// What sendPacket returns when there is no channel (also always in a root process that needs none).
inline constexpr int kPeerChannelDown = -4;

class PeerChannel {
 public:
  virtual ~PeerChannel() = default;

  // 0 sent, kPeerChannelDown without a channel, else the pipe's write status. Callers do not examine it.
  virtual int sendPacket(PeerPacketId id, const std::string& payload) = 0;
  // True while the channel to the other process is open.
  virtual bool channelUp() const = 0;
  // True once a channel that was started has ended for good (the other process went, the pipes never came up, or
  // this process is stopping): a channel is never reopened. False while it opens and where none was started.
  virtual bool channelEnded() const = 0;
  // The init packet (packet 1) with the values that exist by now; nothing in the elevated process.
  virtual void sendInitData() = 0;
  // Records the desktop application's version in the context and sends it (packet 9).
  virtual void sendDesktopAppVersion(const std::string& version) = 0;
  // True when the last start of the elevated copy failed because nobody could be asked for an administrator's
  // authorisation (no elevation tool, no system bus or polkit service, or no authentication agent to show its
  // prompt).
  virtual bool elevationUnavailable() const = 0;
  // True when the last start of the elevated copy failed because polkit's answer was no (the authorisation was
  // refused, or the administrator's password failed); a dismissed prompt is neither this nor the above.
  virtual bool elevationDenied() const = 0;
};
