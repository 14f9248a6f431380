// Test double for the hardware sources: every source answers what the test set, and the fake installs itself
// for its lifetime.
#pragma once

#include <map>

#include "platform/hardware_sources.h"

namespace platform {

// Tests write the public fields directly, and each override reads its field at the moment of the
// call, so an answer can be changed between two calls. The volume list and the free space per
// volume come from one map, which keeps the two in step. There is no lock, so fields must not be
// changed while another thread asks.
class FakeHardwareSources : public HardwareSources {
 public:
  ProcessorInfo processor;
  std::optional<uint64_t> memoryBytes;
  std::map<std::string, std::optional<uint64_t>> volumes;  // name -> free bytes (nullopt: unreadable)
  std::optional<std::string> startupVolume;
  std::optional<std::vector<GraphicsDevice>> devices;
  std::optional<int> openGLMajor;
  std::vector<DisplayInfo> displays;

  FakeHardwareSources() { SetHardwareSourcesForTesting(this); }
  // Registers nullptr rather than the source installed before, so fakes do not nest.
  ~FakeHardwareSources() override { SetHardwareSourcesForTesting(nullptr); }
  FakeHardwareSources(const FakeHardwareSources&) = delete;
  FakeHardwareSources& operator=(const FakeHardwareSources&) = delete;

  ProcessorInfo Processor() override { return processor; }
  std::optional<uint64_t> PhysicalMemoryBytes() override { return memoryBytes; }
  std::vector<std::string> VolumeNames() override {
    std::vector<std::string> names;
    for (const auto& entry : volumes) names.push_back(entry.first);
    return names;
  }
  std::optional<uint64_t> VolumeFreeBytes(const std::string& name) override {
    auto it = volumes.find(name);
    // A name not in the map and a volume stored as nullopt give the same answer; VolumeNames still
    // lists the latter.
    return it == volumes.end() ? std::nullopt : it->second;
  }
  std::optional<std::string> StartupVolumeName() override { return startupVolume; }
  std::optional<std::vector<GraphicsDevice>> GraphicsDevices() override { return devices; }
  std::optional<int> OpenGLMajorVersion() override { return openGLMajor; }
  std::vector<DisplayInfo> Displays() override { return displays; }
};

}  // namespace platform
