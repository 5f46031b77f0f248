#include "console/api.h"

namespace velmora {

std::string trim_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::string percent_encode(std::string_view text) { return std::string(text); }

Result<std::string> do_login(std::string_view, std::string_view, std::string_view, std::chrono::milliseconds) {
  return fail("not built yet");
}
Result<std::string> do_mint(std::string_view, std::string_view, std::string_view, std::chrono::milliseconds) {
  return fail("not built yet");
}
Status do_decommission(std::string_view, std::string_view, std::string_view, std::chrono::milliseconds) {
  return fail("not built yet");
}

}  // namespace velmora
