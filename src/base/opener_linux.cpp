#include "base/opener.h"

#include <string_view>

namespace velmora {

// The freedesktop opener: hands the URL to the desktop's default handler.
std::string_view system_opener() { return "xdg-open"; }

}  // namespace velmora
