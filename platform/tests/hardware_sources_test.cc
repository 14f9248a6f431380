#include "platform/hardware_sources.h"

#include <gtest/gtest.h>

#include "platform/desktop/desktop_graphics.h"
#include "platform/desktop/graphics_linux.h"

#include <gdk/gdk.h>

#include <atomic>
#include <thread>

namespace {

TEST(HardwareSourcesTest, ParsesCpuInfo) {
  // Two packages of two cores with hyper-threading: eight processors, four physical cores.
  std::string text;
  int processor = 0;
  for (int package = 0; package < 2; ++package) {
    for (int core = 0; core < 2; ++core) {
      for (int thread = 0; thread < 2; ++thread) {
        text += "processor\t: " + std::to_string(processor++) +
                "\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.30GHz\ncpu MHz\t\t: 2299.998\nphysical id\t: " +
                std::to_string(package) + "\ncore id\t\t: " + std::to_string(core) + "\n\n";
      }
    }
  }
  platform::ProcessorInfo info = platform::ParseCpuInfo(text);
  EXPECT_EQ(info.brand, "Intel(R) Xeon(R) CPU @ 2.30GHz");
  EXPECT_EQ(info.physicalCores, 4);
  EXPECT_EQ(info.frequencyHz, 2299998000u);

  // No topology and no frequency (some virtual machines, other architectures).
  info = platform::ParseCpuInfo("processor : 0\nprocessor : 1\nprocessor : 2\n");
  EXPECT_EQ(info.brand, "");
  EXPECT_EQ(info.physicalCores, 3);
  EXPECT_FALSE(info.frequencyHz);
  EXPECT_FALSE(platform::ParseCpuInfo("").physicalCores);
}

TEST(HardwareSourcesTest, ParsesMemTotal) {
  EXPECT_EQ(platform::ParseMemTotal("MemTotal:       16777216 kB\nMemFree: 1 kB\n"), 17179869184u);
  EXPECT_FALSE(platform::ParseMemTotal("MemFree: 1 kB\n"));
  EXPECT_FALSE(platform::ParseMemTotal("MemTotal: kB\n"));
}

TEST(HardwareSourcesTest, ReadsThisMachine) {
  platform::HardwareSources& sources = platform::GetHardwareSources();
  EXPECT_GT(sources.PhysicalMemoryBytes().value_or(0), 0u);
  EXPECT_GT(sources.Processor().physicalCores.value_or(0), 0);
  std::vector<std::string> volumes = sources.VolumeNames();
  ASSERT_FALSE(volumes.empty());
  EXPECT_EQ(volumes.front(), platform::kStartupVolumeName);
  EXPECT_TRUE(sources.VolumeFreeBytes(platform::kStartupVolumeName));
  EXPECT_FALSE(sources.VolumeFreeBytes(".."));
  EXPECT_EQ(sources.StartupVolumeName(), platform::kStartupVolumeName);
}

TEST(HardwareSourcesTest, DisplaysUnderXvfb) {
  // The tests run under a virtual display: it has one main monitor with a resolution text.
  platform::InstallDesktopGraphics();
  std::vector<platform::DisplayInfo> displays = platform::GetHardwareSources().Displays();
  if (displays.empty()) GTEST_SKIP() << "no display";
  int main = 0;
  for (const platform::DisplayInfo& display : displays) {
    main += display.isMain ? 1 : 0;
    EXPECT_NE(display.resolutionText.find(" x "), std::string::npos) << display.resolutionText;
  }
  EXPECT_EQ(main, 1);
}

TEST(HardwareSourcesTest, OpenGLVersion) {
  EXPECT_EQ(platform::MajorVersionOf("4.5 (Compatibility Profile) Mesa 22.3.6"), 4);
  EXPECT_EQ(platform::MajorVersionOf("OpenGL ES 3.2 Mesa"), 3);
  EXPECT_FALSE(platform::MajorVersionOf("none"));
  platform::InstallDesktopGraphics();
  std::optional<int> major = platform::GetHardwareSources().OpenGLMajorVersion();
  if (major) {
    EXPECT_GE(*major, 1);
  }
}

}  // namespace

namespace {

TEST(GdkDisplaysTest, WorkerThreadAsksTheMainLoopOfTheApplicationsDisplay) {
  if (!gdk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  // The main thread owns the display; a worker's question is answered when the main loop runs.
  std::vector<platform::DisplayInfo> answer;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    answer = platform::internal::ListGdkDisplays();
    finished = true;
  });
  while (!finished) g_main_context_iteration(nullptr, FALSE);
  worker.join();
  EXPECT_FALSE(answer.empty());
  // On the main thread itself the answer comes inline.
  EXPECT_EQ(platform::internal::ListGdkDisplays().size(), answer.size());

  // A main loop that does not run leaves the worker without displays after the wait.
  std::vector<platform::DisplayInfo> unanswered{{}};
  std::thread idle([&] {
    unanswered = platform::internal::ListGdkDisplays({std::chrono::milliseconds(20)});
  });
  idle.join();
  EXPECT_TRUE(unanswered.empty());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace
