// Cost of one agent_status call, the page's poll every 4 s, in a temporary
// agent home with config.yaml:
//   NoPidFiles           installed, stopped: no kill is run
//   LiveAgent            both pid files name live processes: one kill -0
//   DeadAgentLiveGateway the agent's pid is gone: two kill -0 runs
//   ManyAnchors          stopped, with a config.yaml of 789 KB holding 80,000
//                        anchors (the reading must stay linear in the size)
//   ManyAliases          stopped, with a config.yaml of 1,010 KB: one 512 KB
//                        string named by 170,000 aliases, and node_id given
//                        through one more (linear in the size as well)
//   PageCall             LiveAgent as the window answers the page's call:
//                        through the command table, as JSON
//   PageCallWatched      PageCall and what the window weighs each answer
//                        by for its notifications (whether the agent
//                        stopped on its own): the same cost
//   WatchAlone           that weighing alone, of one answer (nanoseconds)
// Wall-clock time, as the work is mostly in the child processes.
//
//   agent_status_bench [--benchmark_min_time=0.5]

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/agent.h"
#include "app/commands.h"
#include "app/notices.h"
#include "base/process.h"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

pid_t start(std::vector<std::string> argv) {
  velmora::SpawnOptions options;
  options.argv = std::move(argv);
  auto pid = velmora::spawn_process(options);
  if (!pid) {
    std::fprintf(stderr, "could not start a process: %s\n", pid.error().c_str());
    std::exit(1);
  }
  return *pid;
}

void run_status(benchmark::State& state, bool expect_running) {
  for (auto _ : state) {
    velmora::AgentStatus status = velmora::agent_status();
    if (status.running != expect_running || !status.installed) {
      state.SkipWithError("unexpected status");
      break;
    }
    benchmark::DoNotOptimize(status);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::string tmpl = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path home = tmpl;
  const fs::path agent = home / ".norvik-agent";
  fs::create_directories(agent);
  put(agent / "config.yaml", "node_id: \"node-7f3a\"\nconsole_url: https://console.velmora.example\nlog_level: info\n");
  ::setenv("HOME", home.c_str(), 1);

  const pid_t agent_proc = start({"sleep", "3600"});
  const pid_t gateway_proc = start({"sleep", "3600"});
  const pid_t gone = start({"true"});
  (void)velmora::wait_process(gone);

  benchmark::RegisterBenchmark("agent_status/NoPidFiles",
                               [&](benchmark::State& state) {
                                 fs::remove(agent / "agent.pid");
                                 fs::remove(agent / "gateway.pid");
                                 run_status(state, false);
                               })
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("agent_status/LiveAgent",
                               [&](benchmark::State& state) {
                                 put(agent / "agent.pid", std::to_string(agent_proc));
                                 put(agent / "gateway.pid", std::to_string(gateway_proc));
                                 run_status(state, true);
                               })
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("agent_status/DeadAgentLiveGateway",
                               [&](benchmark::State& state) {
                                 put(agent / "agent.pid", std::to_string(gone));
                                 put(agent / "gateway.pid", std::to_string(gateway_proc));
                                 run_status(state, true);
                               })
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);

  const auto page_call = [&](benchmark::State& state, bool watched) {
    put(agent / "agent.pid", std::to_string(agent_proc));
    put(agent / "gateway.pid", std::to_string(gateway_proc));
    velmora::AgentWatch watch;
    for (auto _ : state) {
      const std::uint64_t began = watched ? velmora::call_begins(watch, "agent_status") : 0;
      const velmora::Result<velmora::Json> answer = velmora::handle_command({}, "agent_status", nullptr);
      if (!answer || !answer->at("running").get<bool>()) {
        state.SkipWithError("unexpected status");
        break;
      }
      if (watched) benchmark::DoNotOptimize(velmora::call_answered(watch, "agent_status", began, answer));
      benchmark::DoNotOptimize(answer);
    }
  };
  benchmark::RegisterBenchmark("agent_status/PageCall", [&](benchmark::State& state) { page_call(state, false); })
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("agent_status/PageCallWatched", [&](benchmark::State& state) { page_call(state, true); })
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);

  benchmark::RegisterBenchmark("agent_status/WatchAlone", [&](benchmark::State& state) {
    put(agent / "agent.pid", std::to_string(agent_proc));
    put(agent / "gateway.pid", std::to_string(gateway_proc));
    const velmora::Result<velmora::Json> answer = velmora::handle_command({}, "agent_status", nullptr);
    velmora::AgentWatch watch;
    for (auto _ : state) {
      const std::uint64_t began = velmora::call_begins(watch, "agent_status");
      benchmark::DoNotOptimize(velmora::call_answered(watch, "agent_status", began, answer));
    }
  })->Unit(benchmark::kNanosecond);

  benchmark::RegisterBenchmark("agent_status/ManyAnchors",
                               [&](benchmark::State& state) {
                                 std::string text = "node_id: \"n\"\nx: [";
                                 for (int i = 0; i < 80'000; ++i)
                                   text += (i == 0 ? "&a" : ",&a") + std::to_string(i) + " v";
                                 put(agent / "config.yaml", text + "]\n");
                                 fs::remove(agent / "agent.pid");
                                 fs::remove(agent / "gateway.pid");
                                 run_status(state, false);
                               })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);

  benchmark::RegisterBenchmark("agent_status/ManyAliases",
                               [&](benchmark::State& state) {
                                 std::string text =
                                     "s: &s \"" + std::string(512 * 1024, 'x') + "\"\nn: &n node-7f3a\nx: [*s";
                                 for (int i = 1; i < 170'000; ++i) text += ",*s";
                                 put(agent / "config.yaml", text + "]\nnode_id: *n\n");
                                 fs::remove(agent / "agent.pid");
                                 fs::remove(agent / "gateway.pid");
                                 run_status(state, false);
                                 if (velmora::agent_status().node_id != "node-7f3a")
                                   state.SkipWithError("node_id not read");
                               })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (pid_t pid : {agent_proc, gateway_proc}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
