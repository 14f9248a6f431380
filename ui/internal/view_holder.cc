#include "ui/internal/view_holder.h"

namespace {

struct ViewHolder {
  GtkBin parent;
};
struct ViewHolderClass {
  GtkBinClass parent;
};

G_DEFINE_TYPE(ViewHolder, view_holder, GTK_TYPE_BIN)

// No room of its own: the size request set on the holder is what it asks for.
void PreferredSize(GtkWidget*, gint* minimum, gint* natural) {
  *minimum = 0;
  *natural = 0;
}

void SizeAllocate(GtkWidget* widget, GtkAllocation* allocation) {
  gtk_widget_set_allocation(widget, allocation);
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  if (child == nullptr || !gtk_widget_get_visible(child)) return;
  // The child gets the holder's rectangle, also when the page it shows is larger.
  GtkAllocation childAllocation = *allocation;
  gtk_widget_size_allocate(child, &childAllocation);
}

void view_holder_class_init(ViewHolderClass* holderClass) {
  GtkWidgetClass* widgetClass = GTK_WIDGET_CLASS(holderClass);
  widgetClass->get_preferred_width = PreferredSize;
  widgetClass->get_preferred_height = PreferredSize;
  widgetClass->size_allocate = SizeAllocate;
}

void view_holder_init(ViewHolder* holder) { gtk_widget_set_has_window(GTK_WIDGET(holder), FALSE); }

}  // namespace

namespace ui {

GtkWidget* ViewHolderNew() { return GTK_WIDGET(g_object_new(view_holder_get_type(), nullptr)); }

}  // namespace ui
