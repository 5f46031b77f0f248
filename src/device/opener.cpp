/*
 * Answers a request to open a URL with a fixed failure.
 */
#include "device/device.h"

namespace velmora {

Status open_url(std::string_view) { return fail("not built yet"); }

}  // namespace velmora
