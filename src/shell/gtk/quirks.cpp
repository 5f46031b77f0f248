#include "shell/gtk/quirks.h"

#include <cstdlib>

namespace velmora::gtk {

namespace {

// The user chose a value, even an empty one.
bool user_chose(const char* name) { return std::getenv(name) != nullptr; }

// Sets the variable unless the user already has, whatever the value. The C
// library's own call: this runs before GLib is initialised.
void default_env(const char* name, const char* value) { ::setenv(name, value, 0); }

// WebKit hands rendered frames from the web process to this one as DMA-BUF
// buffers where GBM and EGL are at hand. The page is drawn without
// compositing (below), so there is nothing for the GPU to share, and the
// DMA-BUF path only adds its EGL and GBM set-up and buffers: 4.3 MiB more
// across the processes, with no faster first paint. Can go when the shell
// benchmark shows WebKit's default no larger.
void draw_into_shared_memory() { default_env("WEBKIT_DISABLE_DMABUF_RENDERER", "1"); }

// JavaScriptCore's JIT reserves and fills executable memory in every process
// that runs script: the web process, which runs the page's (this one builds no
// JavaScript context: the page's calls and their answers travel as WebKit
// messages). The page's script is small and event delivery batches its work,
// so the interpreter keeps up (the shell benchmark checks the event rate) and
// each such process is about 2.5 MiB smaller. Can go if the
// page's script ever grows heavy enough for the interpreter to show.
void run_scripts_interpreted() { default_env("JSC_useJIT", "0"); }

// Opening an X display, GTK asks GLX which visuals suit GL drawing best, and
// that keeps Mesa's GLX driver loaded for the rest of the run: about 0.5 MiB.
// Only GL drawing needs those visuals, and nothing in this window draws with
// GL while the page is drawn without compositing into shared memory. Left to
// GTK when the user chose any of the three.
bool gl_visuals_unneeded() {
  return !user_chose("GDK_GL") && !user_chose("WEBKIT_DISABLE_COMPOSITING_MODE") &&
         !user_chose("WEBKIT_DISABLE_DMABUF_RENDERER");
}

}  // namespace

void apply_environment_quirks() {
  // Decided before this program's own defaults below are in the environment.
  // GTK reads it only as it opens the display; it stays in this process's
  // environment, as no change may come once threads run, but the programs
  // this one starts never see it (they start from the user's environment).
  if (gl_visuals_unneeded()) ::setenv("GDK_GL", "disable", 1);
  draw_into_shared_memory();
  run_scripts_interpreted();
}

// Under Xvfb and on machines without a usable GPU, compositing costs time to
// first paint and tens of megabytes in the web process for no gain on a small
// static page; drawing without it measured faster and smaller. A value the
// user set for WEBKIT_DISABLE_COMPOSITING_MODE is left in charge. Can go once
// the shell benchmark shows WebKit's default policy no slower and no larger.
void apply_rendering_quirks(WebKitSettings* settings) {
  if (user_chose("WEBKIT_DISABLE_COMPOSITING_MODE")) return;
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace velmora::gtk
