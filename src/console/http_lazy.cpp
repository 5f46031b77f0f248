// The HTTP client loaded on first use. libcurl with its TLS, HTTP/2, LDAP
// and Kerberos libraries is some megabytes mapped and a good share of the
// dynamic linker's work at start, and a signed-out first screen makes no
// request; so the application maps it only when the first request is made.
// Requests run on job threads, never on the main thread, so the window and
// the tray never wait for the load.

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/os.h"
#include "console/http.h"

namespace velmora::http {

namespace {

using Entry = void (*)(const Request*, Reply*);

struct Module {
  Entry perform = nullptr;
  std::string error;  // why it could not be loaded
};

// The module's place relative to the executable, the same in the build tree
// and in an installed system.
std::string module_path() {
  std::string exe(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n <= 0 || static_cast<size_t>(n) >= exe.size()) return {};
  exe.resize(static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/') + 1) + VELMORA_HTTP_MODULE;
}

const Module& module() {
  static Module loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string path = module_path();
    if (path.empty()) {
      loaded.error = "cannot find the executable: " + os_error_text(errno);
      return;
    }
    // Kept for the life of the process; RTLD_LOCAL keeps its libraries' names to itself.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      loaded.error = why != nullptr ? why : path;
      return;
    }
    loaded.perform = reinterpret_cast<Entry>(::dlsym(handle, "velmora_http_perform"));
    if (loaded.perform == nullptr) loaded.error = path + ": no velmora_http_perform";
  });
  return loaded;
}

}  // namespace

Reply perform(const Request& request) {
  const Module& client = module();
  Reply reply;
  if (client.perform == nullptr) {
    reply.description = request.url + ": Network Error: could not load the HTTP client: " + client.error;
    return reply;
  }
  client.perform(&request, &reply);
  return reply;
}

}  // namespace velmora::http
