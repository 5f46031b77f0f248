// Work off the main thread, its outcome back on the main loop.

#include "shell/gtk/background.h"

#include <utility>

#include "base/os.h"
#include "shell/gtk/shell.h"

namespace velmora::gtk {

void run_in_background(std::move_only_function<MainStep()> work) {
  spawn_detached([work = std::move(work)]() mutable {
    auto* then = new MainStep(work());
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer step) {
          (*static_cast<MainStep*>(step))();
          return G_SOURCE_REMOVE;
        },
        then, [](gpointer step) { delete static_cast<MainStep*>(step); });
  });
}

}  // namespace velmora::gtk
