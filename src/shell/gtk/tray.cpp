// The tray icon: an Ayatana application indicator with the three items of the
// tray menu. Where no tray host runs, the library falls back to a plain status
// icon on X11 and to nothing elsewhere; the window stays the way in.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <libayatana-appindicator/app-indicator.h>

#include "app/tray_menu.h"
#include "base/fd.h"
#include "base/os.h"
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

// The indicator names its image by icon name and search folder (that is what
// tray hosts take over D-Bus), so the built-in image goes into a private folder
// under the user's runtime directory for the life of the process.
Result<std::string> write_icon_image(Shell& shell) {
  GBytes* image = g_resources_lookup_data(RESOURCE_ICON, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (image == nullptr) return fail("no application icon is built in");
  std::string dir = std::string(g_get_user_runtime_dir()) + "/velmora-XXXXXX";
  if (g_mkdtemp_full(dir.data(), 0700) == nullptr) {
    const int err = errno;
    g_bytes_unref(image);
    return fail("could not make a folder for its image in " + std::string(g_get_user_runtime_dir()) + ": " +
                os_error_text(err));
  }
  shell.tray_dir = dir;
  const std::string file = dir + "/" + ICON_NAME + ".png";
  gsize size = 0;
  const void* data = g_bytes_get_data(image, &size);
  Status written = write_new_file(file, data, size);
  g_bytes_unref(image);
  if (!written) return fail("could not write its image " + file + ": " + written.error());
  return dir;
}

// With no StatusNotifierWatcher on the bus the library falls back to a
// GtkStatusIcon, an XEmbed tray icon. Under any other display (Wayland) that
// icon cannot exist and GTK prints criticals for it, so there the fallback is
// nothing: the window serves, and the indicator still registers with a
// watcher that appears later (a tray extension switched on).
GtkStatusIcon* (*library_fallback)(AppIndicator*) = nullptr;

GtkStatusIcon* fallback_on_x11_only(AppIndicator* indicator) {
  if (library_fallback == nullptr || !is_x11_display()) return nullptr;
  return library_fallback(indicator);
}

void fall_back_on_x11_only() {
  auto* indicator_class = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
  if (indicator_class->fallback != fallback_on_x11_only) {
    library_fallback = indicator_class->fallback;
    indicator_class->fallback = fallback_on_x11_only;
  }
  // The class stays referenced for the life of the process, as the indicator does.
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
  fall_back_on_x11_only();
  AppIndicator* indicator = app_indicator_new_with_path(INDICATOR_ID, ICON_NAME,
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        shell.tray_dir.c_str());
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
  const std::string file = shell.tray_dir + "/" + ICON_NAME + ".png";
  ::unlink(file.c_str());
  ::rmdir(shell.tray_dir.c_str());
  shell.tray_dir.clear();
}

}  // namespace velmora::gtk
