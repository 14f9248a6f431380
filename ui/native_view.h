// How views cross the public headers of ui/ without GTK in them: a NativeView is a GtkWidget*, and a parent
// view is a GtkFixed container that children are placed in by position. Only ui/ sources cast it back.
#pragma once

namespace ui {

using NativeView = void*;

}  // namespace ui
