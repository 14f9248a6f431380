#include "ui/ui_utils.h"

#include "platform/hardware_sources.h"

namespace QUILUtils::UIUtils {
namespace {

constexpr int kPointsPerInch = 72;

}  // namespace

float GetDpiRatio() {
  int dotsPerInch = kPointsPerInch;
  std::vector<platform::DisplayInfo> displays = platform::GetHardwareSources().Displays();
  for (const platform::DisplayInfo& display : displays) {
    if (display.isMain) {
      dotsPerInch = display.scaleFactor * kPointsPerInch;
      break;
    }
  }
  return static_cast<float>(dotsPerInch) / kPointsPerInch;
}

}  // namespace QUILUtils::UIUtils
