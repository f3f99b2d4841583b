/*
 * Loads files of a scratch tree through load_file_bytes and checks which source the bytes come
 * from: the worker's buffer, a mapping cached on the entry, or a mapping private to the worker.
 * The recorded size and the cache budget steer that choice, so the tests vary both. Others cover
 * entries that must give no bytes, links that lead out of the base directory, and files cut short
 * after mapping. Loads within a test share one worker state, so a later load can invalidate bytes
 * returned by an earlier one.
 */
#include "quarn/core/grep/content_loading.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "quarn/core/grep/open_beneath.h"
#include "quarn/core/grep/tests/file_fixture.h"

namespace quarn_search {
namespace {

using testing::EntryList;
using common::testing::TempTree;
using Source = LoadedBytes::Source;

// Probes the address without touching the memory: msync reports ENOMEM for an unmapped range, and
// any other result counts as mapped. The address is rounded down to a 4096-byte boundary because
// msync requires page alignment, so 0x7012 is probed as 0x7000.
bool is_mapped(const void* p, std::size_t len) {
  void* page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{4095});
  return ::msync(page, len, MS_ASYNC) == 0 || errno != ENOMEM;
}

class ContentLoading : public ::testing::Test {
 protected:
  // With the default of -1 the loader opens the base directory from its path; otherwise it uses
  // the caller's descriptor, which the caller must still close.
  std::optional<LoadedBytes> load(const FileItem& f, int base_fd = -1) {
    return load_file_bytes(f, state, entries.view(), tree.root().string(), budget, base_fd);
  }
  TempTree tree;
  EntryList entries;
  GrepWorkerState state;
  ContentCacheBudget budget;
};

TEST_F(ContentLoading, SmallFilesAreReadIntoTheBufferAndNeverCached) {
  FileItem& f = entries.add_file(tree, "a/ten.txt", "0123456789");
  auto got = load(f);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, "0123456789");
  EXPECT_EQ(got->source, Source::Buffer);
  EXPECT_GE(state.buffer.capacity(), GrepWorkerState::kInitialBufferCapacity);
  EXPECT_EQ(budget.cached_files.load(), 0u);
  EXPECT_EQ(f.content_mapping.load(), nullptr);
  // With a base directory descriptor from the caller, the same.
  const int base = open_base_dir(tree.root().string());
  EXPECT_EQ(load(f, base)->bytes, "0123456789");
  ::close(base);
}

TEST_F(ContentLoading, MidSizedFilesAreCachedOnTheEntryWithinTheBudget) {
  const std::string text(20 * 1024, 'x');
  FileItem& f = entries.add_file(tree, "mid.txt", text);
  auto first = load(f);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->source, Source::Cached);
  EXPECT_EQ(first->bytes, text);
  EXPECT_EQ(budget.cached_files.load(), 1u);
  EXPECT_EQ(budget.cached_bytes.load(), text.size());
  // The second load needs no file at all.
  std::filesystem::remove(tree.root() / "mid.txt");
  auto second = load(f);
  ASSERT_TRUE(second);
  // An equal address shows that the entry's existing mapping was reused, and the count below that
  // it was not charged twice.
  EXPECT_EQ(second->bytes.data(), first->bytes.data());
  EXPECT_EQ(budget.cached_files.load(), 1u);
}

TEST_F(ContentLoading, FullBudgetFallsBackToBufferAndPrivateMappings) {
  // With no file allowed in the cache, size alone decides: 20 KiB goes to the buffer, 2 MiB to a
  // private mapping.
  budget.limits.max_files = 0;
  FileItem& mid = entries.add_file(tree, "mid.txt", std::string(20 * 1024, 'm'));
  FileItem& big1 = entries.add_file(tree, "big1.txt", std::string(2 << 20, 'a'));
  FileItem& big2 = entries.add_file(tree, "big2.txt", std::string(2 << 20, 'b'));
  EXPECT_EQ(load(mid)->source, Source::Buffer);
  auto one = load(big1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->source, Source::PrivateMapping);
  EXPECT_EQ(one->bytes.size(), 2u << 20);
  // Only the address is kept, for probing; the bytes must not be read once the next load has run.
  const void* first_map = one->bytes.data();
  EXPECT_TRUE(is_mapped(first_map, 4096));
  auto two = load(big2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->bytes[0], 'b');
  EXPECT_FALSE(is_mapped(first_map, 4096));  // the previous private mapping was released
  EXPECT_EQ(budget.cached_files.load(), 0u);
}

