// SipHash-1-3 with zero keys against values printed by `PYTHONHASHSEED=0 python3` (3.11+ hashes bytes
// with SipHash-1-3), plus a live comparison when such an interpreter is installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "common/hex/hex.h"
#include "common/hash/siphash.h"

namespace common::hash {
namespace {

std::string bytes_0_to(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(SipHash13, MatchesReferenceValues) {
  struct Case {
    std::string input;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {std::string("abc\xff", 4), 0xef09e0f4895a251dULL},
      {"a", 0x407448d2b89b1813ULL},
      {"12345678", 0x3489982430560a87ULL},  // exactly one block, empty tail
      {"123456789abcdef0x", 0x6ec79743879a03c1ULL},
      {bytes_0_to(64), 0x75e05fd5bbc870c6ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(siphash13(0, 0, c.input), c.expected) << c.input.size() << " bytes";
}

TEST(SipHash13, SplitWritesAndKeys) {
  const std::string s = bytes_0_to(37);
  for (std::size_t cut = 0; cut <= s.size(); ++cut) {
    SipHash13 h(1, 2);
    h.write(std::string_view(s).substr(0, cut));
    h.write(std::string_view(s).substr(cut));
    EXPECT_EQ(h.finish(), siphash13(1, 2, s)) << cut;
  }
  EXPECT_NE(siphash13(1, 2, s), siphash13(0, 0, s));
}

// Random inputs of 0..40 bytes hashed here and by the interpreter (hash() of bytes, masked to 64 bits;
// the interpreter maps a hash of -1 to -2 and the empty input to 0, so those are skipped).
TEST(SipHash13, AgreesWithInterpreter) {
  FILE* probe = ::popen("PYTHONHASHSEED=0 python3 -c 'import sys; print(sys.version_info >= (3, 11))' 2>/dev/null", "r");
  char buf[64] = {};
  const bool ok = probe && std::fgets(buf, sizeof buf, probe) && std::string(buf).starts_with("True");
  if (probe) ::pclose(probe);
  if (!ok) GTEST_SKIP() << "python3 3.11+ not installed";

  std::mt19937 rng(7);
  std::vector<std::string> inputs;
  std::string script = "import sys\nfor h in [";
  for (int i = 0; i < 40; ++i) {
    std::string s(1 + i, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    inputs.push_back(s);
    script += "'" + common::hex::encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}) + "',";
  }
  script += "]:\n    print(hash(bytes.fromhex(h)) & (2**64-1))\n";
  const std::string cmd = "PYTHONHASHSEED=0 python3 -c \"" + script + "\"";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  for (const std::string& s : inputs) {
    ASSERT_TRUE(std::fgets(buf, sizeof buf, p));
    const std::uint64_t want = std::stoull(buf);
    const std::uint64_t got = siphash13(0, 0, s);
    if (got == ~std::uint64_t{0}) continue;
    EXPECT_EQ(got, want) << s.size() << " bytes";
  }
  ::pclose(p);
}

}  // namespace
}  // namespace common::hash
