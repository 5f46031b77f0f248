// The HTTP client loaded on first use. libcurl with its TLS, HTTP/2, LDAP
// and Kerberos libraries is some megabytes mapped and a good share of the
// dynamic linker's work at start, and a signed-out first screen makes no
// request; so the application maps it only when the first request is made.
// Requests run on job threads, never on the main thread, so the window and
// the tray never wait for the load.

#include <dlfcn.h>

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

const Module& module() {
  static Module loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string path = beside_executable(VELMORA_HTTP_MODULE);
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
    if (loaded.perform == nullptr) {
      loaded.error = path + ": not the HTTP client module";
    }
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
