#include "shell/gtk/quirks.h"

#include <cstdlib>

#include <gtk/gtk.h>

namespace velmora::gtk {

namespace {

bool user_set(const char* name) { return std::getenv(name) != nullptr; }

// Sets the variable unless the user already has, whatever the value.
void default_env(const char* name, const char* value) { g_setenv(name, value, FALSE); }

// WebKit hands rendered frames from the web process to this one as DMA-BUF
// buffers where GBM and EGL are at hand. The page is drawn without
// compositing (below), so there is nothing for the GPU to share, and the
// DMA-BUF path only adds its EGL and GBM set-up and buffers: 4.3 MiB more
// across the processes, with no faster first paint. Can go when the shell
// benchmark shows WebKit's default no larger.
void draw_into_shared_memory() { default_env("WEBKIT_DISABLE_DMABUF_RENDERER", "1"); }

// JavaScriptCore's JIT reserves and fills executable memory in the web
// process and in this one (replies to the page's commands are built in a
// JavaScript context here). The page's script is small and event delivery
// batches its work, so the interpreter keeps up (the shell benchmark checks
// the event rate) and each process is about 2.5 MiB smaller. Can go if the
// page's script ever grows heavy enough for the interpreter to show.
void run_scripts_interpreted() { default_env("JSC_useJIT", "0"); }

// Opening an X display, GTK asks GLX which visuals suit GL drawing best, and
// that keeps Mesa's GLX driver loaded for the rest of the run: about 0.5 MiB.
// Only GL drawing needs those visuals, and nothing in this window draws with
// GL while the page is drawn without compositing into shared memory. Left to
// GTK when the user chose any of the three.
bool gl_visuals_unneeded() {
  return !user_set("GDK_GL") && !user_set("WEBKIT_DISABLE_COMPOSITING_MODE") &&
         !user_set("WEBKIT_DISABLE_DMABUF_RENDERER");
}

// Whether GDK_GL is this program's value, to be taken back once GTK has read it.
bool g_gdk_gl_ours = false;

}  // namespace

void apply_environment_quirks() {
  // Decided before this program's own defaults below are in the environment.
  if (gl_visuals_unneeded()) {
    g_setenv("GDK_GL", "disable", TRUE);
    g_gdk_gl_ours = true;
  }
  draw_into_shared_memory();
  run_scripts_interpreted();
}

bool open_display() {
  const bool opened = gtk_init_check(nullptr, nullptr);
  if (g_gdk_gl_ours) g_unsetenv("GDK_GL");
  g_gdk_gl_ours = false;
  return opened;
}

// Under Xvfb and on machines without a usable GPU, compositing costs time to
// first paint and tens of megabytes in the web process for no gain on a small
// static page; drawing without it measured faster and smaller. A value the
// user set for WEBKIT_DISABLE_COMPOSITING_MODE is left in charge. Can go once
// the shell benchmark shows WebKit's default policy no slower and no larger.
void apply_rendering_quirks(WebKitSettings* settings) {
  if (std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") != nullptr) return;
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace velmora::gtk
