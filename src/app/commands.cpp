#include "app/commands.h"

#include <array>
#include <iterator>
#include <span>

#include "agent/agent.h"
#include "app/events.h"
#include "app/jobs.h"
#include "app/session.h"
#include "app/status_json.h"
#include "base/opener.h"
#include "base/secret.h"

namespace velmora {

namespace {

// The decoded string arguments of one call, in the order of the command's keys.
using Args = std::array<std::string, 3>;

struct Command {
  std::string_view name;
  std::span<const std::string_view> keys;
  Runs runs;
  Result<Json> (*run)(const AppHandle& app, Args& args);
};

Result<Json> answer(const Status& status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

// The agent as the home shows it, and whether this application is signed in.
Result<Json> current_status() {
  const AgentStatus status = agent_status();
  // Looks without creating: before any sign-in there is no session at all.
  return agent_status_json(status, signed_in());
}

constexpr std::string_view LOGIN_KEYS[] = {"consoleUrl", "email", "password"};
constexpr std::string_view NAME_KEYS[] = {"name"};
constexpr std::string_view URL_KEYS[] = {"url"};

// Where the argument named `key` is among a command's decoded ones, found as
// this compiles: a key missing from the list is no constant and fails the build.
template <size_t N>
consteval size_t at(const std::string_view (&keys)[N], std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return i;
  }
  throw "no such key";
}

constexpr Runs MAIN = Runs::main_thread;
constexpr Runs WORKER = Runs::worker;

// The status runs `kill -0` and waits for it; start launches the agent's two
// processes (each start returns once the process has begun its program) and
// writes their pid files; stop runs `kill` and waits for it; open_url
// launches the opener. The sign-in, adding and removing only check and copy,
// and leave the waiting, and any reading of the agent home, to their own job
// threads.
const Command COMMANDS[] = {
    {"agent_status", {}, WORKER, [](const AppHandle&, Args&) { return current_status(); }},
    {"agent_start", {}, WORKER, [](const AppHandle&, Args&) { return answer(agent_start()); }},
    {"agent_stop", {}, WORKER, [](const AppHandle&, Args&) { return answer(agent_stop()); }},
    {"login", LOGIN_KEYS, MAIN,
     [](const AppHandle& app, Args& a) {
       login(app, std::move(a[at(LOGIN_KEYS, "consoleUrl")]), std::move(a[at(LOGIN_KEYS, "email")]),
             Secret::take(a[at(LOGIN_KEYS, "password")]));
       return answer({});
     }},
    {"logout",
     {},
     MAIN,
     [](const AppHandle&, Args&) {
       logout();
       return answer({});
     }},
    {"add_device", NAME_KEYS, MAIN,
     [](const AppHandle& app, Args& a) { return answer(add_device(app, std::move(a[at(NAME_KEYS, "name")]))); }},
    {"remove_device",
     {},
     MAIN,
     [](const AppHandle& app, Args&) {
       remove_device(app);
       return answer({});
     }},
    {"open_url", URL_KEYS, WORKER, [](const AppHandle&, Args& a) { return answer(open_url(a[at(URL_KEYS, "url")])); }},
};

Result<const Command*> find_command(std::string_view name) {
  for (const Command& cmd : COMMANDS) {
    if (cmd.name == name) return &cmd;
  }
  return fail(unknown_command_text(name));
}

Result<Args> decode(const Command& cmd, const Json& args) {
  Args decoded;
  for (size_t i = 0; i < cmd.keys.size(); ++i) {
    const std::string key(cmd.keys[i]);
    const Json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(key);
      if (it != args.end()) value = &*it;
    }
    const std::string name(cmd.name);
    if (value == nullptr) {
      return fail("invalid args `" + key + "` for command `" + name + "`: command " + name + " missing required key " +
                  key);
    }
    if (!value->is_string()) {
      return fail("invalid args `" + key + "` for command `" + name + "`: invalid type: expected a string, found " +
                  value->type_name());
    }
    decoded[i] = value->get<std::string>();
  }
  return decoded;
}

}  // namespace

std::string unknown_command_text(std::string_view name) { return "command " + std::string(name) + " not found"; }

Result<std::vector<std::string>> decode_args(std::string_view name, const Json& args) {
  auto cmd = find_command(name);
  if (!cmd) return fail(cmd.error());
  auto decoded = decode(**cmd, args);
  if (!decoded) return fail(decoded.error());
  return std::vector<std::string>(std::make_move_iterator(decoded->begin()),
                                  std::make_move_iterator(decoded->begin() + (*cmd)->keys.size()));
}

Runs runs_on(std::string_view name) {
  auto cmd = find_command(name);
  return cmd ? (*cmd)->runs : Runs::main_thread;
}

Result<Json> handle_command(const AppHandle& app, std::string_view name, const Json& args) {
  auto cmd = find_command(name);
  if (!cmd) return fail(cmd.error());
  auto decoded = decode(**cmd, args);
  if (!decoded) return fail(decoded.error());
  return (*cmd)->run(app, *decoded);
}

}  // namespace velmora
