/*
 * Checks how the state directory is chosen, using a map in place of the process environment. Each
 * case fills the shared map before the call, and the lookup function handed to the code reads it
 * and returns pointers into its strings. The log file and the service directory are then checked
 * on top of the same choice.
 */
#include "quarn/service/state_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quarn_service {
namespace {

std::map<std::string, std::string> env;
const char* fake_getenv(const char* name) {
  const auto it = env.find(name);
  return it == env.end() ? nullptr : it->second.c_str();
}

TEST(StateDir, FallbackChain) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  };
  // An empty or relative value counts as unset: HOME=`h` falls through to USERPROFILE, and
  // TMPDIR=`t` to /tmp.
  const Case cases[] = {
      {{{"XDG_STATE_HOME", "/xdg"}, {"HOME", "/h"}}, "/xdg"},
      {{{"XDG_STATE_HOME", "rel"}, {"HOME", "/h"}}, "/h/.local/state"},
      {{{"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, "/h/.local/state"},
      {{{"HOME", "h"}, {"USERPROFILE", "/u"}}, "/u/.local/state"},
      {{{"HOME", ""}, {"TMPDIR", "/t"}}, "/t/.local/state"},
      {{{"TMPDIR", "t"}}, "/tmp/.local/state"},
      {{}, "/tmp/.local/state"},
  };
  for (const auto& c : cases) {
    env = c.vars;
    EXPECT_EQ(state_dir(fake_getenv).native(), c.want);
  }
  env = {{"HOME", "/h"}};
  EXPECT_EQ(default_log_file(fake_getenv).native(), "/h/.local/state/quarn/quarn_mcp.log");
  env = {{"XDG_STATE_HOME", "state"}, {"HOME", "/Users/a"}};
  EXPECT_EQ(default_directory(fake_getenv).native(), "/Users/a/.local/state/quarn/service");
}

}  // namespace
}  // namespace quarn_service
