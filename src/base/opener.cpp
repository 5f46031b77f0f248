// open_url: hands a URL to the system's opener and forgets it.

#include "base/opener.h"

#include "base/process.h"

namespace velmora {

Status open_url(std::string_view url) {
  SpawnOptions opener;
  // Two arguments and no shell: the URL arrives as one argument, byte for byte.
  opener.argv = {std::string(system_opener()), std::string(url)};
  auto pid = spawn_process(opener);
  if (!pid) return fail(pid.error());
  // The command does not wait; a detached thread collects the exit status so
  // no zombie stays behind in the long-running application.
  reap_in_background(*pid);
  return {};
}

}  // namespace velmora
