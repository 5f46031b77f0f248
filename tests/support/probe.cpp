// A stand-in for the programs the application starts (kill, xdg-open, the
// agent's interpreter, a program an install script runs): it appends one line
// to the file named by VELMORA_PROBE_OUT telling how it was started —
//   NAME SigIgn=HEX SigBlk=HEX fds=0,1,2
// — and exits 0; as the agent's interpreter (named python) it then waits
// for a signal, as the agent would.
// Without VELMORA_PROBE_OUT it writes the line to its standard output instead,
// after its working directory and VELMORA_PROBE_VALUE —
//   cwd=DIR value=TEXT NAME SigIgn=HEX SigBlk=HEX fds=0,1,2
// — and ends as its arguments say: `exit N`, or `term` (a SIGTERM to itself).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

int main(int, char** argv) {
  const char* out_path = std::getenv("VELMORA_PROBE_OUT");
  std::string line;
  if (out_path == nullptr) {
    char cwd[4096] = "";
    const char* value = std::getenv("VELMORA_PROBE_VALUE");
    line = std::string("cwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + " value=" + (value ? value : "-") + " ";
  }
  const std::string_view name = argv[0];
  line += name.substr(name.rfind('/') + 1);

  {
    std::ifstream status("/proc/self/status");
    std::string key, value;
    while (status >> key >> value) {
      if (key == "SigIgn:" || key == "SigBlk:") line += " " + key.substr(0, key.size() - 1) + "=" + value;
      status.ignore(1 << 20, '\n');
    }
  }

  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
  }
  std::sort(fds.begin(), fds.end());
  line += " fds=";
  for (size_t i = 0; i < fds.size(); ++i) line += (i ? "," : "") + std::to_string(fds[i]);
  line += "\n";

  if (out_path == nullptr) {
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
    if (argv[1] != nullptr && std::string_view(argv[1]) == "term") ::kill(::getpid(), SIGTERM);
    return argv[1] != nullptr && argv[2] != nullptr ? std::atoi(argv[2]) : 0;
  }
  int fd = ::open(out_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 3;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
  if (line.starts_with("python ")) ::pause();
  return 0;
}
