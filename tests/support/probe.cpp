// A stand-in for the programs the application starts (kill, xdg-open, the
// agent's interpreter, a program an install script runs): it appends one line
// to the file named by VELMORA_PROBE_OUT telling how it was started —
//   NAME SigIgn=HEX SigBlk=HEX fds=0,1,2
// — and exits 0; as the agent's interpreter (named python) it then waits
// for a signal, as the agent would.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

int main(int, char** argv) {
  const char* out_path = std::getenv("VELMORA_PROBE_OUT");
  if (out_path == nullptr) return 2;
  std::string line = argv[0];
  if (auto slash = line.rfind('/'); slash != std::string::npos) line.erase(0, slash + 1);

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

  int fd = ::open(out_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 3;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
  if (line.starts_with("python ")) ::pause();
  return 0;
}
