// The page's content filter: the rules that keep the page off the network,
// compiled by WebKit from before the display opens and added to the view
// before the page loads.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "shell/gtk/page_filter.h"

#include "base/os.h"
#include "shell/gtk/app.h"
#include "shell/gtk/shell.h"
#include "shell/gtk/startup.h"

namespace velmora::gtk {

namespace {

// WebKit's content blocker refuses every load but the page's own scheme:
// fetches, images, sockets and frames to anywhere else never leave the view.
constexpr const char* PAGE_ONLY_RULES =
    R"([{"trigger":{"url-filter":".*"},"action":{"type":"block"}},)"
    R"({"trigger":{"url-filter":"^velmora:"},"action":{"type":"ignore-previous-rules"}}])";

struct FilterJob {
  Shell* shell;
  std::string dir;  // where WebKit compiles the rules; emptied once they are in memory
};

void remove_dir(const std::string& dir) {
  if (GDir* entries = g_dir_open(dir.c_str(), 0, nullptr)) {
    while (const char* name = g_dir_read_name(entries)) ::unlink((dir + "/" + name).c_str());
    g_dir_close(entries);
  }
  ::rmdir(dir.c_str());
}

void on_filter_compiled(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FilterJob> job(static_cast<FilterJob*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  g_object_unref(store);
  // The compiled rules stay mapped by WebKit; the file itself is not needed again.
  remove_dir(job->dir);
  Shell& shell = *job->shell;
  StartUp& start = shell.start;
  start.filter_dir.clear();
  if (filter == nullptr) {
    start.filter_error = error != nullptr ? error->message : "no filter";
    g_clear_error(&error);
  } else {
    start.page_filter = filter;
  }
  start_step(shell, StartEvent::rules_answered);
}

}  // namespace

void start_page_filter(Shell& shell) {
  StartUp& start = shell.start;
  std::string dir = std::string(g_get_user_runtime_dir()) + "/velmora-filter-XXXXXX";
  if (g_mkdtemp_full(dir.data(), 0700) == nullptr) {
    start.filter_error = "could not create " + dir + ": " + os_error_text(errno);
    return;
  }
  start.filter_dir = dir;
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
  GBytes* rules = g_bytes_new_static(PAGE_ONLY_RULES, std::strlen(PAGE_ONLY_RULES));
  webkit_user_content_filter_store_save(store, "page-only", rules, nullptr, on_filter_compiled,
                                        new FilterJob{&shell, std::move(dir)});
  g_bytes_unref(rules);
}

bool page_filter_compiling(const Shell& shell) { return !shell.start.filter_dir.empty(); }

void finish_page_filter(Shell& shell) {
  // The compile would write into its folder after any removal of ours.
  while (page_filter_compiling(shell)) g_main_context_iteration(nullptr, TRUE);
}

bool page_setup_failed(Shell& shell) {
  const StartUp& start = shell.start;
  if (!start.channel_error.empty()) {
    setup_failed(shell, "loading the page's command channel", start.channel_error);
    return true;
  }
  if (start.filter_error.empty()) return false;
  setup_failed(shell, "confining the page", start.filter_error);
  return true;
}

void load_page(Shell& shell) {
  WebKitUserContentFilter*& filter = shell.start.page_filter;
  if (shell.view == nullptr || filter == nullptr) return;
  webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(shell.view), filter);
  webkit_user_content_filter_unref(filter);
  filter = nullptr;
  webkit_web_view_load_uri(shell.view, PAGE_URI);
}

}  // namespace velmora::gtk
