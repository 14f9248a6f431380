// Test double of the channel to the other installer process: records every packet sent (id and payload) and
// every init-data send, and answers channelUp and the send status as the test set them. An optional hook runs
// inside each send, before the packet is recorded (a test widens a race window with it).
//
//   workflow_fakes::FakePeerChannel peer;
//   workflow.syncWorkflowStateToPeer();
//   EXPECT_EQ(peer.Count(CB_PktID_WorkflowState), 1u);
//
// Thread rules: any thread may send while the test reads (one lock); set the answers and the hook before the
// sends. Ownership: the test (or the fake context) owns it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "workflow/peer_channel.h"

namespace workflow_fakes {

class FakePeerChannel : public PeerChannel {
 public:
  struct Packet {
    PeerPacketId id;
    std::string payload;
  };

  int sendPacket(PeerPacketId id, const std::string& payload) override {
    if (onSend) onSend();
    std::lock_guard<std::mutex> guard(lock_);
    packets_.push_back({id, payload});
    return sendResult;
  }
  bool channelUp() const override { return up; }
  bool channelEnded() const override { return ended; }
  void sendInitData() override { ++initDataSends; }
  // Recorded as the gateway sends it: packet 9 with the version.
  void sendDesktopAppVersion(const std::string& version) override { sendPacket(CB_PktID_AppVersion, version); }
  bool elevationUnavailable() const override { return unavailable; }
  bool elevationDenied() const override { return denied; }

  std::vector<Packet> Packets() const {
    std::lock_guard<std::mutex> guard(lock_);
    return packets_;
  }
  std::vector<Packet> Packets(PeerPacketId id) const {
    std::vector<Packet> selected;
    for (const Packet& packet : Packets()) {
      if (packet.id == id) selected.push_back(packet);
    }
    return selected;
  }
  std::size_t Count(PeerPacketId id) const { return Packets(id).size(); }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    packets_.clear();
  }

  std::atomic<bool> up{true};
  std::atomic<bool> ended{false};
  std::atomic<bool> unavailable{false};
  std::atomic<bool> denied{false};
  std::atomic<int> sendResult{0};
  std::atomic<int> initDataSends{0};
  std::function<void()> onSend;

 private:
  mutable std::mutex lock_;
  std::vector<Packet> packets_;
};

}  // namespace workflow_fakes
