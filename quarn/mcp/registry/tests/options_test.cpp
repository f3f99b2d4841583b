// The registry's option rules as tables: which index serves which request, how merged options widen, the
// order among qualifying indexes, key equality and hashing, and when consolidation may move a session.
#include <gtest/gtest.h>

#include "quarn/mcp/registry/options.h"
#include "quarn/mcp/registry/registry.h"

namespace quarn_mcp::registry {
namespace {

using Count = std::optional<std::uint64_t>;
// An absent count is neither zero nor unlimited. As a request it needs an index of at least 30000,
// and as an index it serves requests only up to 5000, so the same value acts as two different
// thresholds depending on its side.
constexpr Count kAbsent = std::nullopt;

TEST(RegistryOptions, MaxCachedFilesCoverAndWiden) {
  struct Row {
    Count index, request;
    bool covers;
  };
  const Row cover[] = {
      {30000, kAbsent, true},  {29999, kAbsent, false}, {kAbsent, 5000, true}, {kAbsent, 5001, false},
      {kAbsent, kAbsent, true}, {100, 100, true},        {100, 101, false},    {0, 0, true},
      {kAbsent, 0, true},       {40000, kAbsent, true},
  };
  for (const auto& r : cover) {
    // An absent count prints as 18446744073709551615 in a failure message, because value_or(-1)
    // converts -1 to the unsigned count type.
    EXPECT_EQ(max_cached_files_cover(r.index, r.request), r.covers)
        << r.index.value_or(-1) << " serving " << r.request.value_or(-1);
  }
  struct Widen {
    Count m, e, out;
  };
  // Two present counts give the larger one. An absent side stays absent while the other is at most
  // 5000, since absent already serves that. Above 5000 the result must also satisfy the absent
  // request, so it rises to at least 30000: absent with 5001 gives 30000, absent with 45000 gives
  // 45000. Each mixed case appears in both argument orders, because widening must not depend on
  // which side came first.
  const Widen widen[] = {
      {kAbsent, kAbsent, kAbsent}, {kAbsent, 5000, kAbsent}, {kAbsent, 5001, 30000}, {kAbsent, 29999, 30000},
      {kAbsent, 30000, 30000},     {kAbsent, 45000, 45000},  {10, 20, 20},          {20, 10, 20},
      {5000, kAbsent, kAbsent},    {5001, kAbsent, 30000},   {29999, kAbsent, 30000}, {31000, kAbsent, 31000},
      {0, kAbsent, kAbsent},
  };
  for (const auto& r : widen) {
    const Count got = widen_max_cached_files(r.m, r.e);
    EXPECT_EQ(got, r.out) << r.m.value_or(-1) << " + " << r.e.value_or(-1);
    // The widened value serves both sides.
    EXPECT_TRUE(max_cached_files_cover(got, r.m));
    EXPECT_TRUE(max_cached_files_cover(got, r.e));
  }
}

TEST(RegistryOptions, OptionsCoverTable) {
  // The rows rely on the defaults having content indexing, watch and warmup on, and symbolic
  // links, disable_git and disable_ignore_files off. If a default were flipped, the matching edit
  // would leave two equal option sets and its row would expect the wrong answer.
  const IndexOptions base;
  auto with = [&](auto edit) {
    IndexOptions o = base;
    edit(o);
    return o;
  };
  struct Row {
    const char* what;
    IndexOptions index, request;
    bool covers;
  };
  // Capability flags count one way: an index may do more than the request asks, not less. Settings
  // that change which files are listed must be equal in both directions, and extra_ignore is
  // compared as an ordered sequence. A frecency path matters only when the request names one, and
  // then as exact text, so "/db/" does not serve "/db".
  const Row rows[] = {
      {"same", base, base, true},
      {"index lacks content indexing", with([](auto& o) { o.content_indexing = false; }), base, false},
      {"request lacks content indexing", base, with([](auto& o) { o.content_indexing = false; }), true},
      {"index lacks watch", with([](auto& o) { o.watch = false; }), base, false},
      {"index lacks warmup", with([](auto& o) { o.warmup = false; }), base, false},
      {"follow_symlinks differs", with([](auto& o) { o.follow_symlinks = true; }), base, false},
      {"disable_git differs", base, with([](auto& o) { o.disable_git = true; }), false},
      {"disable_ignore_files differs", base, with([](auto& o) { o.disable_ignore_files = true; }), false},
      {"extra_ignore differs", base, with([](auto& o) { o.extra_ignore = {"*.o"}; }), false},
      {"extra_ignore order", with([](auto& o) { o.extra_ignore = {"a", "b"}; }),
       with([](auto& o) { o.extra_ignore = {"b", "a"}; }), false},
      {"request names no frecency db", with([](auto& o) { o.frecency_db = "/db"; }), base, true},
      {"index has no frecency db", base, with([](auto& o) { o.frecency_db = "/db"; }), false},
      {"frecency db byte for byte", with([](auto& o) { o.frecency_db = "/db/"; }),
       with([](auto& o) { o.frecency_db = "/db"; }), false},
      {"home scan takes no part", with([](auto& o) { o.enable_home_scan = true; }), base, true},
      {"root scan takes no part", base, with([](auto& o) { o.enable_root_scan = true; }), true},
      {"cache 30000 serves absent", with([](auto& o) { o.max_cached_files = 30000; }), base, true},
      {"cache 29999 does not", with([](auto& o) { o.max_cached_files = 29999; }), base, false},
  };
  for (const auto& r : rows) EXPECT_EQ(options_cover(r.index, r.request), r.covers) << r.what;
}

TEST(RegistryOptions, OrderRulePrefersBroadThenCapable) {
  // The first root and options are the later candidate, the second pair is the one chosen so far,
  // and true means the later one replaces it. Depth decides first; the number of enabled flags
  // among warmup, content indexing and watch only breaks a tie, here three against two.
  IndexOptions all, none;
  none.warmup = none.content_indexing = none.watch = false;
  IndexOptions two = all;
  two.warmup = false;
  EXPECT_TRUE(prefer_later("/w", none, "/w/a", all));   // fewer components wins whatever its flags
  EXPECT_FALSE(prefer_later("/w/a", all, "/w", none));
  EXPECT_TRUE(prefer_later("/w/b", all, "/w/a", two));  // same depth: more flags
  EXPECT_FALSE(prefer_later("/w/b", two, "/w/a", all));
  EXPECT_FALSE(prefer_later("/w/b", all, "/w/a", all));  // full tie: the first stays
  EXPECT_TRUE(prefer_later("/w//", none, "/w/a/", none));  // components, not text
}

TEST(RegistryOptions, KeysEqualAsPathsHashAlike) {
  // The two keys differ only in doubled and trailing slashes. Keys that compare equal must also
  // hash alike, or a hash table could miss an existing entry and hold the same index twice.
  IndexKey a{IndexOptions{}, "/w/src", std::string("/w")};
  IndexKey b{IndexOptions{}, "/w//src/", std::string("/w/")};
  const IndexKeyHash hash{42};
  EXPECT_EQ(a, b);
  EXPECT_EQ(hash(a), hash(b));
  IndexKey c = a;
  c.repository.reset();
  EXPECT_FALSE(a == c);
  IndexKey d = a;
  d.options.max_cached_files = 0;
  EXPECT_FALSE(a == d);
  IndexKey e = a;
  // The home scan switch separates keys although it takes no part in options_cover. An index made
  // under one setting can therefore still serve a request with the other, but not by key equality.
  e.options.enable_home_scan = true;
  EXPECT_FALSE(a == e);
  IndexKey f = a;
  // "/w/src" is a text prefix of "/w/srcx", yet they are different last components and so
  // different roots.
  f.root = "/w/srcx";
  EXPECT_FALSE(a == f);
}

// No thread stands behind this index, so the watcher byte stays as stored until a test changes it.
// In the table below 1 reads as starting, 3 as ready and 4 as failed.
std::shared_ptr<SharedIndex> fake(std::string root, IndexOptions options, std::uint8_t watcher_byte = 3,
                                  std::optional<std::string> repository = std::nullopt) {
  auto i = std::make_shared<SharedIndex>();
  i->root = std::move(root);
  i->options = std::move(options);
  i->watch = i->options.watch;
  i->repository = std::move(repository);
  i->status.watcher_status->store(watcher_byte);
  return i;
}

TEST(RegistryOptions, BroaderCandidateTable) {
  // Coverage is stubbed to true so that each row isolates one other rule. This also allows sibling
  // roots such as "/w/b" for the scope "/w/a", which puts the depth tie within reach.
  const CoversFn covers = [](const SharedIndex&, std::string_view) { return true; };
  const CoversFn covers_nothing = [](const SharedIndex&, std::string_view) { return false; };
  IndexOptions full;
  IndexOptions no_warmup = full;
  no_warmup.warmup = false;
  IndexOptions cache_big = full;
  cache_big.max_cached_files = 50000;
  IndexOptions cache_small = full;
  cache_small.max_cached_files = 100;

  auto current = fake("/w/a", full);
  struct Row {
    const char* what;
    std::shared_ptr<SharedIndex> candidate;
    std::shared_ptr<SharedIndex> held;
    bool watch_session;
    bool expected;
  };
  // At equal depth the candidate must be strictly stronger. A cache of 50000 serves an absent
  // request while absent does not serve 50000, so that candidate wins; 100 does not serve absent,
  // so that one loses. Equal options are refused, since otherwise each of two siblings would count
  // as better than the other.
  const Row rows[] = {
      {"broader root", fake("/w", full), current, false, true},
      {"deeper root never", fake("/w/a/b", full), current, false, false},
      {"same depth, same options: not stronger", fake("/w/b", full), current, false, false},
      {"same depth, a flag more", fake("/w/b", full), fake("/w/a", no_warmup), false, true},
      {"same depth, a flag less", fake("/w/b", no_warmup), current, false, false},
      {"same depth, larger cache", fake("/w/b", cache_big), current, false, true},
      {"same depth, smaller cache is weaker", fake("/w/b", cache_small), current, false, false},
      {"watch session: watcher starting", fake("/w", full, 1), current, true, false},
      {"watch session: watcher ready", fake("/w", full, 3), current, true, true},
      {"watch session: watcher failed", fake("/w", full, 4), current, true, false},
      {"other repository", fake("/w", full, 3, "/w"), current, false, false},
      {"options do not cover", fake("/w", no_warmup), current, false, false},
      {"itself", current, current, false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_broader_candidate(*r.candidate, r.held->options, r.watch_session, std::nullopt, "/w/a",
                                   *r.held, covers),
              r.expected)
        << r.what;
  }
  // This is the "broader root" row again with only the coverage answer changed, which shows that
  // coverage alone can veto a move.
  EXPECT_FALSE(is_broader_candidate(*fake("/w", full), full, false, std::nullopt, "/w/a", *current, covers_nothing));
}

}  // namespace
}  // namespace quarn_mcp::registry
