// The graphics, processor and memory queries over faked hardware sources.
#include <gtest/gtest.h>

#include "foundation/cpu_utils.h"
#include "foundation/gpu_utils.h"
#include "foundation/memory_utils.h"
#include "platform/fakes/hardware_sources_fake.h"

namespace {

using Record = std::map<std::string, std::string>;
namespace GPU = QUILUtils::HardwareUtils::GPUUtils;
namespace CPU = QUILUtils::HardwareUtils::CPUUtils;
namespace Memory = QUILUtils::HardwareUtils::MemoryUtils;

// Units count in thousands: 1.5 GB is 1.5 * 1000 = 1500, and 512 KB is 512 / 1000, printed with
// six decimals as 0.512000. A text needs a number, a unit and nothing behind it; a bare number,
// trailing words or an empty text give no value.
TEST(GPUUtilsTest, VideoMemoryTexts) {
  struct Case {
    const char* text;
    std::optional<std::string> megabytes;
  } cases[] = {
      {"2 GB", "2000"},     {"1.5 GB", "1500"},        {"1536 MB", "1536"}, {"512 KB", "0.512000"},
      {"1.25 GB", "1250"},  {"8 GB of memory", {}},    {"2048", {}},        {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(GPU::VideoMemoryInMegabytes(c.text), c.megabytes) << c.text;
}

// Width and height are the two sides of " x " with its spaces, and the height ends before " @".
// Other trailing words stay, as in "1440 Retina". A text that does not split into exactly two
// parts, such as "1920x1080" or "1 x 2 x 3", gives "0" for both sides.
TEST(GPUUtilsTest, ResolutionTexts) {
  struct Case {
    const char* resolution;
    const char* width;
    const char* height;
  } cases[] = {
      {"2880 x 1800 @ 60 Hz", "2880", "1800"},
      {"1920 x 1080", "1920", "1080"},
      {"2560 x 1440 Retina", "2560", "1440 Retina"},
      {"", "0", "0"},
      {"1920x1080", "0", "0"},
      {"1 x 2 x 3", "0", "0"},
  };
  platform::FakeHardwareSources sources;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolution);
    sources.devices = std::vector<platform::GraphicsDevice>{{"GPU", "", {{c.resolution, true, 1}}}};
    std::vector<Record> records;
    std::string gl;
    ASSERT_TRUE(GPU::GetGPUDetails(records, gl, nullptr));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["widthInPixels"], c.width) << c.resolution;
    EXPECT_EQ(records[0]["heightInPixels"], c.height) << c.resolution;
  }
}

// Each display gives a record, and a named device without displays still gives one. That makes 2 +
// 1 + 0 = 3 records here.
TEST(GPUUtilsTest, RecordsPerDisplayAndDevice) {
  platform::FakeHardwareSources sources;
  sources.openGLMajor = 4;
  sources.devices = std::vector<platform::GraphicsDevice>{
      {"Radeon Pro", "4 GB", {{"2880 x 1800 @ 60 Hz", true, 2}, {"1920 x 1080", false, 1}}},
      {"Headless", "", {}},
      {"", "", {}},  // a device without entries is skipped
  };
  std::vector<Record> records;
  std::string gl = "unset";
  ASSERT_TRUE(GPU::GetGPUDetails(records, gl, nullptr));
  EXPECT_EQ(gl, "4");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (Record{{"gpuModelName", "Radeon Pro"}, {"vRAMInMB", "4000"}, {"widthInPixels", "2880"},
                                {"heightInPixels", "1800"}, {"isPrimary", "true"}}));
  // The main display's flag stays set for the next display of the same device.
  EXPECT_EQ(records[1], (Record{{"gpuModelName", "Radeon Pro"}, {"vRAMInMB", "4000"}, {"widthInPixels", "1920"},
                                {"heightInPixels", "1080"}, {"isPrimary", "true"}}));
  // An empty memory text leaves the vRAMInMB key out, while a missing size is written as "0". The
  // main flag is false again, so it does not carry over from the device before.
  EXPECT_EQ(records[2], (Record{{"gpuModelName", "Headless"}, {"widthInPixels", "0"}, {"heightInPixels", "0"},
                                {"isPrimary", "false"}}));
}

