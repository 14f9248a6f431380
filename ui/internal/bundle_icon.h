// The running application bundle's icon: the image that Contents/Info.plist names under "CFBundleIconFile", a
// plain file name inside Contents/Resources, read by GdkPixbuf. The installer's windows show it, and the progress
// on the window icon is drawn over it.
//
// Thread rules: the main thread (GdkPixbuf). Ownership: the caller owns the pixbuf returned.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

namespace ui {

// The key of Info.plist that names the icon.
inline constexpr char kBundleIconKey[] = "CFBundleIconFile";

// The icon's path; "" without a bundle, without the key, or when the name is not a plain file name.
std::string BundleIconPath();
// The icon; null (logged) when there is none or it cannot be read as an image.
GdkPixbuf* LoadBundleIcon();

}  // namespace ui
