#include "quarn/core/grep/binary_sniff.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quarn/core/grep/tests/file_fixture.h"
#include "quarn/core/log/logger.h"

namespace quarn_search {
namespace {

using testing::EntryList;
using common::testing::TempTree;

// A file of `size` bytes ('a') with a NUL at `nul_at` (when below size); written sparsely fast.
void write_sized(const std::filesystem::path& p, std::uint64_t size, std::uint64_t nul_at) {
  std::ofstream out(p, std::ios::binary);
  const std::string block(1 << 16, 'a');
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  if (nul_at < size) {
    out.seekp(static_cast<std::streamoff>(nul_at));
    out.put('\0');
  }
}

TEST(SniffBinary, NulWithinTheFirstTenMebibytes) {
  TempTree tree;
  std::array<char, kSniffBufferSize> buf;
  struct Case {
    std::uint64_t size, nul_at;
    bool binary;
  } cases[] = {
      {0, 1, false},
      {5, 99, false},
      {kSniffLimit, kSniffLimit - 1, true},
      {kSniffLimit + 1, kSniffLimit, false},
      {kSniffLimit + 100, kSniffLimit + 50, false},
      {3 * kSniffBufferSize, kSniffBufferSize + kSniffBufferSize / 2, true},
      {1, 0, true},
  };
  for (const Case& c : cases) {
    const auto p = tree.root() / "f";
    write_sized(p, c.size, c.nul_at);
    EXPECT_EQ(sniff_binary(p, buf), c.binary) << c.size << " " << c.nul_at;
  }
  // Bytes above 0x7F and control characters are not binary.
  tree.file("text", "\xFF\xFE\x01\x1B[0m caf\xC3\xA9");
  EXPECT_FALSE(sniff_binary(tree.root() / "text", buf));
}

TEST(SniffBinary, SpecialFilesAreNeverOpenedForReading) {
  TempTree tree;
  std::array<char, kSniffBufferSize> buf;
  ASSERT_EQ(::mkfifo((tree.root() / "pipe").c_str(), 0600), 0);
  log::CaptureForTest capture;
  EXPECT_FALSE(sniff_binary(tree.root() / "pipe", buf));  // would block for ever if opened blocking
  EXPECT_FALSE(sniff_binary("/dev/zero", buf));
  EXPECT_FALSE(sniff_binary(tree.root(), buf));
  EXPECT_FALSE(sniff_binary(tree.root() / "missing", buf));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("quarn_search::types: Failed to open indexed file path="), std::string::npos) << lines[0];
}

TEST(MarkBinaryFiles, SizeWindowSkipSetFlagsAndPaths) {
  TempTree tree;
  EntryList e;
  FileItem& text = e.add_file(tree, "src/text.c", "int x;\n");
  FileItem& bin = e.add_file(tree, "src/bin.dat", std::string("ab\0cd", 5));
  FileItem& recorded_empty = e.add_file(tree, "empty_rec", std::string("\0", 1));
  recorded_empty.size = 0;  // outside the size window: never opened
  FileItem& skipped = e.add_file(tree, "skipped", std::string("\0", 1));
  FileItem& already = e.add("already", 10);  // no file at all: a marked entry is never opened
  already.flags.fetch_or(file_flags::kBinary | file_flags::kDeleted);
  FileItem& past_skip = e.add_file(tree, "past", std::string("\0", 1));
  // Entry ids start at 64: the skip set has one word covering ids 0..63, and a second for 64..127.
  std::array<std::uint64_t, 2> skip{~0ull, 1ull << (3)};  // id 67 = the "skipped" entry
  std::atomic<bool> cancel{false};
  std::vector<FileItem> files;
  for (FileItem& f : e.items()) files.push_back(f);
  log::CaptureForTest capture;
  mark_binary_files(files, 64, skip, e.view(), tree.root().string() + "/", cancel);
  EXPECT_FALSE(files[0].is_binary());
  EXPECT_TRUE(files[1].is_binary());
  EXPECT_FALSE(files[2].is_binary());
  EXPECT_FALSE(files[3].is_binary());
  EXPECT_EQ(files[4].load_flags(), file_flags::kBinary | file_flags::kDeleted);
  EXPECT_TRUE(files[5].is_binary());
  EXPECT_TRUE(capture.lines().empty());  // nothing failed to open
  (void)text, (void)bin, (void)skipped, (void)past_skip;
  // Only ids within the skip set are skipped: with a one-word set, id 67 is sniffed.
  std::vector<FileItem> again(files);
  std::array<std::uint64_t, 1> short_skip{~0ull};
  mark_binary_files(again, 64, short_skip, e.view(), tree.root().string(), cancel);
  EXPECT_TRUE(again[3].is_binary());
}

TEST(MarkBinaryFiles, CancelIsPolledBeforeTheRun) {
  TempTree tree;
  EntryList e;
  e.add_file(tree, "nul", std::string("\0", 1));
  std::vector<FileItem> files;
  for (int i = 0; i < 600; ++i) files.push_back(e.items().front());
  std::atomic<bool> cancel{true};
  mark_binary_files(files, 0, {}, e.view(), tree.root().string(), cancel);
  for (const FileItem& f : files) ASSERT_FALSE(f.is_binary());  // set before the call: nothing examined
  cancel = false;
  mark_binary_files(files, 0, {}, e.view(), tree.root().string(), cancel);
  for (const FileItem& f : files) ASSERT_TRUE(f.is_binary());
}

// Raised while file 5 is examined: files up to 255 are still examined, the pass stops before 256. Every
// entry names one 2 MiB file whose NUL is its last byte, so an examined entry gets its bit and each
// examination takes long enough for the raising thread to act well before the poll at 256.
TEST(MarkBinaryFiles, CancelRaisedMidRunStopsAtTheNextMultipleOf256) {
  TempTree tree;
  EntryList e;
  std::string content(2 << 20, 'a');
  content.back() = '\0';
  e.add_file(tree, "late_nul", content);
  std::vector<FileItem> files;
  for (int i = 0; i < 600; ++i) files.push_back(e.items().front());
  std::atomic<bool> cancel{false};
  std::thread raiser([&] {
    while (!files[5].is_binary()) std::this_thread::yield();
    cancel = true;
  });
  mark_binary_files(files, 0, {}, e.view(), tree.root().string(), cancel);
  raiser.join();
  for (std::size_t i = 0; i < files.size(); ++i) ASSERT_EQ(files[i].is_binary(), i < 256) << i;
}

}  // namespace
}  // namespace quarn_search
