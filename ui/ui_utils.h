// Screen facts for the pages.
//
// The main screen's resolution follows the macOS device description, where a screen counts 72 dots per inch per
// device pixel of a logical point: a display scaled by 2 has 144, one without scaling 72. On Linux the main
// display's GDK scale factor gives it (platform::MainDisplayDpiRatio); without a display the answer is 72. Any
// thread may call it.
#pragma once

namespace QUILUtils::UIUtils {

// The main screen's horizontal resolution in dots per inch, truncated to a whole number, divided by 72.
float GetDpiRatio();

}  // namespace QUILUtils::UIUtils
