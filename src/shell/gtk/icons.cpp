// The application's icon at every size a desktop asks for: the window's list
// of sizes, and the tray's fallback icon drawn for its slot at the display's
// scale. The pixels were decoded when the program was built.

#include "shell/gtk/icons.h"

#include <string>

#include "shell/gtk/shell.h"

namespace velmora::gtk {

namespace {

constexpr int WINDOW_ICON_SIZES[] = {16, 32, 48, 64, 128, 256, 512};
constexpr int LARGEST_DRAWN = 256;  // the largest image of the set; the tray slot is smaller

}  // namespace

GdkPixbuf* icon_pixels(int size, GError** error) {
  const std::string name = "/com/velmora/desktop/icon-" + std::to_string(size) + ".rgba";
  GBytes* pixels = g_resources_lookup_data(name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, error);
  if (pixels == nullptr) return nullptr;
  GdkPixbuf* icon = nullptr;
  if (g_bytes_get_size(pixels) == static_cast<gsize>(size) * size * 4) {
    icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
  } else {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "the built-in icon has the wrong size");
  }
  g_bytes_unref(pixels);
  return icon;
}

Status set_default_icon() {
  GError* error = nullptr;
  GdkPixbuf* icon = icon_pixels(ICON_SIZE, &error);
  if (icon == nullptr) {
    std::string text = error ? error->message : "no image";
    g_clear_error(&error);
    return fail("no default window icon: " + text);
  }
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  return {};
}

// Set once the page shows: the 32 px default icon serves the first frame, and
// window managers, task switchers and HiDPI screens then pick their size. The
// sizes go to the window system once and the pixels are let go: through
// GtkWindow they would stay in memory for the window's life (about 1.4 MiB).
// Where the window system takes no icon list (Wayland) this does nothing.
void set_window_icons(Shell& shell) {
  if (shell.window == nullptr) return;
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(shell.window));
  if (window == nullptr) return;
  GList* icons = nullptr;
  for (const int size : WINDOW_ICON_SIZES) {
    if (GdkPixbuf* icon = icon_pixels(size)) icons = g_list_append(icons, icon);
  }
  if (icons != nullptr) gdk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

// GtkStatusIcon draws its image at one pixel per logical pixel and rounds its
// size to the nearest GTK icon size: at a scale of 2 it comes out soft and
// larger than the slot (24 in a slot of 23), so its edges are cut. The image
// widget inside its tray plug gets a picture of exactly the slot's size at the
// display's scale instead. Can go with GtkStatusIcon itself.
GtkWidget* tray_plug_image() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* image = nullptr;
  for (GList* at = windows; at != nullptr && image == nullptr; at = at->next) {
    if (std::string_view(G_OBJECT_TYPE_NAME(at->data)) != "GtkTrayIcon") continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(at->data));
    if (child != nullptr && GTK_IS_IMAGE(child)) image = child;
  }
  g_list_free(windows);
  return image;
}

gboolean draw_for_slot(GtkStatusIcon*, int size, gpointer) {
  GtkWidget* image = tray_plug_image();
  if (image == nullptr || size <= 0) return FALSE;  // GTK's own drawing then
  GdkPixbuf* source = icon_pixels(LARGEST_DRAWN);
  if (source == nullptr) return FALSE;
  const int scale = gtk_widget_get_scale_factor(image);
  GdkPixbuf* drawn = gdk_pixbuf_scale_simple(source, size * scale, size * scale, GDK_INTERP_HYPER);
  g_object_unref(source);
  if (drawn == nullptr) return FALSE;
  cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(drawn, scale, gtk_widget_get_window(image));
  g_object_unref(drawn);
  gtk_image_set_from_surface(GTK_IMAGE(image), surface);
  cairo_surface_destroy(surface);
  return TRUE;
}

}  // namespace

void draw_status_icon_for_its_slot(GtkStatusIcon* icon) {
  g_signal_connect(icon, "size-changed", G_CALLBACK(draw_for_slot), nullptr);
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace velmora::gtk
