#include "base/opener.h"

#include <string_view>

namespace velmora {

// LaunchServices' command-line front end.
std::string_view system_opener() { return "open"; }

}  // namespace velmora
