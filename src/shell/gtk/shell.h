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

// Whether the page's web process runs in WebKit's sandbox: as the user chose
// in WebKit's own variables, or as a quick try of bwrap says, started before
// the display opens and read just before the first web process is made.
enum class SandboxChoice { probed, user_on, user_off };
struct SandboxProbe {
  SandboxChoice choice = SandboxChoice::probed;
  pid_t pid = -1;  // the bwrap being tried, until its verdict is read
  OwnedFd errors;  // what it writes on standard error
  std::chrono::steady_clock::time_point started;
  std::string why;  // why there is no sandbox, once known
};

// What only the start uses, until the page loads: the page's rules being
// compiled, the command channel's check, the sandbox probe, and where the
// start waits for the rules. Nothing reads it once the page has loaded.
struct StartUp {
  // The page's rules: compiled on WebKit's own thread from the very start, while
  // GTK opens the display and the window is built, and added to the view
  // before the page loads.
  std::string filter_dir;  // where the rules compile; set until the compile answers, which removes it
  WebKitUserContentFilter* page_filter = nullptr;  // compiled, not yet in the view
  std::string filter_error;                        // why the compile failed
  // The page's command channel: a module WebKit loads into the page's web
  // process, found beside the executable; why it cannot be, if so.
  std::string channel_error;
  SandboxProbe sandbox;
  // The application is held while the rules compile, so its loop runs on to
  // take their answer.
  bool held = false;
  // The activation came before the rules' answer, which builds the window.
  bool window_waits = false;
  // The process ends before the application's loop ran: the loop that takes
  // the rules' answer.
  GMainLoop* ending = nullptr;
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
  std::string tray_dir;  // private folder holding the tray icon's image; removed at exit
  ColorScheme scheme;
  bool automation = false;  // launched by WebKitWebDriver in a build that allows it
  bool news_waiting = false;  // the page's title changed while the window was inactive
  gint64 active_since = 0;    // when the window last became active (monotonic time)
  guint news_timer = 0;       // says waiting news once the activation has settled
  StartUp start;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  AppHandle handle;
};

// background.cpp
// The one way the front end runs work off the main thread, as the command
// layer's jobs do: `work` runs on a detached thread of its own
// (spawn_detached), and the step it returns then runs on the main loop, where
// it may touch the window. Nothing waits for the thread; one still running
// when the application ends ends with the process, its step never run.
using MainStep = std::move_only_function<void()>;
void run_in_background(std::move_only_function<MainStep()> work);

// app.cpp
// Ends the application's loop with this status; callable from any thread.
void request_exit(Shell& shell, int status);

// A failed setup abandons the start: one line naming it on standard error, status 101.
void setup_failed(Shell& shell, std::string_view what, std::string_view error);

// The page's rules have answered: the start goes on from where it waited for
// them (building the window, loading the page, or ending).
void page_filter_answered(Shell& shell);

// page.cpp
// The web context, with the page scheme served from the embedded files and
// the page's command channel in its web process.
WebKitWebContext* create_web_context(Shell& shell);
// The view that shows the page, with the page bridge in place.
WebKitWebView* create_page_view(Shell& shell);
// Has the view's accessible report the widget's states; once the view is in its window.
void state_view_accessible(WebKitWebView* view);
// Whether the URI names one of the page's files, by their names built into
// the executable.
bool is_page_file(const char* uri);

// page_calls.cpp
// Answers the page's command calls that reach this view.
void take_page_calls(Shell& shell, WebKitWebView* view);

// page_filter.cpp
// The page loads only once every load outside its own scheme is blocked, so
// that it reaches the network only through commands. start_page_filter starts
// compiling those rules (before GTK is set up: it needs nothing of it); the
// compile's answer comes through the main loop, removes the compile's files
// and goes on with page_filter_answered. page_filter_compiling says whether
// it has yet to answer; await_page_filter takes the answer where the process
// ends before the application's loop ran, in a loop of its own, never nested
// in another. page_setup_failed reports a failed compile, or a command
// channel that cannot be loaded, as a failed start (true then); load_page
// loads the page in the view once the rules are in place.
void start_page_filter(Shell& shell);
bool page_filter_compiling(const Shell& shell);
void await_page_filter(Shell& shell);
bool page_setup_failed(Shell& shell);
void load_page(Shell& shell);

// page_events.cpp
// Queues one event for the page; callable from any thread.
bool queue_event(Shell& shell, std::string_view event, const Json& payload);

// color_scheme.cpp
// Starts reading the desktop's colour-scheme setting off the main thread, so
// that it runs beside GTK opening the display.
void start_color_scheme(Shell& shell);
// From the application's start-up on, the window chrome follows the desktop's
// light or dark preference.
void follow_color_scheme(Shell& shell, GApplication* app);

// dialog.cpp
// The page's confirm() is answered through a dialog of the desktop's own,
// parented to the window (except under WebDriver, which answers it itself).
void ask_with_native_dialogs(Shell& shell, WebKitWebView* view);

// icons.cpp
// The built-in icon at one of the sizes the build decoded (16, 32, 48, 64,
// 128, 256, 512), or null with the error set: its pixels, decoded when the
// program was built, so no image decoder (nor the system's MIME database to
// pick one) comes into play.
GdkPixbuf* icon_pixels(int size, GError** error = nullptr);
// The 32 px icon as every window's default; its absence fails the start.
[[nodiscard]] Status set_default_icon();
// The window's icon at every size, set once the page shows.
void set_window_icons(Shell& shell);
// The XEmbed fallback's image drawn sharp and whole for its slot at the display's scale.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void draw_status_icon_for_its_slot(GtkStatusIcon* icon);
G_GNUC_END_IGNORE_DEPRECATIONS

// sandbox.cpp
// Starts trying bwrap, unless the user decided in WebKit's own variables
// (WEBKIT_FORCE_SANDBOX, WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS).
void start_sandbox_probe(Shell& shell);
// Before the context's first web process: turns WebKit's sandbox on with the
// page module's folder in it read-only, or, where bwrap cannot make one, says
// on standard error, in one line, that the page runs unsandboxed and why.
// Never waits longer than the probe's limit.
void confine_web_processes(Shell& shell, WebKitWebContext* context, const std::string& module_dir);

// tray.cpp
// The setup step: the tray's menu and the image of its icon, everything of the
// tray that can fail. The error names what failed.
[[nodiscard]] Status create_tray(Shell& shell);
// Puts the icon with the menu of create_tray into the tray. The indicator's
// D-Bus set-up and a fallback icon's drawing are kept off the window's first
// frame by calling this after it.
[[nodiscard]] Status place_tray_icon(Shell& shell);
void remove_tray_files(Shell& shell);

}  // namespace velmora::gtk
