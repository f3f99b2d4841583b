// The cursor store: binding to signatures, reuse, eviction after 20 newer cursors, and the file fingerprint.
#include <gtest/gtest.h>

#include <regex>

#include "quarn/mcp/tools/cursor_store.h"
#include "quarn/mcp/tools/tests/fixture_repo.h"

namespace quarn_mcp::tools {
namespace {

std::string insert(CursorStore& s, std::uint64_t offset) {
  auto id = s.insert(cursor::offset_position(offset));
  EXPECT_TRUE(id);
  return id.value_or("");
}

TEST(CursorStore, BindsToTheSignatureOfTheCall) {
  CursorStore s;
  ASSERT_TRUE(s.resume("i:find:A", std::nullopt));
  const std::string id = insert(s, 40);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;

  // Resumable twice, with the same position.
  for (int i = 0; i < 2; ++i) {
    auto r = s.resume("i:find:A", id);
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    EXPECT_EQ(cursor::position_offset(**r), 40u);
  }
  // Another tool, arguments or index; an unknown id.
  for (const char* sig : {"i:grep:A", "i:find:B", "j:find:A"}) {
    auto r = s.resume(sig, id);
    ASSERT_FALSE(r) << sig;
    EXPECT_EQ(r.error(), (RpcError{kInvalidParams, std::string(kCursorError)}));
  }
  EXPECT_FALSE(s.resume("i:find:A", "00000000-0000-4000-8000-000000000000"));
  // A failed resume leaves the current signature alone: a new cursor still binds to "i:find:A".
  const std::string next = insert(s, 60);
  EXPECT_TRUE(s.resume("i:find:A", next));
  // Without a cursor, resume succeeds and rebinds later inserts.
  ASSERT_TRUE(s.resume("i:find:C", std::nullopt));
  const std::string c = insert(s, 1);
  EXPECT_FALSE(s.resume("i:find:A", c));
  EXPECT_TRUE(s.resume("i:find:C", c));
  // Another session's store does not know the id.
  CursorStore other;
  EXPECT_FALSE(other.resume("i:find:A", id));
}

TEST(CursorStore, KeepsTheTwentyNewest) {
  CursorStore s;
  ASSERT_TRUE(s.resume("sig", std::nullopt));
  const std::string first = insert(s, 0);
  for (int i = 0; i < 19; ++i) insert(s, i + 1);
  EXPECT_TRUE(s.resume("sig", first)) << "alive after 19 newer cursors";
  const std::string second_made_after = insert(s, 99);
  EXPECT_FALSE(s.resume("sig", first)) << "evicted by the 20th newer cursor";
  EXPECT_TRUE(s.resume("sig", second_made_after));
  EXPECT_EQ(s.size(), kMaxCursors);
}

TEST(CursorStore, PositionsAndSignatures) {
  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x0102030405060708}, ~std::uint64_t{0}}) {
    const CursorPosition p = cursor::offset_position(v);
    EXPECT_EQ(cursor::position_offset(p), v);
    for (std::size_t i = 8; i < p.size(); ++i) EXPECT_EQ(p[i], 0);
  }
  EXPECT_EQ(cursor::offset_position(0x0102)[0], 0x02);
  EXPECT_EQ(cursor::signature("id", "find", "FindFilesParams { .. }"), "id:find:FindFilesParams { .. }");
}

TEST(CursorStore, HashEntryOfAnIndexedPath) {
  testing::FixtureRepo repo({"abc", "src/lib.rs"}, false);
  auto guard = repo.shared().read();
  const quarn_search::FilePicker& picker = **guard;
  const quarn_search::IndexSnapshot& s = picker.sync();
  std::vector<const quarn_search::FileItem*> files;
  for (std::size_t i = 0; i < s.files->len(); ++i) files.push_back(&s.files->get(i));
  std::string path;
  bool seen = false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    quarn_search::simd_path::rebuild_into(files[i]->path, s.view_for(*files[i]), path);
    if (path != "abc") continue;
    seen = true;
    EXPECT_EQ(cursor::hash_entry(files, i, picker), 0xef09e0f4895a251dULL);
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace quarn_mcp::tools
