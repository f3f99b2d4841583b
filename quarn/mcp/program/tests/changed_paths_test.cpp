// Reported changed paths: lexical cleaning, resolution without following a final link, the deepest existing
// ancestor of a missing path, and the respelling on a case-insensitive volume (the volume query faked).
#include "quarn/mcp/program/changed_paths.h"
#include "quarn/mcp/program/tests/session_rig.h"

namespace quarn_mcp::program {
namespace {

using namespace quarn_mcp::testing;

TEST(ChangedPaths, ResolvedWithoutFollowingAFinalLink) {
  TempTree tree;
  tree.file("real/f.txt", "x\n");
  fs::create_directory_symlink(tree.root() / "real", tree.root() / "alias");
  fs::create_symlink("/etc/hostname", tree.root() / "ln");
  const std::string r = tree.root().string();
  auto never = [](const std::string&) { return false; };
  auto got = resolve_reported_paths(tree.root(), {"alias/f.txt", "ln", "./real/../missing/deeper.txt", r + "/real"},
                                    nullptr, never);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, (std::vector<std::string>{r + "/real/f.txt", r + "/ln", r + "/missing/deeper.txt", r + "/real"}));
  // A path through a link that leaves the directory is outside it; the answer is the path as sent.
  fs::create_directory_symlink("/tmp", tree.root() / "out");
  EXPECT_EQ(resolve_reported_paths(tree.root(), {"real/f.txt", "out/x"}, nullptr, never).error(), "out/x");
}

TEST(ChangedPaths, RespelledLikeTheIndexOnACaseInsensitiveVolume) {
  TempTree tree;
  tree.file("Src/Main.rs", "x\n");
  tree.file("docs/Read.md", "x\n");
  Rig rig;
  auto record = rig.open(tree.root(), quarn_service::SessionKind::Program, false);
  auto index = record->current_index();
  ASSERT_TRUE(eventually([&] { return index->ready(); }));
  std::vector<std::string> asked;
  auto folded = [&](const std::string& path) {
    asked.push_back(path);
    return true;
  };
  const std::string r = tree.root().string();
  auto got = resolve_reported_paths(tree.root(), {"src/main.rs", "SRC", "DOCS/read.MD", "new.txt", "src/Ma"}, index->picker,
                                    folded);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, (std::vector<std::string>{r + "/Src/Main.rs", r + "/Src", r + "/docs/Read.md", r + "/new.txt",
                                            r + "/src/Ma"}));
  EXPECT_EQ(asked.size(), 5u);
}

}  // namespace
}  // namespace quarn_mcp::program
