#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "support/agent_home.h"

namespace velmora {
namespace {

using test::TempHome;
using test::write_file;
namespace fs = std::filesystem;

TEST(ParsePid, FollowsThePidFileRules) {
  struct Row {
    std::string text;
    std::optional<int32_t> pid;
  };
  const Row rows[] = {
      {"4242", 4242},
      {"  4242\n", 4242},
      {"+04242", 4242},
      {"\t\r\n 17 \v\f", 17},
      {"\u00a0\u2003"
       "17\u3000\u2028",
       17},  // Unicode white space around it
      {"2147483647", 2147483647},
      {"000000000000000000007", 7},
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {"abc", std::nullopt},
      {"42a", std::nullopt},
      {"12 34", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\uff14\uff12", std::nullopt},  // fullwidth digits are not ASCII digits
      {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
      // Valid numbers but no process: kill would read them as groups or options.
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"-5", std::nullopt},
      {"-2147483648", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_pid(row.text), row.pid) << "text: \"" << row.text << '"';
}

TEST(AgentConfig, ReadsOnlyStringScalars) {
  struct Row {
    std::string yaml;
    std::optional<std::string> node_id;
    std::optional<std::string> console_url = std::nullopt;
  };
  const auto none = std::nullopt;
  const Row rows[] = {
      {"node_id: n-1\nconsole_url: https://console.example\n", "n-1", "https://console.example"},
      {"node_id: 12345\n", none},
      {"node_id: \"12345\"\n", "12345"},
      {"node_id: '12345'\n", "12345"},
      {"node_id: \"\"\n", ""},
      {"node_id:\n", none},
      {"node_id: ~\n", none},
      {"node_id: null\n", none},
      {"node_id: NULL\n", none},
      {"node_id: True\n", none},
      {"node_id: FALSE\n", none},
      {"node_id: -12\n", none},
      {"node_id: 0o17\n", none},
      {"node_id: 0x1F\n", none},
      {"node_id: 1.5\n", none},
      {"node_id: 1.\n", none},
      {"node_id: .5e-3\n", none},
      {"node_id: 6E10\n", none},
      {"node_id: -.Inf\n", none},
      {"node_id: .NaN\n", none},
      // Plain scalars that YAML 1.1 would read otherwise are text in 1.2.
      {"node_id: yes\n", "yes"},
      {"node_id: off\n", "off"},
      {"node_id: 0b101\n", "0b101"},
      {"node_id: 0o8\n", "0o8"},
      {"node_id: 1_000\n", "1_000"},
      {"node_id: 12:30\n", "12:30"},
      {"node_id: .\n", "."},
      {"node_id: nULL\n", "nULL"},
      {"node_id: [a]\n", none},
      {"node_id: {a: b}\n", none},
      {"node_id: |\n  two\n  lines\n", "two\nlines\n"},
      // Tags are looked through.
      {"node_id: !!str 123\n", "123"},
      {"node_id: ! 123\n", "123"},
      {"node_id: !custom \"x\"\n", "x"},
      {"node_id: !custom '123'\n", "123"},
      {"node_id: !custom abc\n", "abc"},
      {"node_id: !custom 123\n", none},
      {"node_id: !custom &a 123\n", none},
      {"node_id: &a !custom \"123\"\n", "123"},
      {"node_id: !custom\n  \"x\"\n", "x"},
      {"node_id: !!int \"123\"\n", none},
      {"--- !settings\nnode_id: abc\n", "abc"},
      {"\"node_id\": abc\n", "abc"},
      {"origin: &o \"n-7\"\nnode_id: *o\n", "n-7"},
      {"{node_id: a, console_url: b}\n", "a", "b"},
      {"node_id: 5\nconsole_url: https://c.example\n", none, "https://c.example"},
      {"# only a comment\n", none},
      // Not a mapping at the root, not one document, or not YAML at all.
      {"- node_id: x\n", none},
      {"just text\n", none},
      {"", none},
      {"node_id: a\n---\nnode_id: b\n", none},
      // A stray "," at the top level, which yaml-cpp's reader of all
      // documents once read as an empty document again and again, forever.
      {",\n", none},
      {"- a\n,\n", none},
      {"node_id: a\n---\n,\n", none},
      {"node_id: a: b\n", none},
      {"node_id: \"a\" x\n", none},
      {"node_id: [a\n", none},
      // An unterminated quote takes in the rest of the file, and what follows
      // a document must be YAML too.
      {"node_id: \"open\nconsole_url: [\n", none},
      {"node_id: 'open\nconsole_url: https://c.example\n", none},
      {"node_id: \"a\nb\"\n", none},
      {"node_id: a\nconsole_url: b\n...\njunk: [\n", none},
      {"node_id: a\n... junk\n", none},
      {"{node_id: a} junk\n", none},
      {"node_id: \"a\"\n\"junk\n", none},
      {"node_id: a\n]\n", none},
      {"node_id: *nowhere\n", none},
      {"node_id: *later\nother: &later x\n", none},
      {std::string(100000, '['), none},
      // Still valid: an explicit end, a directive, duplicate keys (the first
      // counts), an anchor given twice (the latest counts), a complex key.
      {"node_id: x\n...\n", "x"},
      {"%YAML 1.2\n---\nnode_id: x\n", "x"},
      {"node_id: a\nnode_id: b\nconsole_url: c\nconsole_url: d\n", "a", "c"},
      {"a: &o x\nb: &o y\nnode_id: *o\n", "y"},
      {"? [a]\n: b\nnode_id: x\n", "x"},
      {"node_id: \"a\\tb\\u00e9\"\n", "a\tb\u00e9"},
      {"node_id: >\n  folded\n  text\n", "folded text\n"},
      {"node_id: !<tag:yaml.org,2002:str> 12\n", "12"},
      {"\xEF\xBB\xBFnode_id: !custom \"123\"\n", "123"},  // byte order mark
      {"note: \"\xC3\xA9\xE2\x80\x94\"\nnode_id: !custom \"9\"\n", "9"},
      {"node_id: \"\xff\"\n", none},  // not UTF-8
      // Aliases: a value or a key given through one, an alias inside the node
      // it names, an anchor used before it is given again, unknown anchors.
      {"node_id: &a x\nconsole_url: *a\n", "x", "x"},
      {"k: &k node_id\n*k : via-key\n", "via-key"},
      {"n: &n node_id\nc: &c console_url\n*c : b\n*n : a\n", "a", "b"},
      {"? &k node_id\n: v\n*k : w\n", "v"},
      {"k: &k node_id\nnode_id: first\n*k : second\n", "first"},
      {"k: &k 5\n*k : v\nnode_id: w\n", "w"},
      {"k: &k [node_id]\n*k : v\n", none},
      {"a: &o x\nnode_id: *o\nb: &o y\nconsole_url: *o\n", "x", "y"},
      {"a: &a [*a]\nnode_id: x\n", "x"},
      {"a: &a {b: *a}\nnode_id: *a\n", none},
      {"node_id: &a [*a, *a]\nconsole_url: *a\n", none},
      {"node_id: !!str &a 12\nconsole_url: *a\n", "12", "12"},
      {"node_id: &a 12\nconsole_url: !!str *a\n", none},
      {"node_id: x\nother: *nowhere\n", none},
      {"node_id: x\nother: [*nowhere]\n", none},
      {"node_id: *a\n", none},
      {std::string("n\0o\0d\0e\0_\0i\0d\0:\0 \0x\0\n\0", 22), none},  // UTF-16, or NULs
  };
  for (const Row& row : rows) {
    TempHome home;
    write_file(home.agent() / "config.yaml", row.yaml);
    AgentConfig config = read_agent_config(home.agent());
    EXPECT_EQ(config.node_id, row.node_id) << "yaml: " << row.yaml;
    EXPECT_EQ(config.console_url, row.console_url) << "yaml: " << row.yaml;
  }
}

TEST(AgentConfig, AbsentWhenTheFileCannotBeRead) {
  TempHome home;
  EXPECT_EQ(read_agent_config(home.agent()).node_id, std::nullopt);
  fs::create_directories(home.agent() / "config.yaml");
  EXPECT_EQ(read_agent_config(home.agent()).node_id, std::nullopt);
  EXPECT_TRUE(config_exists(home.agent()));
}

fs::path account_home() {
  passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr ? fs::path(entry->pw_dir) : fs::path();
}

TEST(AgentHome, FromHomeElseTheAccountDatabase) {
  {
    test::ScopedEnv home("HOME", "/some/where");
    EXPECT_EQ(agent_home(), fs::path("/some/where/.norvik-agent"));
  }
  ASSERT_FALSE(account_home().empty());
  {
    test::ScopedEnv home("HOME", "");
    EXPECT_EQ(agent_home(), account_home() / ".norvik-agent");
  }
  {
    test::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(agent_home(), account_home() / ".norvik-agent");
    EXPECT_EQ(agent_status().agent_dir, (account_home() / ".norvik-agent").string());
  }
}

TEST(AgentHome, RelativeWithoutHomeOrAccountEntry) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to take a user id without an account entry";
  // A user id far above any real account, in a child so the test keeps its own.
  const uid_t stranger = 0x7ffe1234;
  ASSERT_EQ(::getpwuid(stranger), nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("HOME");
    if (::setuid(stranger) != 0) ::_exit(2);
    bool ok = agent_home() == fs::path(".norvik-agent") && agent_status().agent_dir == ".norvik-agent";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmora
