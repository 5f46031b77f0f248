#pragma once
// When the application tells the user something through the desktop's
// notifications, and what it says, free of any toolkit. The front end sends
// them only while its window is not the active one, since the window shows
// the same.
//
// The agent stopping on its own is seen in the status reads the page makes
// anyway: a read that finds it not running after one that found it running,
// with nothing the user did to the agent in between and no install or
// removal under way. A read counts only when nothing the user did overlapped
// it, so that a read begun before a Stop and answered after it changes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "base/result.h"

namespace velmora {

inline constexpr std::string_view STOPPED_TITLE = "The node agent stopped";
inline constexpr std::string_view STOPPED_BODY = "Open velmora to start it again.";
inline constexpr std::string_view STOPPED_START = "Start";
inline constexpr std::string_view INSTALLED_TITLE = "Agent installed";
inline constexpr std::string_view INSTALLED_BODY = "This device has joined your pool.";
inline constexpr std::string_view INSTALL_FAILED_TITLE = "Install failed";
inline constexpr std::string_view REMOVED_TITLE = "Device removed";
inline constexpr std::string_view REMOVED_BODY = "You can quit and delete the app.";
inline constexpr std::string_view REMOVAL_FAILED_TITLE = "Removal failed";

// What the agent looked like in the last read that counted.
enum class AgentSeen {
  unknown,  // no read yet, or the user started it or a job changed it since
  running,
  stopped,
  stopping,  // the user stopped it (or removed the device): it may take a while to go
};

struct AgentWatch {
  AgentSeen seen = AgentSeen::unknown;
  // Bumped as each of the user's doings to the agent begins and ends.
  std::uint64_t doings = 0;
  int controls = 0;  // Start and Stop calls under way
  int jobs = 0;      // install and removal jobs under way
};

// What the notice of the stopped agent should do after a step.
enum class StoppedNotice { keep, show, withdraw };

// One ended job's notice; failures carry the error text as their body.
struct JobNotice {
  std::string_view title;
  std::string body;
  bool failed = false;
};

// A command call as it arrives, before it runs (the page's own, or Start
// from the notice): what its answer is weighed against.
[[nodiscard]] std::uint64_t call_begins(AgentWatch& watch, std::string_view command);

// Its answer. A status read tells whether the agent stopped on its own; a
// Start that went well, or a job begun, makes the notice of the stopped
// agent go.
[[nodiscard]] StoppedNotice call_answered(AgentWatch& watch, std::string_view command, std::uint64_t began,
                                          const Result<Json>& answer);

// An event the command layer emitted: the notice of an ended install or
// removal, none for any other event.
[[nodiscard]] std::optional<JobNotice> job_ended(AgentWatch& watch, std::string_view event, const Json& payload);

// Whether Start from the notice may run: the agent was last seen stopped on
// its own and nothing else is being done to it.
[[nodiscard]] bool may_start_from_notice(const AgentWatch& watch);

}  // namespace velmora
