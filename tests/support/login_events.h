#pragma once
// The sign-in tests' view of the application: login_done payloads collected
// as the sign-in threads emit them.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"

namespace velmora::test {

// Collects login_done payloads as the sign-in threads emit them.
struct LoginEvents {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<nlohmann::json> payloads;
  AppHandle app() {
    auto ops = std::make_shared<AppOps>();
    ops->emit = [this](std::string_view event, const Json& payload) {
      if (event != "login_done") return false;
      std::lock_guard lock(mutex);
      payloads.push_back(payload);
      arrived.notify_all();
      return true;
    };
    return AppHandle{ops};
  }
  std::vector<nlohmann::json> wait_for(size_t count) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(60), [&] { return payloads.size() >= count; });
    return payloads;
  }
};

}  // namespace velmora::test
