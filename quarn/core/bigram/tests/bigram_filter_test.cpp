#include "quarn/core/bigram/bigram_filter.h"

#include <bit>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarn/core/bigram/bigram_query.h"
#include "quarn/core/bigram/tests/corpus.h"
#include "quarn/core/log/logger.h"

namespace quarn_search::bigram {
namespace {

using testing::Corpus;

std::uint16_t id_of(const char* pair) {
  return bigram_id(normalise(static_cast<std::uint8_t>(pair[0])), normalise(static_cast<std::uint8_t>(pair[1])));
}

std::vector<std::size_t> files_of(const BigramFilter& f, const char* pair) {
  std::vector<std::size_t> out;
  const auto bits = f.column_files(id_of(pair));
  for (std::size_t w = 0; w < bits.size(); ++w)
    for (std::uint64_t b = bits[w]; b; b &= b - 1) out.push_back(w * 64 + static_cast<std::size_t>(std::countr_zero(b)));
  return out;
}

// A padding file whose bigrams ("zq", "qz", ...) keep the columns under test below 90 %.
void pad(Corpus& c, int n) {
  for (int i = 0; i < n; ++i) c.add(fmt::format("pad{}", i), "zqzq");
}

TEST(BigramIds, PrintableBytesLoweredOthersZero) {
  EXPECT_EQ(normalise('A'), 'a');
  EXPECT_EQ(normalise('~'), '~');
  EXPECT_EQ(normalise('\n'), 0);
  EXPECT_EQ(normalise(0x7F), 0);
  EXPECT_EQ(normalise(0xC3), 0);
  EXPECT_EQ(bigram_id(' ', ' '), 0);
  EXPECT_EQ(bigram_id('~', '~'), 9024);
  EXPECT_EQ(bigram_id('a', 'b'), (('a' - 32) * 95) + ('b' - 32));
}

TEST(BigramBuild, SmallFilesGiveTheirPairsOnly) {
  Corpus c;
  c.add("ab_lf", "ab\n");    // 0: ab, no pair with the LF
  c.add("AB_lf", "AB\n");    // 1: the same id
  c.add("two", "cd");        // 2: one bigram, no skip bigram
  c.add("one", "e");         // 3: not counted
  c.add("empty", "");        // 4: size 0, skipped
  c.add("xyz", "xyz");       // 5: skip bigram xz
  pad(c, 8);
  auto f = c.build();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->file_count(), 14u);
  EXPECT_EQ(f->indexed_files(), 12u);  // all but "one" and "empty"
  EXPECT_EQ(files_of(*f, "ab"), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(files_of(*f, "cd"), (std::vector<std::size_t>{2}));
  EXPECT_EQ(f->lookup(bigram_id('b', '\n' + 0)), kNoColumn);
  ASSERT_NE(f->skip_index(), nullptr);
  // Skip bigrams need 12 % of the indexed files: "xz" in 1 of 12 is dropped, "zz" (from the padding) kept.
  EXPECT_EQ(f->skip_index()->lookup(id_of("xz")), kNoColumn);
  EXPECT_NE(f->skip_index()->lookup(id_of("zz")), kNoColumn);
  EXPECT_TRUE(files_of(*f->skip_index(), "cd").empty());
}

TEST(BigramBuild, LargeFilesTakeThePresencePathWithTheSameResult) {
  Corpus c;
  std::string big;
  while (big.size() < 5000) big += "Hello World\t";
  c.add("big", big);
  c.add("small", "hello world");
  pad(c, 4);
  auto f = c.build();
  ASSERT_TRUE(f);
  for (const char* pair : {"he", "el", "ll", "lo", "o ", " w", "wo", "or", "rl", "ld"})
    EXPECT_EQ(files_of(*f, pair), (std::vector<std::size_t>{0, 1})) << pair;
  EXPECT_TRUE(files_of(*f, "d\t").empty());
}

// Files of 1 KiB and more take the presence path. Over hundreds of them (more than one thread's pair marks
// can tell apart before they are renewed) with every non-NUL byte value and lengths in every phase of the
// path's stride, each kept column lists exactly the files a byte-by-byte reading finds, and each id without
// a column is one that compression drops.
TEST(BigramBuild, LargeFilesMatchAByteByByteReading) {
  std::mt19937 rng(7);
  auto below = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); };
  Corpus c;
  std::vector<std::string> contents;
  for (int i = 0; i < 300; ++i) {
    std::string letters;
    for (unsigned k = 0, n = 4 + below(8); k < n; ++k) {
      static const char kPicks[] = "aAbBzZ@[`{~ \t\n\x7f\x80\xc3\xff\x01\x1f";
      letters += below(4) != 0 ? kPicks[below(sizeof kPicks - 1)] : static_cast<char>(1 + below(255));
    }
    // Letters q..w (either case) only in the last bytes, so that their pairs come from there alone.
    auto tail_letter = [](char ch) { return (ch | 0x20) >= 'q' && (ch | 0x20) <= 'w'; };
    std::erase_if(letters, tail_letter);
    if (letters.empty()) letters = "a";
    std::string text(1024 + below(40), ' ');
    for (char& ch : text) ch = letters[below(static_cast<unsigned>(letters.size()))];
    for (std::size_t k = text.size() - 7; k < text.size(); ++k) text[k] = "qrstuvwQRSTUVW"[below(14)];
    contents.push_back(text);
    c.add(fmt::format("f{}", i), text);
  }
  auto f = c.build();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->indexed_files(), contents.size());
  testing::expect_columns_match_reading(*f, contents, 100);
}

