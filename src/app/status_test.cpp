// agent_status as the command layer answers it: the agent home's record, the
// sign-in added from the session, serialised for the page.

#include <mutex>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "app/commands.h"
#include "app/events.h"
#include "app/session.h"
#include "app/status_json.h"
#include "support/agent_home.h"

namespace velmora {
namespace {

using test::TempHome;

// What agent_status answers for signed_in, called as the page calls it.
bool signed_in_answer() {
  const Result<Json> answer = handle_command(AppHandle{}, "agent_status", nullptr);
  EXPECT_TRUE(answer.has_value()) << answer.error();
  return answer && answer->at("signed_in").get<bool>();
}

TEST(AgentStatusJson, SixMembersInOrderWithNulls) {
  AgentStatus status;
  status.agent_dir = "/home/u/.norvik-agent";
  EXPECT_EQ(wire_text(agent_status_json(status, false)),
            R"({"installed":false,"running":false,"node_id":null,"console_url":null,)"
            R"("agent_dir":"/home/u/.norvik-agent","signed_in":false})");

  status = {true, true, "n-\"1\"", "", "/h\xff/\xc3\xa9"};
  EXPECT_EQ(wire_text(agent_status_json(status, true)),
            R"({"installed":true,"running":true,"node_id":"n-\"1\"","console_url":"",)"
            "\"agent_dir\":\"/h\xEF\xBF\xBD/\xC3\xA9\",\"signed_in\":true}");
}

TEST(AgentStatus, SignedInWithoutCreatingTheSession) {
  TempHome home;
  ASSERT_EQ(session_if_created(), nullptr) << "the session must not exist before this test";
  EXPECT_FALSE(signed_in_answer());
  EXPECT_EQ(session_if_created(), nullptr);
  {
    std::lock_guard lock(session().mutex);
    session().value.token = Secret("");
  }
  EXPECT_TRUE(signed_in_answer());
  logout();
  EXPECT_FALSE(signed_in_answer());
}

}  // namespace
}  // namespace velmora
