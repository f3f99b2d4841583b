/*
 * Runs run_health_check over throwaway directories and checks two results together: the returned
 * verdict and the report text written to `out`. A [!] item leaves the verdict successful, while a
 * single [x] item turns it into an error. The fixture supplies an existing base directory with a
 * "db" folder inside, so a case passes or fails by which path it names. The last test needs a real
 * git checkout and skips itself without one.
 */
#include "quarn/mcp/health_check.h"

#include "common/testing/temp_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace quarn_mcp {
namespace {

namespace fs = std::filesystem;

class HealthCheckTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "db"); }
  const common::testing::TempTree tree_{"quarn-health"};
  // Must stay declared after tree_, because members are initialised in declaration order and this
  // one reads tree_.root().
  const fs::path dir_ = tree_.root();
};

TEST_F(HealthCheckTest, PassesOutsideRepositoryWithoutDatabases) {
  Args args;
  args.base_path = dir_.native();
  std::string out;
  // SetUp creates only "db", so the log's parent "newlogs" is absent here and the check must still
  // pass, unlike the relative "gone/quarn.log" in FailingItems.
  const auto r = run_health_check(args, dir_ / "newlogs" / "quarn_mcp.log", out);
  EXPECT_TRUE(r.has_value());
  EXPECT_NE(out.find("\n\n  [+] Base path: " + dir_.native() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  [!] Frecency DB: path not resolved\n  [!] History DB: path not resolved\n"), std::string::npos);
  EXPECT_NE(out.find("  [+] Log path: " + (dir_ / "newlogs" / "quarn_mcp.log").native() + "\n"), std::string::npos);
  // The expected ending is 19 bytes long including its newline, so this pins it to the very end of
  // the report.
  EXPECT_EQ(out.substr(out.size() - 19), "All checks passed.\n");
}

TEST_F(HealthCheckTest, FailingItems) {
  struct Case {
    std::optional<std::string> base, frecency, history;
    fs::path log;
    std::string expected_line;
  };
  const std::string d = dir_.native();
  // Each case spoils one item and keeps the others acceptable, so the error can come only from
  // that item. "bare.db" and "quarn.log" have no directory part at all and count as a missing
  // parent.
  const Case cases[] = {
      {d + "/missing", std::nullopt, std::nullopt, dir_ / "l.log", "  [x] Base path: directory does not exist\n"},
      {d, "bare.db", std::nullopt, dir_ / "l.log", "  [x] Frecency DB: parent directory does not exist\n"},
      {d, std::nullopt, d + "/nope/h.db", dir_ / "l.log", "  [x] History DB: parent directory does not exist\n"},
      {d, std::nullopt, std::nullopt, "quarn.log", "  [x] Log path: parent directory does not exist\n"},
      {d, std::nullopt, std::nullopt, "gone/quarn.log", "  [x] Log path: parent directory does not exist\n"},
  };
  for (const auto& c : cases) {
    Args args;
    args.base_path = c.base;
    args.frecency_db_path = c.frecency;
    args.history_db_path = c.history;
    std::string out;
    const auto r = run_health_check(args, c.log, out);
    ASSERT_FALSE(r.has_value()) << out;
    // The escapes are the UTF-8 bytes of an em dash; the space after \x94 also ends that hex
    // escape.
    EXPECT_EQ(r.error(), "Some checks failed \xE2\x80\x94 review the items marked [x] above.");
    EXPECT_NE(out.find(c.expected_line), std::string::npos) << out;
    EXPECT_EQ(out.find("All checks passed."), std::string::npos);
  }
  Args good;
  good.base_path = d;
  // Only the parent "db" exists, not f.db itself, which shows that a database file need not exist
  // yet.
  good.frecency_db_path = d + "/db/f.db";
  std::string out;
  EXPECT_TRUE(run_health_check(good, dir_ / "l.log", out).has_value());
  EXPECT_NE(out.find("  [+] Frecency DB: " + d + "/db/f.db\n"), std::string::npos);
}

TEST_F(HealthCheckTest, RepositoryFoundFromSubdirectory) {
  // Constructing a std::string from a null pointer is undefined, so an unset variable is mapped to
  // an empty string, which leads to the skip below.
  const std::string src = std::getenv("QUARN_SOURCE_DIR") ? std::getenv("QUARN_SOURCE_DIR") : "";
  if (src.empty() || !fs::exists(fs::path(src) / ".git")) GTEST_SKIP() << "not run from a git checkout";
  Args args;
  args.base_path = (fs::path(src) / "quarn").native();
  std::string out;
  ASSERT_TRUE(run_health_check(args, dir_ / "l.log", out).has_value());
  EXPECT_NE(out.find("  [+] Git repository: " + fs::canonical(src).native() + "/\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace quarn_mcp
