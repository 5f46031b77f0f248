// The tray icon: an Ayatana application indicator with the three items of the
// tray menu. Where no tray host runs, the library falls back to a plain status
// icon on X11 and to nothing elsewhere; the window stays the way in.

#include "shell/gtk/tray.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <libayatana-appindicator/app-indicator.h>

#include "app/tray_menu.h"
#include "base/fd.h"
#include "base/os.h"
#include "shell/gtk/icons.h"
#include "shell/gtk/present.h"
#include "shell/gtk/shell.h"

namespace velmora::gtk {

namespace {

constexpr const char* INDICATOR_ID = "velmora";
constexpr const char* ICON_NAME = "velmora";

// A new file of the user's own holding the bytes.
Status write_new_file(const std::string& path, const void* data, size_t size) {
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(os_error_text(errno));
  if (Status written = write_all(fd.get(), std::string_view(static_cast<const char*>(data), size)); !written) {
    return written;
  }
  if (::close(fd.release()) != 0) return fail(os_error_text(errno));
  return {};
}

// Beside the 32 px image itself, the same icon at larger sizes in the folder's
// own hicolor theme: a tray host draws the icon at its panel's size times the
// screen's scale (44 or 48 px on a 2x panel) and picks the nearest size it
// finds, so it scales a larger image down instead of the small one up.
struct TrayImage {
  const char* resource;
  const char* path;  // below the folder
};
constexpr TrayImage TRAY_IMAGES[] = {
    {RESOURCE_ICON, "velmora.png"},
    {RESOURCE_ICON, "hicolor/32x32/apps/velmora.png"},
    {"/com/velmora/desktop/icon-128.png", "hicolor/128x128/apps/velmora.png"},
    {"/com/velmora/desktop/icon-256.png", "hicolor/256x256/apps/velmora.png"},
};
constexpr const char* TRAY_IMAGE_DIRS[] = {
    "hicolor/256x256/apps", "hicolor/256x256", "hicolor/128x128/apps", "hicolor/128x128", "hicolor/32x32/apps",
    "hicolor/32x32",        "hicolor"};

// The indicator names its image by icon name and search folder (that is what
// tray hosts take over D-Bus), so the built-in images go into a private folder
// under the user's runtime directory for the life of the process.
Result<std::string> write_icon_image(Shell& shell) {
  std::string dir = std::string(g_get_user_runtime_dir()) + "/velmora-XXXXXX";
  if (g_mkdtemp_full(dir.data(), 0700) == nullptr) {
    return fail("could not make a folder for its image in " + std::string(g_get_user_runtime_dir()) + ": " +
                os_error_text(errno));
  }
  shell.tray_dir = dir;
  for (const TrayImage& wanted : TRAY_IMAGES) {
    const std::string file = dir + "/" + wanted.path;
    const std::string folder = file.substr(0, file.rfind('/'));
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
      return fail("could not make the folder " + folder + ": " + os_error_text(errno));
    }
    GBytes* image = g_resources_lookup_data(wanted.resource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (image == nullptr) return fail("no application icon is built in");
    gsize size = 0;
    const void* data = g_bytes_get_data(image, &size);
    Status written = write_new_file(file, data, size);
    g_bytes_unref(image);
    if (!written) return fail("could not write its image " + file + ": " + written.error());
  }
  return dir;
}

// With no StatusNotifierWatcher on the bus the library falls back to a
// GtkStatusIcon, an XEmbed tray icon. Its own fallback finds the image by name
// through GTK's icon theme, which loads the theme's indexes and much of GTK's
// theme code: about 2 MiB of this process for one small image that is in
// memory already as the default window icon. So the fallback here makes the
// status icon from that image, with the tooltip, and either click opens the
// menu, as with the library's. When a watcher appears later, the library's
// own clean-up hides and releases it, as it would its own.
// Under any other display (Wayland) that icon cannot exist and GTK prints
// criticals for it, so there the fallback is nothing: the window serves, and
// the indicator still registers with a watcher that appears later (a tray
// extension switched on).
G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon is what the library's fallback hands back