TEST(BigramBuild, NulWithinTheFirstTwoMiBMarksBinary) {
  Corpus c;
  c.add("nul", std::string("abc\0def", 7));
  std::string late(kMaxReadBytes, 'a');
  late += std::string("\0zz", 3);
  c.add("late_nul", late);
  c.add("text", "abcdef");
  pad(c, 4);
  c.files()[2].flags.fetch_or(file_flags::kBinary);  // a stale binary mark is cleared by the build
  c.files()[2].flags.fetch_and(static_cast<std::uint8_t>(~file_flags::kBinary));
  auto f = c.build();
  ASSERT_TRUE(f);
  EXPECT_TRUE(c.files()[0].is_binary());
  EXPECT_TRUE(files_of(*f, "ab").size() == 1 && files_of(*f, "ab")[0] == 2);
  EXPECT_FALSE(c.files()[1].is_binary());
  // The file is longer than what is read: it stays a candidate of every constrained answer.
  auto bits = query_literal(*f, "zqx");
  ASSERT_TRUE(bits);
  EXPECT_TRUE(((*bits)[0] >> 1) & 1u);
  EXPECT_FALSE(((*bits)[0] >> 2) & 1u);
}

TEST(BigramBuild, CommonColumnsAreDroppedAtNinetyPercent) {
  // "ab" in 9 of 10 files (90 %): dropped; "cd" in 8 of 10 (80 %): kept. With 89 of 100 kept.
  for (auto [files, with, kept] : {std::tuple{10, 9, false}, std::tuple{10, 8, true}, std::tuple{100, 89, true},
                                   std::tuple{100, 90, false}}) {
    Corpus c;
    for (int i = 0; i < files; ++i) c.add(fmt::format("f{}", i), i < with ? "ab" : "xy");
    auto f = c.build();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->lookup(id_of("ab")) != kNoColumn, kept) << files << " " << with;
  }
  Corpus all;
  for (int i = 0; i < 5; ++i) all.add(fmt::format("f{}", i), "abab");
  EXPECT_EQ(all.build()->lookup(id_of("ab")), kNoColumn);
}

