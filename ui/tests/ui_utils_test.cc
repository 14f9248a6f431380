#include "ui/ui_utils.h"

#include <gtest/gtest.h>

#include "platform/desktop/desktop_graphics.h"
#include "platform/fakes/hardware_sources_fake.h"

namespace {

TEST(UIUtilsTest, RatioFollowsTheMainDisplaysScale) {
  platform::FakeHardwareSources sources;
  struct Case {
    const char* name;
    std::vector<platform::DisplayInfo> displays;
    float ratio;
  } cases[] = {
      {"no display", {}, 1.0f},
      {"one unscaled main display", {{"1920 x 1080", true, 1}}, 1.0f},
      {"main display scaled by 2 beside another", {{"1920 x 1080", false, 1}, {"2880 x 1800", true, 2}}, 2.0f},
      {"no main display", {{"3840 x 2160", false, 2}}, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sources.displays = c.displays;
    EXPECT_FLOAT_EQ(QUILUtils::UIUtils::GetDpiRatio(), c.ratio);
  }
}

TEST(UIUtilsTest, RealDisplayGivesAWholeScale) {
  // Under Xvfb (or on a desktop) the main display has a scale of at least 1; without one the ratio is 1.
  platform::InstallDesktopGraphics();
  float ratio = QUILUtils::UIUtils::GetDpiRatio();
  EXPECT_GE(ratio, 1.0f);
  EXPECT_FLOAT_EQ(ratio, static_cast<float>(static_cast<int>(ratio)));
}

}  // namespace
