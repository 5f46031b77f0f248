// The window's main thread never opens a file of the agent home: a slow disk,
// or a config.yaml that takes long to read, would freeze the window. This
// binary has an open() of its own, which notes each path opened on the thread
// that runs the commands the table keeps on the main thread.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/tray_menu.h"
#include "support/support.h"

namespace {

// Set on the thread that stands for the window's main thread.
thread_local bool WATCHED = false;
std::mutex OPENED_MUTEX;
std::vector<std::string> OPENED;

int open_with(const char* symbol, const char* path, int flags, va_list modes) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(modes, mode_t);
  if (WATCHED && path != nullptr) {
    std::lock_guard lock(OPENED_MUTEX);
    OPENED.emplace_back(path);
  }
  using Open = int (*)(const char*, int, ...);
  static const Open real_open = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open"));
  static const Open real_open64 = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open64"));
  return (std::string_view(symbol) == "open" ? real_open : real_open64)(path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list modes;
  va_start(modes, flags);
  int fd = open_with("open", path, flags, modes);
  va_end(modes);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list modes;
  va_start(modes, flags);
  int fd = open_with("open64", path, flags, modes);
  va_end(modes);
  return fd;
}

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The events of the jobs the commands start, collected from their threads.
struct Events {
  std::mutex mutex;
  std::condition_variable arrived;
  std::set<std::string> names;
  AppHandle app() {
    auto ops = std::make_shared<AppOps>();
    ops->emit = [this](std::string_view event, const Json&) {
      std::lock_guard lock(mutex);
      names.emplace(event);
      arrived.notify_all();
      return true;
    };
    ops->show_window = [](std::string_view) { return true; };
    return AppHandle{ops};
  }
  bool wait_for(const std::string& name) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, 60s, [&] { return names.contains(name); });
  }
};

TEST(MainThread, OpensNoFileOfTheAgentHome) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path.string());
  const fs::path agent = home.path / ".norvik-agent";
  const std::string console = "http://127.0.0.1:" + std::to_string(test::closed_port());
  test::write_file(agent / "config.yaml", "node_id: n-1\nconsole_url: " + console + "\n");
  test::write_file(agent / "agent.pid", "1\n");
  test::write_file(agent / "gateway.pid", "1\n");
  test::write_file(agent / "agent.log", "");

  struct Call {
    std::string name;
    Json args;
    std::string done;  // the event that ends the job it starts, if any
  };
  const Call calls[] = {
      {"login", {{"consoleUrl", console}, {"email", "a@b.example"}, {"password", "pw"}}, "login_done"},
      {"logout", nullptr, ""},
      {"add_device", {{"name", "desk"}}, ""},
      {"remove_device", nullptr, "remove_device_done"},
  };
  Events events;
  const AppHandle app = events.app();
  for (const Call& call : calls) {
    ASSERT_EQ(runs_on(call.name), Runs::main_thread) << call.name;
    WATCHED = true;
    (void)handle_command(app, call.name, call.args);
    WATCHED = false;
    if (!call.done.empty()) {
      EXPECT_TRUE(events.wait_for(call.done)) << call.name;
    }
  }
  for (const char* item : {"show", "uninstall"}) {
    WATCHED = true;
    handle_tray(app, item);
    WATCHED = false;
  }
  std::lock_guard lock(OPENED_MUTEX);
  for (const std::string& path : OPENED) {
    EXPECT_FALSE(fs::path(path).lexically_normal().string().starts_with(agent.string()))
        << "opened on the main thread: " << path;
  }
}

}  // namespace
}  // namespace velmora
