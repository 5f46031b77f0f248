// First paint seen from outside: starts a program and watches the X server
// for the first frame of its window whose pixels are not one flat colour,
// that is the first frame that shows page content rather than an empty
// window. The program itself is not touched, so every program pays the same.
//
//   paint-probe [--timeout SECONDS] -- PROGRAM [ARGS...]
//
// Standard output: `pid N` once the program runs, then `window MS` when its
// window is mapped and `paint MS` at the first frame with content, both in
// milliseconds from just before the exec. The probe then stays until the
// program ends and exits with its status (128 + signal when killed), so the
// caller may measure the program in the meantime and end it as it likes.

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Polling every 2 ms costs the X server one copy of the window (about 1 MB)
// per poll once the window exists: small beside a web view's first paint.
constexpr long POLL_NS = 2'000'000;

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void nap() {
  timespec ts{0, POLL_NS};
  nanosleep(&ts, nullptr);
}

// A window may go away between two requests; that is no reason to stop.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

long window_pid(Display* display, Window window, Atom net_wm_pid) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(display, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    if (type == XA_CARDINAL && format == 32 && count == 1)
      pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return pid;
}

// The program's viewable top-level window of a useful size, searched through
// the window manager's frames.
Window find_window(Display* display, Window under, long pid, Atom net_wm_pid, int depth) {
  Window root_return = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, under, &root_return, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(display, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    if (attrs.width >= 100 && attrs.height >= 100 && window_pid(display, children[i], net_wm_pid) == pid) {
      found = children[i];
    } else if (depth < 3) {
      found = find_window(display, children[i], pid, net_wm_pid, depth + 1);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// One grab of the window through shared memory (no copy through the socket).
struct Grab {
  Display* display = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  int width = 0, height = 0;

  void release() {
    if (image == nullptr) return;
    XShmDetach(display, &shm);
    XDestroyImage(image);
    shmdt(shm.shmaddr);
    image = nullptr;
  }

  bool prepare(Window window) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(display, window, &attrs)) return false;
    if (image != nullptr && attrs.width == width && attrs.height == height) return true;
    release();
    width = attrs.width;
    height = attrs.height;
    image = XShmCreateImage(display, attrs.visual, attrs.depth, ZPixmap, nullptr, &shm, width, height);
    if (image == nullptr) return false;
    shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    XShmAttach(display, &shm);
    shmctl(shm.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    return true;
  }

  // Whether the window now shows more than one colour.
  bool has_content(Window window) {
    if (!prepare(window)) return false;
    if (!XShmGetImage(display, window, image, 0, 0, AllPlanes)) return false;
    const unsigned long first = XGetPixel(image, 0, 0);
    for (int y = 0; y < height; ++y) {
      const auto* row =
          reinterpret_cast<const unsigned char*>(image->data) + static_cast<size_t>(y) * image->bytes_per_line;
      if (image->bits_per_pixel == 32) {
        const auto* px = reinterpret_cast<const uint32_t*>(row);
        for (int x = 0; x < width; ++x) {
          if ((px[x] & 0xffffff) != (first & 0xffffff)) return true;
        }
      } else {
        for (int x = 0; x < width; ++x) {
          if (XGetPixel(image, x, y) != first) return true;
        }
      }
    }
    return false;
  }
};

int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  double timeout_s = 60;
  int at = 1;
  for (; at < argc; ++at) {
    const std::string arg = argv[at];
    if (arg == "--") {
      ++at;
      break;
    }
    if (arg == "--timeout" && at + 1 < argc) {
      timeout_s = std::atof(argv[++at]);
    } else {
      std::fprintf(stderr, "usage: paint-probe [--timeout SECONDS] -- PROGRAM [ARGS...]\n");
      return 2;
    }
  }
  if (at >= argc) {
    std::fprintf(stderr, "usage: paint-probe [--timeout SECONDS] -- PROGRAM [ARGS...]\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "paint-probe: cannot open the display\n");
    return 2;
  }
  if (!XShmQueryExtension(display)) {
    std::fprintf(stderr, "paint-probe: the X server has no shared-memory images\n");
    return 2;
  }
  XSetErrorHandler(ignore_x_errors);
  const Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  const Window root = DefaultRootWindow(display);

  const double start = now_ms();
  pid_t pid = 0;
  if (const int err = posix_spawnp(&pid, argv[at], nullptr, nullptr, argv + at, environ); err != 0) {
    std::fprintf(stderr, "paint-probe: cannot start %s: %s\n", argv[at], std::strerror(err));
    return 2;
  }
  std::printf("pid %d\n", static_cast<int>(pid));
  std::fflush(stdout);

  Grab grab{display};
  Window window = 0;
  int wait_status = 0;
  bool ended = false;
  while (now_ms() - start < timeout_s * 1e3) {
    if (waitpid(pid, &wait_status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    if (window == 0) {
      window = find_window(display, root, pid, net_wm_pid, 0);
      if (window != 0) {
        std::printf("window %.1f\n", now_ms() - start);
        std::fflush(stdout);
      }
    }
    if (window != 0 && grab.has_content(window)) {
      std::printf("paint %.1f\n", now_ms() - start);
      std::fflush(stdout);
      break;
    }
    nap();
  }
  grab.release();
  XCloseDisplay(display);
  if (!ended && waitpid(pid, &wait_status, 0) != pid) return 1;
  return status_of(wait_status);
}
