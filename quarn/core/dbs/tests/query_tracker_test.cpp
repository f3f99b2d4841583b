/*
 * Checks how the last entry of a query is looked up and decoded. Records are built byte by byte
 * and put under the hashed key, so the tests pin the stored format and can also store damaged
 * values. They are then read through get_last_query_entry.
 */
#include "quarn/core/dbs/query_tracker.h"

#include <gtest/gtest.h>

#include "common/blake3/blake3.h"
#include "quarn/core/dbs/tests/dbs_test_support.h"
#include "common/testing/temp_tree.h"

namespace quarn_search::dbs {
namespace {

using common::testing::TempTree;

// Layout: path length in 8 bytes, the path, the count in 4 bytes, the time in 8 bytes, all numbers
// little-endian. record("a.rs", 1, 9) is 8 + 4 + 4 + 8 = 24 bytes.
std::string record(std::string_view path, std::uint32_t count, std::uint64_t time) {
  std::string v(8, '\0');
  lmdb::store_u64le(v.data(), path.size());
  v += path;
  for (int i = 0; i < 4; ++i) v += static_cast<char>(count >> (8 * i));
  std::string t(8, '\0');
  lmdb::store_u64le(t.data(), time);
  return v + t;
}

class QueryHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = QueryTracker::open(tree_.root() / "query");
    ASSERT_TRUE(t.has_value()) << t.error().display();
    tracker_.emplace(std::move(*t));
  }
  void put(std::string_view key_path, std::string_view query, std::string_view value) {
    testing::put_raw(*tracker_->env(), tracker_->dbi(), query_history_key(key_path, query), value);
  }
  TempTree tree_;
  std::optional<QueryTracker> tracker_;
};

TEST_F(QueryHistory, KeyIsTheBlake3OfPathSeparatorAndQuery) {
  const auto d = common::blake3::hash("/w::main");
  EXPECT_EQ(query_history_key("/w", "main"), std::string(reinterpret_cast<const char*>(d.data()), 32));
}

TEST_F(QueryHistory, LookupsAndMinimumCount) {
  put("/w", "main", record("src/main.rs", 3, 77));
  const QueryHistoryEntry entry{"src/main.rs", 3, 77};
  struct Case {
    const char* query;
    const char* key_path;
    std::uint32_t min;
    std::optional<QueryHistoryEntry> expected;
  };
  // The minimum is inclusive: a count of 3 passes 3 but not 4. Path and query are hashed as they
  // are, so a different case or a trailing space is another key. A miss is an empty result, not an
  // error.
  const Case cases[] = {
      {"main", "/w", 3, entry},         {"main", "/w", 0, entry},
      {"main", "/w", 4, std::nullopt},  {"Main", "/w", 0, std::nullopt},
      {"main", "/x", 0, std::nullopt},  {"main ", "/w", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = tracker_->get_last_query_entry(c.query, c.key_path, c.min);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, c.expected) << c.query << " " << c.key_path << " " << c.min;
  }
}

TEST_F(QueryHistory, ValueDecoding) {
  const std::string exact = record("a.rs", 1, 9);
  struct Case {
    const char* name;
    std::string value;
    bool ok;
  };
  // Cut to 10 bytes, the value announces a path of 4 bytes but holds only 2 of them.
  const Case cases[] = {
      {"exact", exact, true},
      {"extra bytes ignored", exact + "xyz", true},
      {"one byte short", exact.substr(0, exact.size() - 1), false},
      {"no length", std::string(7, '\0'), false},
      {"length beyond data", exact.substr(0, 10), false},
      {"path not utf-8", record("a\xff.rs", 1, 9), false},
  };
  for (const Case& c : cases) {
    // The case name serves as the query, so each value has its own key.
    put("/w", c.name, c.value);
    auto r = tracker_->get_last_query_entry(c.name, "/w", 0);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // error() may only be called when there is no value, so r is tested again in case the
    // expectation above failed.
    if (!c.ok && !r) {
      EXPECT_TRUE(r.error().is<Error::DbRead>()) << c.name;
      EXPECT_EQ(r.error().display().rfind("Failed to read from query database: Decoding error: ", 0), 0u);
    }
  }
  // The key path is refused with InvalidPath, unlike bad UTF-8 inside a stored value, which is a
  // DbRead error.
  auto bad = tracker_->get_last_query_entry("q", "/w/\xff", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<Error::InvalidPath>());
}

}  // namespace
}  // namespace quarn_search::dbs
