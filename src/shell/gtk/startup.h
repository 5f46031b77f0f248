#pragma once
// The start, from the process's first line to the tray icon in place: one
// state and one step function (startup.cpp), which every callback of the
// start calls.

#include <webkit2/webkit2.h>

#include <string>

#include "shell/gtk/sandbox.h"

namespace velmora::gtk {

struct Shell;

enum class StartStage {
  before_window,  // the application's loop has yet to activate it
  window_built,   // the first activation has built the window, or failed to
};

// What only the start uses: the page's rules being compiled, the command
// channel's check and the sandbox probe.
struct StartUp {
  StartStage stage = StartStage::before_window;
  std::string filter_dir;  // where the rules compile; set until the compile answers, which removes it
  WebKitUserContentFilter* page_filter = nullptr;  // compiled, not yet in the view
  std::string filter_error;                        // why the compile failed
  // The page's command channel: a module WebKit loads into the page's web
  // process, found beside the executable; why it cannot be, if so.
  std::string channel_error;
  SandboxProbe sandbox;
};

enum class StartEvent {
  activated,       // the application's activation: the first start's, or another start's
  rules_answered,  // the page's rules compiled, or failed to
  page_loaded,     // the page has loaded in the view
  tray_due,        // the latest the tray icon waits for the page
  exit_requested,  // an exit status was requested (request_exit), on the main loop
};

// Takes the start one step on; runs on the main loop.
void start_step(Shell& shell, StartEvent event);

}  // namespace velmora::gtk
