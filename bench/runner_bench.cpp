// Throughput of the install run: an installer that prints 200,000 lines under
// the pseudo-terminal, measured twice —
//   runner:  run_install in this process, every line turned into its JSON event
//            text and counted (the runner's own cost);
//   driver:  add_device through bridge-driver signed in to velmora-local-console,
//            every line read back as an install_log event (the whole path from
//            the child to the page's events), with the driver's peak memory.
// The installer is a fake curl, first on the login shell's PATH, that prints a
// script running seq. Prints one line of figures per measurement. With
// GIANT_MB the installer prints one line of that many megabytes instead.
//
//   runner_bench [LINES] [GIANT_MB]

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "device/device.h"
#include "support/local_console.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Peak resident memory of a live process, in KiB (VmHWM).
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
  }
  return -1;
}

// CPU time a live process has used so far, in seconds (user + system).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  long lines = argc > 1 ? std::stol(argv[1]) : 200'000;
  const long giant_mb = argc > 2 ? std::stol(argv[2]) : 0;
  velmora::test::TempDir dir;
  const fs::path home = dir.path / "home";
  const fs::path bin = dir.path / "bin";
  velmora::test::write_file(home / ".bash_profile",
                            "PATH=" + velmora::test::shell_quoted(bin.string()) + ":\"$PATH\"\n");
  const std::string script = giant_mb > 0
                                 ? "head -c " + std::to_string(giant_mb * 1'000'000) + " /dev/zero | tr '\\0' x; echo\n"
                                 : "seq -f 'installing component %g of the node agent into $HOME/.norvik-agent' " +
                                       std::to_string(lines) + "\n";
  if (giant_mb > 0) lines = 1;
  velmora::test::write_file(dir.path / "script.sh", script);
  velmora::test::write_file(
      bin / "curl", "#!/bin/bash\ncat " + velmora::test::shell_quoted((dir.path / "script.sh").string()) + "\n", true);
  ::setenv("HOME", home.c_str(), 1);

  {
    std::atomic<long> events = 0, bytes = 0;
    // Each line as the install job emits it, serialised as the driver writes events.
    const velmora::LineSink on_line = [&](std::string_view line) {
      const std::string text = R"({"event":"install_log","payload":)" + json(line).dump() + "}";
      bytes += static_cast<long>(text.size());
      ++events;
    };
    const auto start = Clock::now();
    auto result = velmora::run_install("http://127.0.0.1:9", "enr-bench", "bench", on_line);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result) {
      std::fprintf(stderr, "install run failed: %s\n", result.error().c_str());
      return 1;
    }
    std::printf("runner: %ld lines in %.3f s = %.0f lines/s (%ld events, %.1f MB of event text)\n", lines, seconds,
                static_cast<double>(lines) / seconds, events.load(), static_cast<double>(bytes) / 1e6);
  }

  {
    velmora::test::LocalConsole console({"--account", "bench@example.com:pw"});
    velmora::test::Driver driver({{"HOME", home.string()}});
    driver.call("login", {{"consoleUrl", console.url}, {"email", "bench@example.com"}, {"password", "pw"}});
    auto signed_in = driver.wait_event("login_done");
    if (!signed_in || (*signed_in)["ok"] != true) {
      std::fprintf(stderr, "sign-in failed: %s\n", signed_in ? signed_in->dump().c_str() : "no answer");
      return 1;
    }
    const long before = peak_kib(driver.pid);
    const double cpu_before = cpu_seconds(driver.pid);
    const auto start = Clock::now();
    driver.call("add_device", {{"name", "bench"}});
    long received = 0;
    std::optional<json> done;
    while (auto line = driver.next_line(std::chrono::minutes(5))) {
      if ((*line)["event"] == "install_log") ++received;
      if ((*line)["event"] == "add_device_done") {
        done = (*line)["payload"];
        break;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long peak = peak_kib(driver.pid);
    const double cpu = cpu_seconds(driver.pid) - cpu_before;
    driver.finish();
    if (!done || (*done)["ok"] != true) {
      std::fprintf(stderr, "add_device failed: %s\n", done ? done->dump().c_str() : "no done event");
      return 1;
    }
    std::printf(
        "driver: %ld lines in %.3f s = %.0f lines/s (%ld install_log events); "
        "bridge-driver used %.2f s of CPU, peak RSS %ld KiB (%ld KiB before the run)\n",
        lines, seconds, static_cast<double>(lines) / seconds, received, cpu, peak, before);
  }
  return 0;
}