    void
    popup_menu(GtkStatusIcon* icon, guint button, guint32 time, gpointer menu) {
  gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

void popup_menu_on_click(GtkStatusIcon* icon, gpointer menu) {
  popup_menu(icon, 1, gtk_get_current_event_time(), menu);
}

GtkStatusIcon* status_icon_on_x11_only(AppIndicator* indicator) {
  if (!is_x11_display()) return nullptr;
  GList* images = gtk_window_get_default_icon_list();
  if (images == nullptr) return nullptr;
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(GDK_PIXBUF(images->data));
  g_list_free(images);
  const std::string tooltip(TRAY_TOOLTIP);
  gtk_status_icon_set_name(icon, INDICATOR_ID);
  gtk_status_icon_set_title(icon, tooltip.c_str());
  gtk_status_icon_set_tooltip_text(icon, tooltip.c_str());
  GtkMenu* menu = app_indicator_get_menu(indicator);
  g_signal_connect(icon, "activate", G_CALLBACK(popup_menu_on_click), menu);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(popup_menu), menu);
  draw_status_icon_for_its_slot(icon);
  gtk_status_icon_set_visible(icon, TRUE);
  return icon;
}

G_GNUC_END_IGNORE_DEPRECATIONS

void use_own_fallback() {
  // The class stays referenced for the life of the process, as the indicator does.
  auto* indicator_class = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
  indicator_class->fallback = status_icon_on_x11_only;
}

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* shell = static_cast<Shell*>(g_object_get_data(G_OBJECT(data), "velmora-shell"));
  const auto* item = static_cast<const TrayItem*>(g_object_get_data(G_OBJECT(data), "velmora-item"));
  if (shell != nullptr && item != nullptr) handle_tray(shell->handle, item->id);
}

}  // namespace

Status create_tray(Shell& shell) {
  GtkWidget* menu = gtk_menu_new();
  for (const TrayItem& item : TRAY_ITEMS) {
    const std::string label(item.label);
    GtkWidget* entry = gtk_menu_item_new_with_label(label.c_str());
    if (entry == nullptr) return fail("could not create the menu item " + label);
    g_object_set_data(G_OBJECT(entry), "velmora-shell", &shell);
    g_object_set_data(G_OBJECT(entry), "velmora-item", const_cast<TrayItem*>(&item));
    g_signal_connect(entry, "activate", G_CALLBACK(on_item_activate), entry);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);

  auto image_dir = write_icon_image(shell);
  if (!image_dir) {
    gtk_widget_destroy(menu);
    return fail(image_dir.error());
  }
  shell.tray_menu = menu;
  return {};
}

Status place_tray_icon(Shell& shell) {
  if (shell.indicator != nullptr || shell.tray_menu == nullptr) return {};
  use_own_fallback();
  AppIndicator* indicator = app_indicator_new_with_path(
      INDICATOR_ID, ICON_NAME, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, shell.tray_dir.c_str());
  if (indicator == nullptr) return fail("the indicator could not be created");
  // Tray hosts show the title as the icon's tooltip; no text beside the icon.
  app_indicator_set_title(indicator, std::string(TRAY_TOOLTIP).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(shell.tray_menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  shell.indicator = G_OBJECT(indicator);
  return {};
}

void remove_tray_files(Shell& shell) {
  if (shell.tray_dir.empty()) return;
  for (const TrayImage& image : TRAY_IMAGES) ::unlink((shell.tray_dir + "/" + image.path).c_str());
  for (const char* folder : TRAY_IMAGE_DIRS) ::rmdir((shell.tray_dir + "/" + folder).c_str());
  ::rmdir(shell.tray_dir.c_str());
  shell.tray_dir.clear();
}

}  // namespace velmora::gtk
