// Loaded with LD_PRELOAD into a program under test: records every change of
// the process environment made through the C library's functions, with the
// number of threads the process has at that moment, one line each:
// "PID THREADS CALL NAME". A call that changes nothing (unsetting a variable
// that is not set, setenv without overwrite on one that is) is not recorded.
// One more line, "PID THREADS main -", marks the moment main begins: the
// threads then are those the program's libraries started as they loaded.
// The record goes to the file named by ENV_WATCH_LOG. The log is opened on
// the first change, as a program may change its environment before any
// library's constructor has run.

#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int log_fd = -2;

static int thread_count(void) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) return -1;
  int count = 0;
  for (struct dirent* entry = readdir(tasks); entry != NULL; entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

static void note(const char* call, const char* name) {
  if (log_fd == -2) {
    const char* path = getenv("ENV_WATCH_LOG");
    log_fd = path != NULL ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
  }
  if (log_fd < 0) return;
  char line[512];
  const size_t len = strcspn(name, "=");
  const int n = snprintf(line, sizeof line, "%d %d %s %.*s\n", (int)getpid(), thread_count(), call,
                         (int)(len < 300 ? len : 300), name);
  if (n > 0) (void)!write(log_fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

static int is_set(const char* name) {
  const size_t len = strcspn(name, "=");
  char key[256];
  if (len >= sizeof key) return 1;
  memcpy(key, name, len);
  key[len] = '\0';
  return getenv(key) != NULL;
}

int setenv(const char* name, const char* value, int overwrite) {
  static int (*real)(const char*, const char*, int);
  if (real == NULL) real = (int (*)(const char*, const char*, int))dlsym(RTLD_NEXT, "setenv");
  if (overwrite || !is_set(name)) note("setenv", name);
  return real(name, value, overwrite);
}

int unsetenv(const char* name) {
  static int (*real)(const char*);
  if (real == NULL) real = (int (*)(const char*))dlsym(RTLD_NEXT, "unsetenv");
  if (is_set(name)) note("unsetenv", name);
  return real(name);
}

int putenv(char* entry) {
  static int (*real)(char*);
  if (real == NULL) real = (int (*)(char*))dlsym(RTLD_NEXT, "putenv");
  note("putenv", entry);
  return real(entry);
}

int clearenv(void) {
  static int (*real)(void);
  if (real == NULL) real = (int (*)(void))dlsym(RTLD_NEXT, "clearenv");
  note("clearenv", "");
  return real();
}

typedef int (*main_function)(int, char**, char**);
static main_function program_main;

static int watched_main(int argc, char** argv, char** envp) {
  note("main", "-");
  return program_main(argc, argv, envp);
}

int __libc_start_main(main_function main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
  typedef int (*start_function)(main_function, int, char**, void (*)(void), void (*)(void), void (*)(void), void*);
  start_function real = (start_function)dlsym(RTLD_NEXT, "__libc_start_main");
  program_main = main;
  return real(watched_main, argc, argv, init, fini, rtld_fini, stack_end);
}
