// Starts a program the way a careless parent would, to show that what the
// application starts does not inherit it: SIGPIPE and SIGQUIT ignored,
// SIGUSR1 and SIGUSR2 blocked, and descriptor 9 open without close-on-exec.
//
//   careless-launch PROGRAM [ARGUMENT]...

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGUSR2);
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  int fd = ::open("/dev/null", O_RDONLY);
  if (fd < 0 || ::dup2(fd, 9) < 0) return 3;
  if (fd != 9) ::close(fd);
  ::execv(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