// A missing device list and an empty one both fail, and the first failure already sets the version
// text to "0".
TEST(GPUUtilsTest, FailuresAndOpenGLFallback) {
  platform::FakeHardwareSources sources;
  std::vector<Record> records;
  std::string gl;
  EXPECT_FALSE(GPU::GetGPUDetails(records, gl, nullptr));  // no device list
  EXPECT_EQ(gl, "0");
  sources.devices = std::vector<platform::GraphicsDevice>{};
  EXPECT_FALSE(GPU::GetGPUDetails(records, gl, nullptr));
  // The renderer query fails but the devices are read: "0".
  sources.devices = std::vector<platform::GraphicsDevice>{{"GPU", "", {}}};
  EXPECT_TRUE(GPU::GetGPUDetails(records, gl, nullptr));
  EXPECT_EQ(gl, "0");
  EXPECT_EQ(records.size(), 1u);
}

// Having no value is not a failure: the call succeeds and leaves the keys out. Frequency turns
// from hertz into gigahertz with two decimals, so 2300000000 becomes 2.30.
TEST(CPUUtilsTest, AddsKeysThatHaveValues) {
  platform::FakeHardwareSources sources;
  Record record;
  EXPECT_TRUE(CPU::GetCPUDetails(record, nullptr));
  EXPECT_TRUE(record.empty());
  sources.processor = {"Intel(R) Core(TM) i7", 4, 2300000000u};
  EXPECT_TRUE(CPU::GetCPUDetails(record, nullptr));
  EXPECT_EQ(record, (Record{{"name", "Intel(R) Core(TM) i7"}, {"numberOfCores", "4"}, {"frequencyInGHz", "2.30"}}));
}

// Memory counts in units of 2^30 bytes and is cut, not rounded: 17179869184 is exactly 16 units,
// and one byte less gives 15. A failed query leaves the caller's string as it was.
TEST(MemoryUtilsTest, MachineRAM) {
  platform::FakeHardwareSources sources;
  std::string size = "kept";
  EXPECT_FALSE(Memory::GetMachineRAM(size, nullptr));
  EXPECT_EQ(size, "kept");
  sources.memoryBytes = 17179869184u;
  EXPECT_TRUE(Memory::GetMachineRAM(size, nullptr));
  EXPECT_EQ(size, "16");
  sources.memoryBytes = 17179869183u;
  EXPECT_TRUE(Memory::GetMachineRAM(size, nullptr));
  EXPECT_EQ(size, "15");
}

// Disk space counts in units of 10^9 bytes, unlike memory, and is rounded to two decimals:
// 123456789012 gives 123.46. A volume with zero free bytes is listed, while one whose space cannot
// be read is dropped without failing the call.
TEST(MemoryUtilsTest, VolumesAndSystemDrive) {
  platform::FakeHardwareSources sources;
  Record volumes;
  EXPECT_FALSE(Memory::GetFreeSpaceOnHD(volumes, nullptr));
  sources.volumes = {{"/", 123456789012u}, {"Work", 0u}, {"Broken", std::nullopt}};
  EXPECT_TRUE(Memory::GetFreeSpaceOnHD(volumes, nullptr));
  EXPECT_EQ(volumes, (Record{{"/", "123.46"}, {"Work", "0.00"}}));
  std::string drive = "kept";
  EXPECT_FALSE(Memory::GetSystemDrive(drive, nullptr));
  EXPECT_EQ(drive, "kept");
  sources.startupVolume = "/";
  EXPECT_TRUE(Memory::GetSystemDrive(drive, nullptr));
  EXPECT_EQ(drive, "/");
}

}  // namespace
