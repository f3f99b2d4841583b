#include "platform/fs/resolve.h"

#include <errno.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/temp_tree.h"

namespace platform::fs {
namespace {

using common::testing::TempTree;

// realpath(3)'s answers, failures included: an empty path is ENOENT (where `canonical` says EINVAL), and
// a file named as a directory is ENOTDIR.
TEST(RealPath, ResolvesLikeRealpath) {
  TempTree t("platform-resolve");
  t.file("d/f", "x");
  std::filesystem::create_directory_symlink(t.path("d"), t.path("to-d"));
  std::filesystem::create_symlink(t.path("loop"), t.path("loop"));
  const std::string real_d = t.root().native() + "/d";
  struct Case {
    std::string path;
    std::expected<std::string, int> want;
  };
  const Case cases[] = {
      {t.path("to-d/../d/./f").native(), real_d + "/f"},
      {t.path("to-d/").native(), real_d},
      {t.path("d/missing").native(), std::unexpected(ENOENT)},
      {t.path("d/f/").native(), std::unexpected(ENOTDIR)},
      {t.path("loop").native(), std::unexpected(ELOOP)},
      {"", std::unexpected(ENOENT)},
  };
  for (const Case& c : cases) EXPECT_EQ(real_path(c.path.c_str()), c.want) << c.path;
}

// An ordinary temporary directory folds no case; paths that cannot be asked about say false.
TEST(CaseFolding, FalseWhereNothingFoldsOrNothingCanBeAsked) {
  TempTree t("platform-resolve");
  t.file("d/f", "x");
  EXPECT_FALSE(has_case_folding_attribute(t.path("d").c_str()));
  EXPECT_FALSE(has_case_folding_attribute(t.path("d/f").c_str()));
  EXPECT_FALSE(has_case_folding_attribute(t.path("missing").c_str()));
  EXPECT_FALSE(on_case_folding_volume(t.path("missing").c_str()));
}

}  // namespace
}  // namespace platform::fs
