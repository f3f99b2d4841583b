/*
 * Checks when a repository directory counts as safe to use, and how single-quoted tokens are split
 * off a string. The caller's uid, environment variables and current directory are injected, so
 * results depend on each test's own values. Ownership is tested first, then configuration entries
 * on a checkout given to another user, where the owner alone would lead to refusal. Tests that
 * need that checkout skip themselves when the owner cannot be changed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "quarn/core/git/git_dirs.h"
#include "common/testing/temp_tree.h"

namespace quarn_search::git_dirs {
namespace {

using common::testing::TempTree;
namespace fs = std::filesystem;

// Must equal the number in the SUDO_UID strings below and differ from the caller uids 0 and 1000.
constexpr uid_t kOther = 4242;

// emplace keeps a value the test already supplied, so the system configuration is off only by
// default. The lambda copies the map, so the result stays valid after this function returns.
TrustEnvironment env_of(uid_t euid, std::map<std::string, std::string> vars) {
  vars.emplace("GIT_CONFIG_NOSYSTEM", "1");
  TrustEnvironment env;
  env.euid = euid;
  env.getenv = [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.current_dir = [] { return std::optional<Path>("/nonexistent-cwd"); };
  return env;
}

// A checkout whose work tree and git directory belong to another user.
struct ForeignRepo {
  TempTree t;
  Path work_tree, git_dir, home;
  bool ok = false;
  // Both owner changes must succeed for ok to be true. This normally takes root, so tests check ok
  // first and skip otherwise.
  ForeignRepo() {
    work_tree = t.dir("parent/repo");
    git_dir = t.dir("parent/repo/.git");
    home = t.dir("home");
    ok = ::chown(work_tree.c_str(), kOther, kOther) == 0 && ::chown(git_dir.c_str(), kOther, kOther) == 0;
  }
  Path config(const std::string& name, const std::string& text) { return t.file(name, text); }
};

TEST(TrustCheck, OwnershipDecidesWithoutConfiguration) {
  TempTree t;
  auto wt = t.dir("r");
  auto g = t.dir("r/.git");
  // The real euid owns both directories, so no configuration is needed.
  EXPECT_TRUE(is_safe_directory(wt, std::nullopt, g, env_of(::geteuid(), {{"GIT_CONFIG_GLOBAL", "/nonexistent"}})));

  ForeignRepo r;
  if (!r.ok) GTEST_SKIP() << "needs to change file owners";
  EXPECT_FALSE(is_safe_directory(r.work_tree, std::nullopt, r.git_dir,
                                 env_of(1000, {{"HOME", r.home.string()}})));
  // For a caller with euid 0, the uid in SUDO_UID is accepted as owner too, and 4242 matches the
  // checkout.
  EXPECT_TRUE(is_safe_directory(r.work_tree, std::nullopt, r.git_dir,
                                env_of(0, {{"SUDO_UID", "4242"}, {"HOME", r.home.string()}})));
  // A leading plus still reads as 4242, while the minus sign below leads to refusal.
  EXPECT_TRUE(is_safe_directory(r.work_tree, std::nullopt, r.git_dir,
                                env_of(0, {{"SUDO_UID", "+4242"}, {"HOME", r.home.string()}})));
  EXPECT_FALSE(is_safe_directory(r.work_tree, std::nullopt, r.git_dir,
                                 env_of(0, {{"SUDO_UID", "-4242"}, {"HOME", r.home.string()}})));
}

TEST(TrustCheck, SafeDirectoryEntries) {
  ForeignRepo r;
  if (!r.ok) GTEST_SKIP() << "needs to change file owners";
  fs::create_directory_symlink(r.work_tree, r.t.root() / "alias");
  const std::string parent = (r.t.root() / "parent").string();
  // Caller 1000 owns neither directory, so configuration alone decides each case. Entries apply in
  // order and an empty value discards those before it: "*" followed by an empty entry gives false,
  // even when the empty one comes from the environment, which is read after the file. The key
  // matches regardless of case, as "Safe.Directory" shows. A counted pair lacking its value grants
  // nothing.
  struct Case {
    const char* what;
    std::string global;  // contents of the global config file
    std::map<std::string, std::string> vars;
    bool want;
  } cases[] = {
      {"star trusts all", "[safe]\n\tdirectory = *\n", {}, true},
      {"empty value cancels earlier", "[safe]\n\tdirectory = *\n\tdirectory =\n", {}, false},
      {"later env empty cancels file", "[safe]\n\tdirectory = *\n",
       {{"GIT_CONFIG_PARAMETERS", "'safe.directory'=''"}}, false},
      {"parent/* trusts child", "[safe]\n\tdirectory = " + parent + "/*\n", {}, true},
      {"exact path", "[safe]\n\tdirectory = " + r.work_tree.string() + "\n", {}, true},
      {"symlinked entry", "[safe]\n\tdirectory = " + (r.t.root() / "alias").string() + "\n", {}, true},
      {"relative entry ignored", "[safe]\n\tdirectory = repo\n", {}, false},
      {"other dir", "[safe]\n\tdirectory = /tmp\n", {}, false},
      {"env count pair", "", {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "Safe.Directory"},
                              {"GIT_CONFIG_VALUE_0", r.work_tree.string()}}, true},
      {"env count missing value", "", {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "safe.directory"}}, false},
      {"env parameters old form", "", {{"GIT_CONFIG_PARAMETERS", "'safe.directory=*'"}}, true},
      {"prefix form", "[safe]\n\tdirectory = %(prefix)/" + r.work_tree.string() + "\n", {}, true},
  };
  for (const auto& c : cases) {
    // Set for every case, so the home directory's files never take part; an empty string gives an
    // empty file.
    auto global = r.config("global.cfg", c.global);
    auto vars = c.vars;
    vars["GIT_CONFIG_GLOBAL"] = global.string();
    vars["HOME"] = r.home.string();
    EXPECT_EQ(is_safe_directory(r.work_tree, std::nullopt, r.git_dir, env_of(1000, vars)), c.want) << c.what;
  }
  // The parent itself is not trusted by parent/*.
  auto global = r.config("global.cfg", "[safe]\n\tdirectory = " + parent + "/*\n");
  ASSERT_EQ(::chown(parent.c_str(), kOther, kOther), 0);
  EXPECT_FALSE(is_safe_directory(parent, std::nullopt, r.git_dir,
                                 env_of(1000, {{"GIT_CONFIG_GLOBAL", global.string()}})));
}

TEST(TrustCheck, GlobalFileReplacesHomeFiles) {
  ForeignRepo r;
  if (!r.ok) GTEST_SKIP() << "needs to change file owners";
  r.config("home/.gitconfig", "[safe]\n\tdirectory = *\n");
  auto empty = r.config("empty.cfg", "");
  EXPECT_TRUE(is_safe_directory(r.work_tree, std::nullopt, r.git_dir, env_of(1000, {{"HOME", r.home.string()}})));
  // The home file still holds "*", yet naming a global file, even an empty one, keeps it from
  // being read.
  EXPECT_FALSE(is_safe_directory(r.work_tree, std::nullopt, r.git_dir,
                                 env_of(1000, {{"HOME", r.home.string()}, {"GIT_CONFIG_GLOBAL", empty.string()}})));
  // "~/" entries expand against HOME.
  r.config("home/.gitconfig", "[safe]\n\tdirectory = ~/../parent/repo\n");
  // The entry becomes home/../parent/repo, which matches only once the ".." is resolved to the
  // work tree.
  EXPECT_TRUE(is_safe_directory(r.work_tree, std::nullopt, r.git_dir, env_of(1000, {{"HOME", r.home.string()}})));
  // XDG file is read before the home file.
  r.config("home/.gitconfig", "");
  // The home file was just emptied, so trust can come only from this one.
  r.config("xdg/git/config", "[safe]\n\tdirectory = *\n");
  EXPECT_TRUE(is_safe_directory(
      r.work_tree, std::nullopt, r.git_dir,
      env_of(1000, {{"HOME", r.home.string()}, {"XDG_CONFIG_HOME", (r.t.root() / "xdg").string()}})));
}

// A token may be built from several quoted pieces joined by an escaped quote or exclamation mark:
// 'it'\''s'= gives it's and leaves "=". Input that does not open with a quote, or never closes it,
// gives no token.
TEST(SqDequote, Tokens) {
  struct Case {
    std::string_view in;
    std::optional<std::string> token;
    std::string_view rest;
  } cases[] = {
      {"'abc' x", "abc", " x"},
      {"'it'\\''s'=", "it's", "="},
      {"'wow'\\!'x'", "wow!x", ""},
      {"abc", std::nullopt, "abc"},
      {"'unterminated", std::nullopt, "'unterminated"},
  };
  for (const auto& c : cases) {
    // The step advances the view passed to it, so a copy is used. On failure the view must be
    // unchanged, hence rest equals in for the last two cases.
    std::string_view rest = c.in;
    auto tok = sq_dequote_step(rest);
    EXPECT_EQ(tok, c.token) << c.in;
    EXPECT_EQ(rest, c.rest) << c.in;
  }
}

}  // namespace
}  // namespace quarn_search::git_dirs
