#include "app/notices.h"

#include "app/events.h"

namespace velmora {

namespace {

bool is_control(std::string_view command) { return command == "agent_start" || command == "agent_stop"; }
bool is_job(std::string_view command) { return command == "add_device" || command == "remove_device"; }

StoppedNotice status_read(AgentWatch& watch, std::uint64_t began, const Result<Json>& answer) {
  // A read that overlapped anything done to the agent tells nothing of it.
  if (began != watch.doings || watch.controls > 0 || watch.jobs > 0) return StoppedNotice::keep;
  if (!answer || !answer->is_object()) return StoppedNotice::keep;
  const auto running = answer->find("running");
  if (running == answer->end() || !running->is_boolean()) return StoppedNotice::keep;
  if (running->get<bool>()) {
    // Going after the user's Stop: still on its way out.
    if (watch.seen != AgentSeen::stopping) watch.seen = AgentSeen::running;
    return StoppedNotice::withdraw;
  }
  const bool on_its_own = watch.seen == AgentSeen::running;
  watch.seen = AgentSeen::stopped;
  return on_its_own ? StoppedNotice::show : StoppedNotice::keep;
}

}  // namespace

std::uint64_t call_begins(AgentWatch& watch, std::string_view command) {
  if (is_control(command)) {
    ++watch.controls;
    ++watch.doings;
    watch.seen = command == "agent_stop" ? AgentSeen::stopping : AgentSeen::unknown;
  } else if (is_job(command)) {
    ++watch.doings;
  }
  return watch.doings;
}

StoppedNotice call_answered(AgentWatch& watch, std::string_view command, std::uint64_t began,
                            const Result<Json>& answer) {
  if (command == "agent_status") return status_read(watch, began, answer);
  if (is_control(command)) {
    if (watch.controls > 0) --watch.controls;
    ++watch.doings;
    return command == "agent_start" && answer ? StoppedNotice::withdraw : StoppedNotice::keep;
  }
  // add_device rejected (signed out) started nothing.
  if (is_job(command) && answer) {
    ++watch.jobs;
    ++watch.doings;
    // The notice's Start must not race the job for the agent.
    return StoppedNotice::withdraw;
  }
  return StoppedNotice::keep;
}

std::optional<JobNotice> job_ended(AgentWatch& watch, std::string_view event, const Json& payload) {
  const bool added = event == ADD_DEVICE_DONE;
  if (!added && event != REMOVE_DEVICE_DONE) return std::nullopt;
  if (watch.jobs > 0) --watch.jobs;
  ++watch.doings;
  // A removal stops the agent, which may take its time; an install leaves it
  // as the script did.
  watch.seen = added ? AgentSeen::unknown : AgentSeen::stopping;
  const auto said_ok = payload.is_object() ? payload.find("ok") : payload.end();
  const bool ok = said_ok != payload.end() && *said_ok == true;
  if (ok) return JobNotice{added ? INSTALLED_TITLE : REMOVED_TITLE, std::string(added ? INSTALLED_BODY : REMOVED_BODY)};
  std::string error;
  if (payload.is_object()) {
    const auto it = payload.find("error");
    if (it != payload.end() && it->is_string()) error = it->get<std::string>();
  }
  if (error.empty()) error = added ? "install failed" : "removal failed";
  return JobNotice{added ? INSTALL_FAILED_TITLE : REMOVAL_FAILED_TITLE, std::move(error), true};
}

bool may_start_from_notice(const AgentWatch& watch) {
  return watch.seen == AgentSeen::stopped && watch.controls == 0 && watch.jobs == 0;
}

}  // namespace velmora
