/*
 * Checks the hasher's digests against the installed `b3sum`, so most expected values come from a
 * separate program. Inputs built by `pattern` are hashed in one call and again in pieces of
 * several sizes, and both results are compared as hexadecimal text. The second test adds a fixed
 * digest for empty input and updates made after `finalize`.
 */
#include "common/blake3/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/testing/temp_tree.h"

namespace common::blake3 {
namespace {

// The reference tool's digest of `bytes`, through a scratch file.
std::string b3sum_of(const std::string& bytes) {
  // Stays in scope until the command has finished reading the file.
  const common::testing::TempTree tree("quarn-b3");
  const std::string path = tree.file("input", bytes).string();
  const std::string cmd = "b3sum --no-names '" + path + "'";
  std::string out;
  // A missing tool gives an empty result here, which the length check in the first test turns into
  // a failure.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string pattern(std::size_t len) {
  // 251 shares no factor with 64 or 1024, so chunks differ from their neighbours: byte 1024 is 20,
  // not 0, and swapped chunks would change the digest.
  std::string s(len, '\0');
  for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Block (64) and chunk (1024) boundaries, a deep tree (1 MiB = 1024 chunks) and an odd chunk count.
constexpr std::size_t kLengths[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 3073, 1 << 20};

TEST(Blake3, OneShotAndPiecewiseMatchTheReferenceTool) {
  for (std::size_t len : kLengths) {
    SCOPED_TRACE(len);
    const std::string input = pattern(len);
    const std::string expected = b3sum_of(input);
    ASSERT_EQ(expected.size(), 64u) << "b3sum did not run";
    EXPECT_EQ(to_hex(hash(input)), expected);

    // Split points that land on, before and after block and chunk edges.
    for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1000}, std::size_t{1024}}) {
      Hasher h;
      // The last piece is cut to what is left; for length 0 no update is made.
      for (std::size_t at = 0; at < len; at += piece) h.update(input.data() + at, std::min(piece, len - at));
      EXPECT_EQ(to_hex(h.finalize()), expected) << "piece " << piece;
    }
  }
}

TEST(Blake3, KnownDigestsAndFinalizeKeepsTheHasherUsable) {
  EXPECT_EQ(to_hex(hash("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  Hasher h;
  h.update("abc");
  const Digest first = h.finalize();
  EXPECT_EQ(first, hash("abc"));
  h.update("def");
  EXPECT_EQ(h.finalize(), hash("abcdef"));
  EXPECT_EQ(to_hex(hash("/home/user/project/src/main.rs")), b3sum_of("/home/user/project/src/main.rs"));
}

}  // namespace
}  // namespace common::blake3
