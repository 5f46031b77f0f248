/*
 * Answers install, uninstall and add requests at once with a fixed failure, whatever the
 * arguments; a remove request returns without effect.
 */
#include "device/device.h"

namespace velmora {

Status run_install(const AppHandle&, std::string_view, std::string_view, std::string_view) {
  return fail("not built yet");
}
Status run_uninstall(const AppHandle&, std::string_view) { return fail("not built yet"); }
Status add_device(const AppHandle&, std::string) { return fail("adding a device is not built yet"); }
void remove_device(const AppHandle&) {}

}  // namespace velmora
