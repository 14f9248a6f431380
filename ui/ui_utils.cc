/*
 * Passes the pages' scale question on to the platform layer.
 */
#include "ui/ui_utils.h"

#include "platform/hardware_sources.h"

namespace QUILUtils::UIUtils {

float GetDpiRatio() { return platform::MainDisplayDpiRatio(); }

}  // namespace QUILUtils::UIUtils
