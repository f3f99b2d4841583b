// write_atomic under concurrent readers: every read sees one complete version, never a mix or a part.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/temp_tree.h"
#include "quarn/service/namespace.h"

namespace quarn_service {
namespace {

// One thread rereads the file in a loop while the main thread replaces it a hundred times. The two
// contents differ in both letter and length, so a truncated or mixed read equals neither.
TEST(NamespaceConcurrency, ReadersNeverSeeAPartialFile) {
  common::testing::TempTree t;
  const auto ns = Namespace::open(t.root() / "svc");
  ASSERT_TRUE(ns.has_value());
  const std::string a(200'000, 'a'), b(100'000, 'b');
  ASSERT_TRUE(ns->write_atomic("endpoint", a));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::ifstream in(ns->path() / "endpoint", std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      const std::string got = s.str();
      if (got != a && got != b) bad.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  // k = 0 writes b over the initial a, so each pass really changes the content.
  for (int k = 0; k < 100; ++k) ASSERT_TRUE(ns->write_atomic("endpoint", k % 2 ? a : b));
  while (reads.load() < 10) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // The endpoint file has no leading dot, so a match here could only be a leftover temporary file.
  EXPECT_EQ(ns->list(".endpoint", "")->size(), 0u);
}

}  // namespace
}  // namespace quarn_service
