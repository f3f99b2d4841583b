/*
 * Tests the storage beneath the index from the bottom up: paths cut into zero-padded 16-byte
 * chunks that are shared by id, file and directory items that refer to those chunks, and the
 * fixed-capacity buffer that holds the items. An item carries only an offset and lengths, so a
 * path is interned first and the store's view is passed along whenever text is read back. The
 * later tests cover what must hold while items are pushed, copied and moved: stable addresses,
 * independent flag bits and a single owner for each content mapping.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "quarn/core/index/chunked_path_store.h"
#include "quarn/core/index/items.h"
#include "quarn/core/index/path_utils.h"
#include "quarn/core/index/split_relative.h"
#include "quarn/core/index/stable_buf.h"
#include "quarn/core/log/logger.h"

using namespace quarn_search;

namespace {

// The offset is taken before interning, since that is where the new ids start. The directory
// part's length becomes name_start, so "src/main.rs" gets len 11 and name_start 4.
ChunkedPath intern_file(ChunkedPathStore& s, std::string_view path) {
  ChunkedPath p;
  p.chunk_offset = static_cast<std::uint32_t>(s.id_count());
  s.intern(path);
  p.len = static_cast<std::uint16_t>(path.size());
  p.name_start = static_cast<std::uint16_t>(index::split_relative(path).dir.size());
  return p;
}

std::string rebuilt(const ChunkedPath& p, const ChunkedPathStore& s) {
  std::string out;
  simd_path::rebuild_into(p, s.view(), out);
  return out;
}

}  // namespace

TEST(ChunkedPathStore, InterningDeduplicatesChunks) {
  auto s = ChunkedPathStore::with_capacity(4);
  const auto a = intern_file(s, "src/main.rs");
  ASSERT_EQ(s.chunk_count(), 1u);
  SimdChunk expected;
  std::memcpy(expected.bytes.data(), "src/main.rs", 11);  // then five zero bytes
  EXPECT_EQ(s.chunks()[0], expected);
  const auto b = intern_file(s, "src/main.rs");
  // Interning the same path again adds an id but no chunk: ids grow with every path stored, chunks
  // only with new content.
  EXPECT_EQ(s.chunk_count(), 1u);
  EXPECT_EQ(s.id_count(), 2u);
  EXPECT_EQ(b.chunk_offset, a.chunk_offset + 1);

  // 16 bytes take one chunk; 17 bytes take two, the second one byte and fifteen zeros.
  auto t = ChunkedPathStore::with_capacity(4);
  intern_file(t, "0123456789abcdef");
  EXPECT_EQ(t.id_count(), 1u);
  intern_file(t, "0123456789abcdefX");
  EXPECT_EQ(t.id_count(), 3u);
  // The 17-byte path begins with the 16 bytes already stored, so its first id reuses that chunk
  // and only the tail is new: three ids, two chunks.
  EXPECT_EQ(t.chunk_count(), 2u);
  SimdChunk tail;
  tail.bytes[0] = 'X';
  EXPECT_EQ(t.chunks()[1], tail);

  // An empty path takes no id.
  intern_file(t, "");
  EXPECT_EQ(t.id_count(), 3u);
}

TEST(ChunkedPathStore, SiblingsShareLeadingChunksAndRebuild) {
  auto s = ChunkedPathStore::with_capacity(4);
  const std::string dir = "aaaaaaaaaaaaaaaa/bbbbbbbbbbbbbbb/";  // 33 bytes
  const auto x = intern_file(s, dir + "x.rs");
  const auto y = intern_file(s, dir + "y.rs");
  // The 33-byte directory fills two chunks and leaves its last slash for the third, which
  // therefore holds "/x.rs" for one file and "/y.rs" for the other. The first two ids are equal
  // and the third differs.
  EXPECT_EQ(s.ids()[x.chunk_offset], s.ids()[y.chunk_offset]);
  EXPECT_EQ(s.ids()[x.chunk_offset + 1], s.ids()[y.chunk_offset + 1]);
  EXPECT_NE(s.ids()[x.chunk_offset + 2], s.ids()[y.chunk_offset + 2]);

  // Reusing a directory's ids gives the same ids as interning from scratch.
  auto d = ChunkedPathStore::with_capacity(4);
  const auto dp = intern_file(d, dir);
  const auto before = d.id_count();
  // Only the directory's two full chunks can be reused. Its third id stands for a lone "/", while
  // the file needs "/x.rs" there, so copying all three ids would give a wrong path.
  d.intern_after_dir(dir + "x.rs", dp.chunk_offset, dir.size());
  auto plain = ChunkedPathStore::with_capacity(4);
  plain.intern(dir);
  plain.intern(dir + "x.rs");
  EXPECT_EQ(std::vector<std::uint32_t>(d.ids().begin(), d.ids().end()),
            std::vector<std::uint32_t>(plain.ids().begin(), plain.ids().end()));
  EXPECT_EQ(before, dp.chunk_offset + 3);

  // finish consumes the store, yet x and y stay usable because they hold offsets and not pointers.
  const auto frozen = std::move(s).finish();
  EXPECT_TRUE(frozen.frozen());
  EXPECT_EQ(rebuilt(x, frozen), dir + "x.rs");
  EXPECT_EQ(rebuilt(y, frozen), dir + "y.rs");

  std::string name;
  ChunkedPathStore::write_range(y, frozen.view(), name);
  EXPECT_EQ(name, "y.rs");
  ChunkedPath as_dir = x;
  // With name_start equal to len there is no name left. The output string still holds "y.rs" from
  // the previous call, so the empty result also shows that old content is replaced.
  as_dir.name_start = as_dir.len;
  ChunkedPathStore::write_range(as_dir, frozen.view(), name);
  EXPECT_EQ(name, "");

  // A name that starts inside a chunk and spans into the next one.
  auto t = ChunkedPathStore::with_capacity(1);
  // The name starts at byte 11 of 31, so 5 of its 20 bytes come from the first chunk and 15 from
  // the second.
  const auto long_name = intern_file(t, "abcdefghij/klmnopqrstuvwxyz.txt");
  ChunkedPathStore::write_range(long_name, t.view(), name);
  EXPECT_EQ(name, "klmnopqrstuvwxyz.txt");
}

TEST(SimdPath, EndsWithExtension) {
  struct Case {
    const char* path;
    const char* ext;
    bool expected;
  };
  // The comparison ignores case on both sides. Something must stand before the dot in the file
  // name, so ".rs" and "src/.rs" have no extension, and the extension must reach the end of the
  // path: "tar.gz" fits "a.tar.gz" but "tar" does not.
  const Case cases[] = {
      {"src/lib.rs", "RS", true},    {"lib.rs", "rs", true},          {".rs", "rs", false},
      {"a.rs", "rs", true},          {"src/.rs", "rs", false},        {"a.tar.gz", "gz", true},
      {"a.tar.gz", "tar.gz", true},  {"a.tar.gz", "tar", false},      {"ars", "rs", false},
      {"dir.rs/file", "rs", false},  {"x/aaaaaaaaaaaaaaaa.RS", "rs", true},  // extension across a chunk edge
      {"x/aaaaaaaaaaaaa.rs", "rs", true},
  };
  auto s = ChunkedPathStore::with_capacity(16);
  for (const auto& c : cases) {
    FileItem item;
    item.path = intern_file(s, c.path);
    EXPECT_EQ(simd_path::ends_with_extension(item, s.view(), c.ext), c.expected) << c.path << " " << c.ext;
  }
}

TEST(FileItem, WriteAbsolutePath) {
  auto s = ChunkedPathStore::with_capacity(2);
  FileItem item;
  item.path = intern_file(s, "a/b.txt");
  std::array<char, kMaxPathBytes> buf;
  EXPECT_EQ(item.write_absolute_path(s.view(), "/w", buf), "/w/a/b.txt");
  // A separator is added only when a non-empty base lacks one, so "/w" and "/w/" give the same
  // path and an empty base leaves it relative.
  EXPECT_EQ(item.write_absolute_path(s.view(), "/w/", buf), "/w/a/b.txt");
  EXPECT_EQ(item.write_absolute_path(s.view(), "", buf), "a/b.txt");

  // A result longer than 1024 bytes is cut at 1024.
  const std::string base(1020, 'x');
  // 1020 bytes of base plus the 8 bytes of "/a/b.txt" make 1028, so the last four, ".txt", are
  // lost.
  const auto cut = item.write_absolute_path(s.view(), base, buf);
  EXPECT_EQ(cut.size(), 1024u);
  EXPECT_EQ(cut.substr(1020), "/a/b");
}

TEST(DirItem, WriteDirNameAndPushDirPath) {
  auto s = ChunkedPathStore::with_capacity(4);
  std::vector<DirItem> dirs;
  path_utils::push_dir_path(dirs, s, "src/lib/");
  path_utils::push_dir_path(dirs, s, "lib/");
  path_utils::push_dir_path(dirs, s, "");
  path_utils::push_dir_path(dirs, s, "a/b/");
  path_utils::push_dir_path(dirs, s, "x");
  std::string out;
  dirs[0].write_dir_name(s.view(), out);
  EXPECT_EQ(out, "lib/");
  dirs[1].write_dir_name(s.view(), out);
  EXPECT_EQ(out, "lib/");
  dirs[2].write_dir_name(s.view(), out);
  EXPECT_EQ(out, "");
  EXPECT_EQ(dirs[3].path.len, 4);
  // A directory has no file name, so name_start equals len, and last_component_start is what
  // locates its own name: 2 for "a/b/", 4 for "src/lib/".
  EXPECT_EQ(dirs[3].path.name_start, 4);
  EXPECT_EQ(dirs[3].last_component_start, 2);
  EXPECT_EQ(dirs[4].path.len, 1);
  EXPECT_EQ(dirs[4].last_component_start, 0);
  EXPECT_EQ(dirs[0].last_component_start, 4);
  EXPECT_EQ(dirs[0].max_access_frecency.load(), 0);

  dirs[0].raise_max_access_frecency(5);
  // Raising to a lower value must do nothing; a plain store would leave 3 here.
  dirs[0].raise_max_access_frecency(3);
  EXPECT_EQ(dirs[0].max_access_frecency.load(), 5);
}

TEST(StableBuf, HeadroomAndRefusedPush) {
  std::vector<FileItem> items(5000);
  auto buf = StableBuf<FileItem>::from_vec(std::move(items));
  EXPECT_GE(buf->capacity(), 6024u);
  EXPECT_EQ(buf->len(), 5000u);

  // A vector with enough spare room keeps its capacity.
  std::vector<int> roomy;
  roomy.reserve(4096);
  roomy.push_back(1);
  EXPECT_EQ(StableBuf<int>::from_vec(std::move(roomy))->capacity(), 4096u);

  // Exactly 1024 free slots: the 1025th push is refused and logged; earlier references stay valid.
  auto exact = StableBuf<FileItem>::from_vec(std::vector<FileItem>(10));
  ASSERT_EQ(exact->capacity(), 10u + kStableBufHeadroom);
  // Kept to compare at the end: if any push reallocated the buffer, the first item would have
  // moved.
  const FileItem* first = &exact->get(0);
  for (std::size_t i = 0; i < kStableBufHeadroom; ++i) {
    FileItem f;
    // The size serves as a serial number, so the item at index 1033 must read 1023, proving that
    // the last accepted push landed and the refused one overwrote nothing.
    f.size = i;
    ASSERT_TRUE(exact->push(std::move(f)));
  }
  std::vector<std::string> logged;
  {
    // The capture covers just the refused push, and its lines are copied out before the scope
    // ends, so exactly one line is expected.
    log::CaptureForTest capture;
    EXPECT_FALSE(exact->push(FileItem{}));
    logged = capture.lines();
  }
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("ERROR"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("StableVec: capacity exhausted — dropping item to prevent reallocation"), std::string::npos);
  EXPECT_NE(logged[0].find("len=1034 capacity=1034"), std::string::npos) << logged[0];
  EXPECT_EQ(exact->len(), 10u + kStableBufHeadroom);
  EXPECT_EQ(&exact->get(0), first);
  EXPECT_EQ(exact->get(10 + 1023).size, 1023u);
}

TEST(FileItem, DeletedFlagAndContentMapping) {
  FileItem f;
  // The flags byte holds single bits and the language number together. Setting and clearing the
  // deleted bit must leave language 5 and the overflow bit as they were.
  f.flags.store(file_flags::kOverflow | (5u << file_flags::kLanguageShift));
  f.flags.fetch_or(file_flags::kDeleted);
  EXPECT_TRUE(f.is_deleted());
  EXPECT_EQ(f.language(), 5);
  f.flags.fetch_and(static_cast<std::uint8_t>(~file_flags::kDeleted));
  EXPECT_FALSE(f.is_deleted());
  EXPECT_TRUE(f.in_overflow_store());

  // Installation is first-come; the loser's mapping is released, not leaked (checked under ASan).
  EXPECT_TRUE(f.install_content_mapping(new ContentMapping(nullptr, 0)));
  EXPECT_FALSE(f.install_content_mapping(new ContentMapping(nullptr, 0)));
  // The move must empty the source; if both items kept the pointer, the mapping would be released
  // twice. Releasing then reports true once and false when nothing is left.
  FileItem moved(std::move(f));
  EXPECT_EQ(f.content_mapping.load(), nullptr);
  EXPECT_TRUE(moved.release_content_mapping());
  EXPECT_FALSE(moved.release_content_mapping());

  // A copy never takes the mapping; a move-assignment takes it and releases the target's own; an item
  // dropped with a mapping releases it (each release checked under ASan).
  FileItem holder;
  ASSERT_TRUE(holder.install_content_mapping(new ContentMapping(nullptr, 0)));
  FileItem copy(holder);
  EXPECT_EQ(copy.content_mapping.load(), nullptr);
  FileItem target;
  ASSERT_TRUE(target.install_content_mapping(new ContentMapping(nullptr, 0)));
  // The raw pointer is remembered only for comparison, to show that target ends up with the very
  // mapping holder had and not its own earlier one.
  ContentMapping* held = holder.content_mapping.load();
  target = std::move(holder);
  EXPECT_EQ(target.content_mapping.load(), held);
  EXPECT_EQ(holder.content_mapping.load(), nullptr);
  // Here the source does hold a mapping, so the null result shows that copy assignment leaves
  // ownership with target.
  copy = target;
  EXPECT_EQ(copy.content_mapping.load(), nullptr);
}