TEST_F(ContentLoading, FilesThatGiveNoBytes) {
  // The file of 101 bytes below is just one over this limit.
  budget.limits.max_file_size = 100;
  FileItem& empty = entries.add_file(tree, "empty", "");
  FileItem& binary = entries.add_file(tree, "bin", "abc");
  // The content holds no NUL, so it is the flag alone that rules the file out.
  binary.flags.fetch_or(file_flags::kBinary);
  FileItem& large = entries.add_file(tree, "large", std::string(101, 'l'));
  FileItem& gone = entries.add_file(tree, "gone", "abc");
  std::filesystem::remove(tree.root() / "gone");
  // Recorded as 6 bytes but rewritten with 3: a short read must give nothing, not the part that
  // was there.
  FileItem& shrunk = entries.add_file(tree, "shrunk", "abcdef");
  tree.file("shrunk", "abc");
  FileItem& grown = entries.add_file(tree, "grown", "abc");
  tree.file("grown", "abcdef");
  ASSERT_EQ(::mkfifo((tree.root() / "fifo").c_str(), 0600), 0);
  FileItem& fifo = entries.add("fifo", 10);  // a pipe where the scan saw a file: never blocks
  std::filesystem::create_directory(tree.root() / "dir");
  // The non-zero recorded size keeps this entry from being turned away merely as empty.
  FileItem& dir = entries.add("dir", 10);
  for (FileItem* f : {&empty, &binary, &large, &gone, &shrunk, &fifo, &dir}) {
    EXPECT_FALSE(load(*f).has_value());
  }
  EXPECT_EQ(load(grown)->bytes, "abc");  // read up to the recorded size
}

TEST_F(ContentLoading, SymbolicLinksAreFollowedOnlyInsideTheBase) {
  TempTree outside;
  outside.file("secret.txt", "secret");
  tree.file("real.txt", "inside");
  tree.file("sub/real.txt", "nested");
  std::filesystem::create_symlink(outside.root() / "secret.txt", tree.root() / "abs_link.txt");
  // The target climbs out with "..", so it reaches the other file only while both trees share a
  // parent directory.
  std::filesystem::create_symlink("../" + outside.root().filename().string() + "/secret.txt",
                                  tree.root() / "rel_link.txt");
  // Here the link is a directory in the middle of the path, so checking only the last component
  // would miss it.
  std::filesystem::create_symlink(outside.root(), tree.root() / "dir_link");
  std::filesystem::create_symlink("real.txt", tree.root() / "inner_link.txt");
  std::filesystem::create_symlink("sub", tree.root() / "inner_dir_link");
  const std::string escape = "../" + outside.root().filename().string() + "/secret.txt";
  // Both ways of containment: openat2 beneath the base, and the check for kernels without it.
  for (bool fallback : {false, true}) {
    platform::fs::detail::force_openat2_fallback(fallback);
    // The recorded size 6 is the length of "secret", so a link wrongly followed would load in full
    // and fail the test, not be dropped for a size mismatch.
    EXPECT_FALSE(load(entries.add("abs_link.txt", 6)).has_value()) << fallback;
    EXPECT_FALSE(load(entries.add("rel_link.txt", 6)).has_value()) << fallback;
    EXPECT_FALSE(load(entries.add("dir_link/secret.txt", 6)).has_value()) << fallback;
    EXPECT_FALSE(load(entries.add(escape, 6)).has_value()) << fallback;
    EXPECT_EQ(load(entries.add("real.txt", 6))->bytes, "inside") << fallback;
    EXPECT_EQ(load(entries.add("inner_dir_link/real.txt", 6))->bytes, "nested") << fallback;
    auto inner = load(entries.add("inner_link.txt", 6));
    ASSERT_TRUE(inner) << fallback;
    EXPECT_EQ(inner->bytes, "inside");
  }
  // The last pass leaves the fallback on, so it is switched off again for later loads.
  platform::fs::detail::force_openat2_fallback(false);
}

// A mapped file cut short while it is read: the process lives on and the read reports damage.
TEST_F(ContentLoading, TruncatedMappingsAreSurvivedAndReportedAsDamaged) {
  for (bool cached : {true, false}) {
    // Room for 10 files lets both files of the first pass be cached; 0 forces private mappings in
    // the second.
    budget.limits.max_files = cached ? 10 : 0;
    const std::string name = cached ? "cached.txt" : "private.txt";
    FileItem& f = entries.add_file(tree, name, std::string(2 << 20, 'z'));
    auto got = load(f);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->source, cached ? Source::Cached : Source::PrivateMapping);
    // The mapping keeps its 2 MiB length, but only its first page is still backed by the file.
    // Touching a later page raises SIGBUS, which the read scope has to absorb.
    std::filesystem::resize_file(tree.root() / name, 100);
    std::size_t zs = 0;
    bool damaged;
    {
      // The scope must be open before the first byte is read and asked for faults before it
      // closes. The inner block ends it before the next mapping is guarded.
      platform::mapping::MappingReadScope scope = got->guard();
      for (char c : got->bytes) zs += c == 'z';
      damaged = scope.faulted();
    }
    EXPECT_TRUE(damaged);
    EXPECT_EQ(zs, 100u);  // the bytes still in the file; the rest read as zeros
    // An intact read of another mapping reports no damage.
    FileItem& ok = entries.add_file(tree, "ok-" + name, std::string(2 << 20, 'k'));
    // In the private pass this load replaces the worker's mapping, so the bytes of the truncated
    // file must not be used from here on.
    auto fine = load(ok);
    platform::mapping::MappingReadScope scope = fine->guard();
    std::size_t ks = 0;
    for (char c : fine->bytes) ks += c == 'k';
    EXPECT_EQ(ks, 2u << 20);
    // The earlier fault must not carry over into a new scope.
    EXPECT_FALSE(scope.faulted());
  }
}

}  // namespace
}  // namespace quarn_search
