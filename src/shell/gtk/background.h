#pragma once

#include <functional>

namespace velmora::gtk {

// The one way the front end runs work off the main thread, as the command
// layer's jobs do: `work` runs on a detached thread of its own
// (spawn_detached), and the step it returns then runs on the main loop, where
// it may touch the window. Nothing waits for the thread; one still running
// when the application ends ends with the process, its step never run.
using MainStep = std::move_only_function<void()>;
void run_in_background(std::move_only_function<MainStep()> work);

}  // namespace velmora::gtk
