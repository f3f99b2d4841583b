/*
 * Tests which base directories the index accepts and how a directory path is made relative to the
 * index root. The validate_base_path cases work in a real temporary tree holding a link to the
 * home, and the home is passed in as an argument, so the account running the tests plays no part.
 * The index_relative_dir cases use literal paths and compare either the result or the exact error
 * text. One test passes a file system with injected failures to reach the fallback for paths that
 * cannot be resolved.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/testing/temp_tree.h"
#include "platform/fs/fault_injection.h"
#include "quarn/core/index/path_utils.h"
#include "quarn/core/index/relative_dir.h"

using namespace quarn_search;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRefusal =
    "Can not run certain QUARN features in a file system root or home directories. Consider smaller per-project "
    "directories.";

class HomeTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "users" / "me" / "project");
    fs::create_symlink(root_ / "users" / "me", root_ / "link-to-home");
  }
  std::string p(const std::string& rel) const { return (root_ / rel).string(); }
  const common::testing::TempTree tree_{"quarn-idx-paths"};
  // Members are initialised in declaration order, so tree_ must stay above root_, which reads it.
  const fs::path root_ = tree_.root();
};

}  // namespace

TEST_F(HomeTree, ValidateBasePathRefusesRootAndHome) {
  const std::optional<std::string> home = p("users/me");
  struct Case {
    std::string path;
    bool root_scan, home_scan, ok;
  };
  const Case cases[] = {
      {"/", false, false, false},
      {"/", true, false, true},
      {"/usr/..", false, false, false},  // canonical form is the root
      {p("users/me"), false, false, false},
      {p("users/me"), false, true, true},
      {p("users/me") + "/", false, false, false},
      {p("users/me") + "/.", false, false, false},
      {p("link-to-home"), false, false, false},
      {p("users/me/project"), false, false, true},
      {p("users/me/project/../"), false, false, false},  // resolves to home
      // The directory holding the home directory exposes it as well.
      {p("users"), false, false, false},
      {p("users"), false, true, true},
      {p("users") + "/", false, false, false},
      {p("does/not/exist"), false, false, true},
  };
  for (const auto& c : cases) {
    auto r = path_utils::validate_base_path(c.path, c.root_scan, c.home_scan, home);
    EXPECT_EQ(r.has_value(), c.ok) << c.path << " root=" << c.root_scan << " home=" << c.home_scan;
    if (!r) {
      // The ASSERT stops the test on another error type, because the next line dereferences the
      // result of get_if.
      ASSERT_TRUE(r.error().is<Error::FilesystemRoot>());
      EXPECT_EQ(r.error().get_if<Error::FilesystemRoot>()->path.string(), c.path);  // as passed in
      EXPECT_EQ(r.error().display(), kRefusal);
    }
  }
  // Both flags accept both.
  EXPECT_TRUE(path_utils::validate_base_path("/", true, true, home).has_value());
  EXPECT_TRUE(path_utils::validate_base_path(p("users/me"), true, true, home).has_value());
}

// A path that cannot be made canonical is judged by its raw form alone: a link to the home directory
// that cannot be resolved is no longer known as the home, while the home's own path still is.
TEST_F(HomeTree, APathThatCannotBeResolvedIsJudgedRaw) {
  const std::optional<std::string> home = p("users/me");
  platform::fs::FaultInjectingFileSystem files;
  // Without this failure the same call is refused, as the link-to-home case of the previous test
  // shows.
  files.fail_canonical(p("link-to-home"), EACCES);
  EXPECT_TRUE(path_utils::validate_base_path(p("link-to-home"), false, false, home, &files).has_value());
  // One recorded call shows that resolving was tried through the injected file system before the
  // raw form was used.
  EXPECT_EQ(files.calls(p("link-to-home")), 1u);
  // Now the home cannot be resolved either, but path and home are the same string, so the raw
  // comparison still refuses it.
  files.fail_canonical(*home, EACCES);
  EXPECT_FALSE(path_utils::validate_base_path(*home, false, false, home, &files).has_value());
}

TEST(PathUtils, WithoutHomeOnlyTheRootRuleApplies) {
  const std::optional<std::string> none;
  EXPECT_FALSE(path_utils::validate_base_path("/", false, false, none).has_value());
  EXPECT_TRUE(path_utils::validate_base_path("/tmp", false, false, none).has_value());
  EXPECT_TRUE(path_utils::validate_base_path("/", true, false, none).has_value());
}

TEST(IndexRelativeDir, Cases) {
  struct Case {
    const char* root;
    const char* path;
    const char* expected;  // nullptr: error
    const char* error;
  };
  const Case cases[] = {
      {"/w", "/w", "", nullptr},
      {"/w", "/w/src/lib", "src/lib/", nullptr},
      {"/w", "/w/./a/b", "a/b/", nullptr},
      {"/w/", "/w/a//b/", "a/b/", nullptr},
      {"/w", "/w/a/../b", nullptr, "a/../b must not contain root, prefix or parent components"},
      {"/w", "/v/a", nullptr, "/v/a is outside the index root /w"},
      {"/w/src", "/w/srcx", nullptr, "/w/srcx is outside the index root /w/src"},
  };
  for (const auto& c : cases) {
    auto r = scope::index_relative_dir(c.root, c.path);
    // A null pointer marks an error case. The empty string is a valid result: the root relative to
    // itself is "".
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << c.path;
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  // The byte 0xFF is not valid UTF-8. It comes back as U+FFFD, encoded EF BF BD, and the call
  // still succeeds.
  auto bad = scope::index_relative_dir("/w", "/w/a\xff/b");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(*bad, "a\xEF\xBF\xBD/b/");
}
