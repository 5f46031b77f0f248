/*
 * Gives tests temporary directories, scoped environment changes, file helpers and a driver program
 * run as a child, spoken to in lines of JSON over two pipes. Everything read from the driver
 * passes through next_raw_line, which keeps unfinished input in `pending`. call, wait_event and
 * finish store the events they meet in `events`, so waiting for one thing does not lose another.
 * OrphanReaper uses children_of to find and end processes left under the test.
 */
#include "support/support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/process.h"

namespace velmora::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the six X characters inside this string, so `path` is taken from it only
  // afterwards.
  std::string tmpl = (fs::temp_directory_path() / "velmora-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Entries cannot be removed from a directory its owner may not write to, so the rights come back
  // first, for the top directory only. Errors go to `ec` because a destructor must not throw.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path, ec);
}

// No value means the variable is unset for the scope. `old` stays empty if it was not set before,
// so the destructor unsets it rather than leaving an empty string. Nested scopes on one name must
// end in reverse order.
ScopedEnv::ScopedEnv(std::string n, std::optional<std::string> value) : name(std::move(n)) {
  if (const char* v = std::getenv(name.c_str())) old = v;
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old) {
    ::setenv(name.c_str(), old->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// The condition is tested at least once, even with a zero timeout, and again after each sleep
// before the deadline is looked at.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Binding to port 0 lets the system pick a free port, which getsockname reads back. The socket
// never listens and is closed, so connections are refused until something else takes the port.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("closed_port: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("closed_port: cannot bind to 127.0.0.1");
  return ntohs(addr.sin_port);
}

// A single quote cannot appear inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void write_file(const fs::path& path, std::string_view text, bool executable) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closed before the mode changes, so the content is written out and this stream no longer holds
  // the file open; Linux refuses to execute a file open for writing.
  out.close();
  if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A file that cannot be opened gives an empty string; children_of relies on this for processes
// that vanish during its scan.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The words of `launcher` come before the driver's path, so {"a", "b"} runs "a b DRIVER"; an empty
// one starts the driver directly.
Driver::Driver(const std::vector<std::pair<std::string, std::string>>& env, const fs::path& cwd,
               const std::vector<std::string>& launcher) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  SpawnOptions opts;
  opts.argv = launcher;
  opts.argv.push_back(VELMORA_BRIDGE_DRIVER);
  opts.env = env;
  opts.cwd = cwd.string();
  opts.stdin_fd = in_pipe[0];
  opts.stdout_fd = out_pipe[1];
  // The child's pipe ends are closed here afterwards; holding its output end would hide the end of
  // file when the driver exits.
  auto started = spawn_process(opts);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (!started) throw std::runtime_error("bridge-driver: " + started.error());
  pid = *started;
  to_child = in_pipe[1];
  from_child = out_pipe[0];
  ::signal(SIGPIPE, SIG_IGN);
}

Driver::~Driver() {
  if (to_child >= 0) ::close(to_child);
  if (from_child >= 0) ::close(from_child);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// A pipe may accept only part of the data, hence the loop. The constructor ignores SIGPIPE for the
// whole process, so a driver that has gone makes write fail and this throw.
void Driver::send_raw(const std::string& line) {
  std::string data = line + "\n";
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(to_child, data.data() + off, data.size() - off);
    if (n <= 0) throw std::runtime_error("bridge-driver: write failed");
    off += static_cast<size_t>(n);
  }
}

std::optional<nlohmann::json> Driver::next_line(std::chrono::milliseconds timeout) {
  auto line = next_raw_line(timeout);
  if (!line) return std::nullopt;
  return nlohmann::json::parse(*line);
}

// Buffered lines are returned before the clock is checked, so they come even with no time left. If
// one read brings "a\nb", this returns "a" and keeps "b" for the next call. Both timeout and end
// of output give nullopt.
std::optional<std::string> Driver::next_raw_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{from_child, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(from_child, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending.append(buf, static_cast<size_t>(n));
  }
}

std::string call_text_line(const std::string& text) { return nlohmann::json{{"call", text}}.dump(); }

// The text is the arguments, a newline, then the name: "f" with [1] gives "[1]\nf". Dumping it as
// JSON escapes that newline, so the message stays one line.
std::string call_line(const std::string& name, const nlohmann::json& args) {
  return call_text_line(args.dump() + "\n" + name);
}

nlohmann::json resolved(const nlohmann::json& value) { return {{"ok", true}, {"value", value}}; }
nlohmann::json rejected(const std::string& text) { return {{"ok", false}, {"error", text}}; }

// The first line that is not an event is taken as the answer, without matching it to `name`, so an
// earlier raw call's answer must be read first. Events met on the way are kept for wait_event, and
// the timeout covers the whole wait.
nlohmann::json Driver::call(const std::string& name, const nlohmann::json& args, std::chrono::milliseconds timeout) {
  send_raw(call_line(name, args));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = next_line(left);
    if (!line) throw std::runtime_error("bridge-driver: no answer to " + name);
    if (line->contains("event")) {
      events.push_back(*line);
      continue;
    }
    return line->contains("answer") ? (*line)["answer"] : *line;
  }
}

std::optional<nlohmann::json> Driver::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  // Events already read come first, oldest first. The "taken" mark stops one event from satisfying
  // two waits.
  for (auto it = events.begin(); it != events.end(); ++it) {
    if ((*it)["event"] == name && !(*it).contains("taken")) {
      (*it)["taken"] = true;
      return (*it)["payload"];
    }
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = next_line(left);
    if (!line) return std::nullopt;
    if (!line->contains("event")) continue;
    bool match = (*line)["event"] == name;
    // Marked before push_back, since the list stores a copy.
    if (match) (*line)["taken"] = true;
    events.push_back(*line);
    if (match) return (*line)["payload"];
  }
}

// Includes events already taken, but reads nothing new from the driver.
std::vector<nlohmann::json> Driver::payloads(const std::string& name) const {
  std::vector<nlohmann::json> out;
  for (const auto& e : events) {
    if (e["event"] == name) out.push_back(e["payload"]);
  }
  return out;
}

// Closing the driver's input tells it to end. The result is its exit code, or -1 if a signal ended
// it or time ran out; `pid` becomes -1 so the destructor does not signal a reaped process.
int Driver::finish(std::chrono::milliseconds timeout) {
  if (to_child >= 0) {
    ::close(to_child);
    to_child = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Keep reading so the driver never blocks on a full pipe while ending.
  while (auto line = next_line(
             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
    if (line->contains("event")) events.push_back(*line);
  }
  for (;;) {
    int status = 0;
    // Checked before the deadline, so a driver that has already exited still yields its code when
    // draining used up the time.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
      return -1;
    }
    ::usleep(10'000);
  }
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": comm may hold spaces, so start after the last ')'.
    std::string stat = slurp(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // For "12 (a b) S 7" the rest is " S 7", giving state S and parent 7.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// As subreaper, this process becomes the parent of descendants whose own parent dies, which lets
// children_of find them.
OrphanReaper::OrphanReaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("PR_SET_CHILD_SUBREAPER failed");
}

OrphanReaper::~OrphanReaper() {
  // Again until none is left: a dying child may hand its own children to us.
  for (auto children = children_of(::getpid()); !children.empty(); children = children_of(::getpid())) {
    // This takes every child of the process, not just adopted ones, so a Driver or LocalConsole
    // still in use must end before the reaper does.
    for (pid_t child : children) ::kill(child, SIGKILL);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace velmora::test