TEST(BigramBuild, SkipColumnsNeedTwelvePercent) {
  for (auto [with, kept] : {std::pair{11, false}, std::pair{12, true}}) {
    Corpus c;
    for (int i = 0; i < 100; ++i) c.add(fmt::format("f{}", i), i < with ? "a-b" : "xyz");
    auto f = c.build();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->skip_index()->lookup(id_of("ab")) != kNoColumn, kept) << with;
  }
}

TEST(BigramBuild, SparseAndDenseColumnsAtTenThousandFiles) {
  Corpus c;
  c.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    std::string text = "zz";
    if (i % 500 == 0) text += " rare";      // 20 files
    if (i % 2 == 0) text += " half";        // 5000 files
    c.add(fmt::format("d{}/f{}", i / 1000, i), text);
  }
  auto f = c.build();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->words_per_column(), 157u);
  const std::uint16_t rare = f->lookup(id_of("ra"));
  const std::uint16_t half = f->lookup(id_of("ha"));
  ASSERT_NE(rare, kNoColumn);
  ASSERT_NE(half, kNoColumn);
  EXPECT_GE(rare, f->dense_columns());  // sparse
  EXPECT_LT(half, f->dense_columns());  // dense
  EXPECT_TRUE(f->is_rare(id_of("ra")));
  EXPECT_FALSE(f->is_rare(id_of("ha")));
  EXPECT_EQ(files_of(*f, "ra").size(), 20u);
  EXPECT_EQ(files_of(*f, "ra")[1], 500u);
  EXPECT_EQ(files_of(*f, "ha").size(), 5000u);
}

TEST(BigramBuild, SparseEncodingIsLeb128GapsWhenShorter) {
  std::vector<std::uint64_t> words(4, 0);
  words[0] = 1u << 3;
  words[3] = std::uint64_t{1} << 63;  // file 255: gap 252 takes two bytes
  auto enc = encode_sparse_column(words, 2);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, (std::vector<std::uint8_t>{3, 0xFC, 0x01}));
  EXPECT_FALSE(encode_sparse_column(words, 32));  // count >= dense bytes
  std::vector<std::uint64_t> full(1, ~std::uint64_t{0} >> 58);  // 6 files in 8 bytes: 6 bytes, shorter
  EXPECT_TRUE(encode_sparse_column(full, 6));
}

TEST(BigramBuild, EmptyPickerBuildsNoColumns) {
  Corpus c;
  auto f = c.build();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->file_count(), 0u);
  EXPECT_EQ(f->dense_columns() + f->sparse_columns(), 0u);
  EXPECT_FALSE(query_literal(*f, "hello"));
}

TEST(BigramBuild, RefusedSlabDisablesTheIndex) {
  Corpus c;
  for (int i = 0; i < 5; ++i) c.add(fmt::format("f{}", i), i ? "hello" : "world");
  log::CaptureForTest capture;
  BuildOptions refuse;
  refuse.map_slab = [](std::size_t) -> void* { return nullptr; };
  auto f = c.build(refuse);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->dense_columns() + f->sparse_columns(), 0u);
  EXPECT_EQ(f->indexed_files(), 0u);
  EXPECT_FALSE(query_literal(*f, "world"));
  const std::vector<std::uint16_t> none;
  EXPECT_FALSE(candidates_for_literals(&*f, nullptr, std::vector<std::string_view>{"world"}));
  bool logged = false;
  for (const std::string& line : capture.lines())
    logged = logged || (line.find("bigram slab allocation refused by the OS; content index disabled") !=
                            std::string::npos &&
                        line.find("quarn_search::index::bigram_filter") != std::string::npos &&
                        line.find("bytes=") != std::string::npos);
  EXPECT_TRUE(logged);
}

TEST(BigramBuild, UnreadableAndMissingFilesHaveNoBits) {
  Corpus c;
  c.add_entry("missing", 10);
  c.add("there", "hello");
  pad(c, 3);
  auto f = c.build();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->indexed_files(), 4u);
  EXPECT_EQ(files_of(*f, "he"), (std::vector<std::size_t>{1}));
}

}  // namespace
}  // namespace quarn_search::bigram
