// The holder a web view is placed in: a container of one child that asks for no more room than its own size
// request and gives the child exactly its own allocation. A web view asks for at least the size of the page it
// shows, and a page that fills its view would otherwise keep the view from ever getting smaller (or grow the
// window through its neighbours); in its holder the view takes the size its owner gave it and the page follows.
//
// Thread rules: main thread (GTK). Ownership: a floating GtkWidget, owned by the container it is added to.
#pragma once

#include <gtk/gtk.h>

namespace ui {

GtkWidget* ViewHolderNew();

}  // namespace ui
