// Admission decisions without connections: each admitted entry records the codes it was closed with.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "transport/core/forward/admission.h"
#include "transport/core/p2p/keys.h"

namespace {

namespace fw = tovanik::transport::forward;
namespace p2p = tovanik::transport::p2p;

p2p::PublicKey key(std::uint8_t n) {
  std::vector<std::uint8_t> secret(32, n);
  return p2p::SecretKey::from_bytes(secret)->public_key();
}

// "k7" and the like (appending keeps GCC 12's -Wrestrict false positive on operator+ away).
std::string name(const char* prefix, int n) {
  std::string out(prefix);
  out.append(std::to_string(n));
  return out;
}

// The admission under test plus what each connection (by name) was closed with.
struct Harness {
  fw::Admission admission = fw::Admission::with_keys({}, {});
  std::map<std::string, std::pair<std::uint64_t, std::string>> closed;
  std::map<std::string, fw::StreamCounter> streams;

  std::expected<std::uint64_t, std::uint64_t> admit(const std::string& name, std::uint8_t k) {
    streams[name] = std::make_shared<std::atomic<std::uint32_t>>(0);
    return admission.admit(
        key(k), [this, name](std::uint64_t code, std::string_view reason) { closed[name] = {code, std::string(reason)}; },
        streams[name]);
  }
  std::uint64_t code_of(const std::string& name) const {
    auto it = closed.find(name);
    return it == closed.end() ? 0 : it->second.first;
  }
};

TEST(Admission, UnstatedShareAndTotal) {
  Harness h;
  ASSERT_TRUE(h.admit("a1", 1));
  ASSERT_TRUE(h.admit("a2", 1));
  auto third = h.admit("a3", 1);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), fw::kNoPlace);
  // Fill the unstated total (8) with other keys; a1 carries a stream, so a2 is the oldest idle one.
  h.streams["a1"]->store(1);
  for (std::uint8_t k = 2; k <= 7; ++k) ASSERT_TRUE(h.admit(name("k", k), k));
  EXPECT_EQ(h.admission.admitted().size(), 8u);
  ASSERT_TRUE(h.admit("ninth", 9));
  EXPECT_EQ(h.code_of("a2"), fw::kReplaced);
  EXPECT_EQ(h.closed["a2"].second, "replaced by a newer connection");
  EXPECT_EQ(h.code_of("a1"), 0u);
  EXPECT_EQ(h.admission.admitted().size(), 8u);
}

TEST(Admission, StatedShareReplacesOldestIdleElseOldest) {
  Harness h;
  h.admission.set_keys({key(1)}, {});
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(h.admit(name("s", i), 1));
  h.streams["s1"]->store(2);
  ASSERT_TRUE(h.admit("s5", 1));
  EXPECT_EQ(h.code_of("s2"), fw::kReplaced);  // s1 is busy: the oldest idle goes
  for (const char* n : {"s3", "s4", "s5"}) h.streams[n]->store(1);
  ASSERT_TRUE(h.admit("s6", 1));
  EXPECT_EQ(h.code_of("s1"), fw::kReplaced);  // all busy: the oldest goes
  // Stated keys are neither counted nor replaced for the unstated total.
  for (std::uint8_t k = 2; k <= 9; ++k) ASSERT_TRUE(h.admit(name("u", k), k));
  ASSERT_TRUE(h.admit("u10", 10));
  EXPECT_EQ(h.code_of("u2"), fw::kReplaced);
  for (const char* n : {"s3", "s4", "s5", "s6"}) EXPECT_EQ(h.code_of(n), 0u) << n;
}

TEST(Admission, RemovedKeysAndDisconnect) {
  Harness h;
  ASSERT_TRUE(h.admit("x", 1));
  ASSERT_TRUE(h.admit("y", 2));
  ASSERT_TRUE(h.admit("both", 3));
  // Stated wins over removed: key 3 stays.
  h.admission.set_keys({key(3)}, {key(1), key(3)});
  EXPECT_EQ(h.code_of("x"), fw::kRemoved);
  EXPECT_EQ(h.closed["x"].second, "the device that stated this key was removed");
  EXPECT_EQ(h.code_of("both"), 0u);
  auto again = h.admit("x2", 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), fw::kRemoved);
  ASSERT_TRUE(h.admit("both2", 3));
  // An empty removed set closes nothing.
  h.admission.set_keys({}, {});
  EXPECT_EQ(h.closed.size(), 1u);
  h.admission.disconnect({});
  EXPECT_EQ(h.closed.size(), 1u);
  h.admission.disconnect({key(2), key(3)});
  EXPECT_EQ(h.code_of("y"), fw::kDisconnected);
  EXPECT_EQ(h.closed["y"].second, "the device stated another key");
  EXPECT_EQ(h.code_of("both"), fw::kDisconnected);
  EXPECT_EQ(h.code_of("both2"), fw::kDisconnected);
  EXPECT_TRUE(h.admission.admitted().empty());
}

TEST(Admission, PlaceRemovesItsEntryOnce) {
  auto cell = std::make_shared<fw::AdmissionCell>();
  auto counter = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto seq = cell->admission.admit(key(1), [](std::uint64_t, std::string_view) {}, counter);
  ASSERT_TRUE(seq);
  auto other = cell->admission.admit(key(1), [](std::uint64_t, std::string_view) {}, counter);
  ASSERT_TRUE(other);
  { fw::Place place(cell, *seq); }
  ASSERT_EQ(cell->admission.admitted().size(), 1u);
  EXPECT_EQ(cell->admission.admitted().front().seq, *other);
  { fw::Place gone(cell, *seq); }  // already removed: nothing else goes
  EXPECT_EQ(cell->admission.admitted().size(), 1u);
}

}  // namespace
