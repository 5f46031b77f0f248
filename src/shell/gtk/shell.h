#pragma once
// The GTK front end's records, shared by its sources and by nothing else.
//
// Threads: everything here belongs to the main thread except `Shared`, which
// the application handle's operations reach from any thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "app/app_handle.h"
#include "shell/gtk/page_origin.h"
#include "shell/gtk/startup.h"

namespace velmora::gtk {

inline constexpr const char* APP_ID = "com.velmora.desktop";
inline constexpr const char* PROGRAM_NAME = "velmora";
inline constexpr const char* WINDOW_TITLE = "velmora";
inline constexpr int WINDOW_WIDTH = 440;
inline constexpr int WINDOW_HEIGHT = 660;
inline constexpr int WINDOW_MIN_WIDTH = 380;
inline constexpr int WINDOW_MIN_HEIGHT = 520;

// Where the build puts the embedded files.
inline constexpr const char* RESOURCE_PAGE = "/com/velmora/desktop/page";
inline constexpr const char* RESOURCE_ICON = "/com/velmora/desktop/icon-32.png";
inline constexpr int ICON_SIZE = 32;
inline constexpr const char* RESOURCE_BRIDGE = "/com/velmora/desktop/bridge.js";

// Events waiting for the page. Emitters append under the mutex; the main
// loop takes whole batches, so each thread's events keep their order.
//
// The queue is bounded: an emitter on another thread waits while the events
// queued and in the page's running delivery exceed EVENT_QUEUE_BYTES, so a
// child that prints faster than the page can show blocks on its own output
// and memory stays flat. The main thread never waits (it is what drains the
// queue); one event larger than the bound passes alone.
inline constexpr size_t EVENT_QUEUE_BYTES = 1024 * 1024;

// How a run of one event's payloads is written in a batch: any payloads as
// a JSON array, or string payloads without a line break as one text of them
// joined by line breaks, which the page takes as one string rather than one
// per line.
enum class RunKind { values, lines };

struct OpenRun {
  std::string name;  // the event name, as JSON text
  RunKind kind = RunKind::values;
};

// A batch of events: `runs`, the JSON text of an array of runs, a run being
// an event name and its payloads, where a run of lines holds `null` and its
// text is the next of `lines`. Two install lines and a sign-in's outcome:
// `["install_log",null,"login_done",[{"ok":true}]]`, and in `lines` one text,
// the two lines with a line break between them.
struct EventBatch {
  std::string runs;
  std::vector<std::string> lines;
  size_t bytes = 0;  // of the two together
};

struct EventQueue {
  std::mutex mutex;
  std::condition_variable room;
  // Every batch but the last is closed; the last one is open while
  // `open_run` is set, ending inside that run. Small enough that handling one
  // never stalls the page for long.
  std::deque<EventBatch> batches;
  std::optional<OpenRun> open_run;
  // The one invariant: queued_bytes is the sum of the batches' bytes, each
  // the size of its text; all text enters them through two functions that
  // keep both so.
  size_t queued_bytes = 0;
  // What the delivery the page is running took out of `batches`, until it
  // has run. Emitters wait on the two together.
  size_t delivering_bytes = 0;
  // A delivery is queued on the main loop or a script is still running in the
  // page; emitters then only append.
  bool busy = false;
  // The next delivery waits for its pause to pass, or for a whole delivery's
  // worth of events, whichever comes first.
  bool pausing = false;
  // The page is gone: events are dropped and nobody waits.
  bool closed = false;
};

// What the application handle's operations reach from other threads.
struct Shared {
  EventQueue events;
  // The first requested exit status wins; -1 until one is requested.
  std::atomic<int> exit_status{-1};
  std::thread::id main_thread;
};

// The desktop's light or dark preference (color_scheme.cpp).
struct ColorScheme {
  GSettings* settings = nullptr;  // the GNOME setting; stays for its change signal
  bool dark = false;              // what it said when read
  bool read = false;              // the reading, off the main thread, has come
  bool following = false;         // GTK is up: the window chrome follows
  bool portal_answered = false;   // the desktop portal said; it wins over the GNOME setting
};

struct Shell {
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;  // the window "main"; null before activation and once destroyed
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  GtkWidget* tray_menu = nullptr;  // the tray's menu, built before the window shows
  GObject* indicator = nullptr;    // the AppIndicator, kept for the life of the process
  std::string tray_dir;            // private folder holding the tray icon's image; removed at exit
  ColorScheme scheme;
  bool automation = false;    // launched by WebKitWebDriver in a build that allows it
  bool news_waiting = false;  // the page's title changed while the window was inactive
  gint64 active_since = 0;    // when the window last became active (monotonic time)
  guint news_timer = 0;       // says waiting news once the activation has settled
  StartUp start;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  AppHandle handle;
};

// page_events.cpp
// Queues one event for the page; callable from any thread.
bool queue_event(Shell& shell, std::string_view event, const Json& payload);

}  // namespace velmora::gtk
