/*
 * Creates the process's one session cell on demand; checking or signing out never creates it.
 */
#include "app/session.h"

#include <atomic>

namespace velmora {

namespace {
std::once_flag SESSION_ONCE;
std::atomic<SessionCell*> SESSION{nullptr};
}  // namespace

SessionCell& session() {
  // The release store pairs with the acquire loads, so a thread that sees the pointer also sees a
  // fully constructed cell.
  std::call_once(SESSION_ONCE, [] { SESSION.store(new SessionCell(), std::memory_order_release); });
  return *SESSION.load(std::memory_order_acquire);
}

SessionCell* session_if_created() { return SESSION.load(std::memory_order_acquire); }

bool signed_in() {
  SessionCell* cell = session_if_created();
  if (cell == nullptr) return false;
  std::lock_guard lock(cell->mutex);
  return cell->value.token.has_value();
}

void logout() {
  SessionCell* cell = session_if_created();
  if (cell == nullptr) return;
  std::lock_guard lock(cell->mutex);
  cell->value.token.reset();
}

}  // namespace velmora
