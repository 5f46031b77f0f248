// The window chrome follows the desktop's light or dark preference: the GNOME
// setting where its schema is installed, then the desktop portal where one
// runs (it answers later and wins). The page follows the same property: WebKit
// reports it to the page as prefers-color-scheme, so the page and the desktop's
// own dialogs always agree.

#include "shell/gtk/color_scheme.h"

#include <string_view>

#include "shell/gtk/background.h"
#include "shell/gtk/shell.h"

namespace velmora::gtk {

namespace {

// GTK's inverse high-contrast theme is light text on black, but WebKit takes a
// theme for dark only by a "-dark" or ":dark" in its name; the dark preference
// tells it. GTK itself ignores the preference when GTK_THEME names the theme,
// and a theme without a dark variant is loaded as it is.
bool inverse_theme(GtkSettings* settings) {
  constexpr std::string_view INVERSE = "HighContrastInverse";
  if (const char* forced = g_getenv("GTK_THEME"); forced != nullptr && *forced != '\0') {
    const std::string_view name(forced);
    return name.substr(0, name.find(':')) == INVERSE;
  }
  char* name = nullptr;
  g_object_get(settings, "gtk-theme-name", &name, nullptr);
  const bool inverse = name != nullptr && std::string_view(name) == INVERSE;
  g_free(name);
  return inverse;
}

// GTK loads its whole theme again on every set of the property, even to the
// value it has (tens of milliseconds before the first frame, and the old
// theme's memory left behind), so an unchanged preference is not set.
void set_prefer_dark(bool dark) {
  GtkSettings* settings = gtk_settings_get_default();
  dark = dark || inverse_theme(settings);
  gboolean current = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
  if ((current != FALSE) == dark) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

bool says_dark(GSettings* settings) {
  char* scheme = g_settings_get_string(settings, "color-scheme");
  const bool dark = std::string_view(scheme) == "prefer-dark";
  g_free(scheme);
  return dark;
}

void on_gsettings_scheme(GSettings* settings, const char*, gpointer) { set_prefer_dark(says_dark(settings)); }

// 1 is "prefer dark" in the portal's terms. Whether the value was one.
bool apply_portal_scheme(GVariant* value) {
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  const bool known = g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32);
  if (known) set_prefer_dark(g_variant_get_uint32(inner) == 1);
  g_variant_unref(inner);
  return known;
}

void on_portal_read(GObject* bus, GAsyncResult* result, gpointer data) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (reply == nullptr) return;  // no portal: the GNOME setting (or GTK's default) stays
  GVariant* value = g_variant_get_child_value(reply, 0);
  if (apply_portal_scheme(value)) static_cast<Shell*>(data)->scheme.portal_answered = true;
  g_variant_unref(value);
  g_variant_unref(reply);
}

void on_portal_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                       gpointer) {
  const char* space = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(params, "(&s&sv)", &space, &key, &value);
  if (std::string_view(space) == "org.freedesktop.appearance" && std::string_view(key) == "color-scheme") {
    (void)apply_portal_scheme(value);
  }
  g_variant_unref(value);
}

// The GNOME setting as read, once GTK is up and the reading has come.
void follow_gnome_setting(Shell& shell) {
  ColorScheme& scheme = shell.scheme;
  if (!scheme.following || !scheme.read || scheme.settings == nullptr) return;
  if (!scheme.portal_answered) set_prefer_dark(scheme.dark);
  g_signal_connect(scheme.settings, "changed::color-scheme", G_CALLBACK(on_gsettings_scheme), nullptr);
}

}  // namespace

// The first GSettings object loads the settings backend module and its
// database, tens of milliseconds that need nothing of GTK. Its change signal
// still arrives on the main loop (the reading thread pushes no main context
// of its own).
void start_color_scheme(Shell& shell) {
  Shell* s = &shell;  // the shell lives until the process ends
  run_in_background([s]() -> MainStep {
    GSettings* settings = nullptr;
    bool dark = false;
    if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
      if (GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)) {
        if (g_settings_schema_has_key(schema, "color-scheme")) {
          settings = g_settings_new("org.gnome.desktop.interface");
          dark = says_dark(settings);
        }
        g_settings_schema_unref(schema);
      }
    }
    return [s, settings, dark] {
      s->scheme.settings = settings;
      s->scheme.dark = dark;
      s->scheme.read = true;
      follow_gnome_setting(*s);
    };
  });
}

void follow_color_scheme(Shell& shell, GApplication* app) {
  shell.scheme.following = true;
  if (inverse_theme(gtk_settings_get_default())) set_prefer_dark(true);
  follow_gnome_setting(shell);
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  if (bus == nullptr) return;
  constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
  constexpr const char* PATH = "/org/freedesktop/portal/desktop";
  constexpr const char* IFACE = "org.freedesktop.portal.Settings";
  g_dbus_connection_signal_subscribe(bus, PORTAL, IFACE, "SettingChanged", PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_portal_changed, nullptr, nullptr);
  g_dbus_connection_call(bus, PORTAL, PATH, IFACE, "Read",
                         g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, on_portal_read, &shell);
}

}  // namespace velmora::gtk
