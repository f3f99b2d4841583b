// Parsing copies no text: the only allocations are the constraint list, the list of text parts and
// one cell per negation. This binary replaces the global allocation functions to count them.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/testing/counting_allocator.h"
#include "quarn/query-parser/parser.h"

namespace quarn_query_parser {
namespace {

struct Counted {
  std::size_t allocations;
  QuarnQuery query;
};

template <ParserConfig C>
Counted parse_counted(std::string_view text) {
  const std::size_t before = common::testing::thread_allocations();
  QuarnQuery query = parser::parse_query(C{}, text);
  const std::size_t allocations = common::testing::thread_allocations() - before;
  return {allocations, std::move(query)};
}

std::size_t count_negations(const QuarnQuery& query) {
  std::size_t n = 0;
  for (const auto& c : query.constraints) n += std::holds_alternative<Constraint::Not>(c.value);
  return n;
}

TEST(Allocation, OnlyTheListsAndNegationCells) {
  struct Case {
    std::string_view query;
    std::size_t allocations;
  };
  const Case cases[] = {
      {"", 0},
      {"foo", 0},
      {"main.rs:12", 0},
      {"*.rs", 1},                  // the constraint list
      {"!test", 2},                 // the list and the negation's cell
      {"a b c d e f g h", 1},       // the text parts, sized once
      {"*.rs !test foo bar", 3},
      {"*.rs *.ts *.md *.c *.h x", 2},
      {"git:m main.rs:10", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_counted<FileSearchConfig>(c.query).allocations, c.allocations) << c.query;
  }
  // The first file path moving back to the text when nothing else is text.
  EXPECT_EQ(parse_counted<AiGrepConfig>("a.rs *.ts").allocations, 2u);
}

TEST(Allocation, BoundedOnRandomQueries) {
  const std::string_view pieces[] = {"*.rs", "!test", "!*.md", "foo", "src/", "a.rs", "git:m", "type:x",
                                     ":5", "\\!x", "{a,b}", "x?", "!/a/", "  ", "\t", "\u3000"};
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) text += std::string(pieces[rng() % std::size(pieces)]) + " ";
    const auto check = [&](auto counted) {
      EXPECT_LE(counted.allocations, 2 + count_negations(counted.query)) << text;
    };
    check(parse_counted<GrepConfig>(text));
    check(parse_counted<AiGrepConfig>(text));
    check(parse_counted<FileSearchConfig>(text));
    check(parse_counted<DirSearchConfig>(text));
    check(parse_counted<MixedSearchConfig>(text));

    const auto parsed = parser::parse_query(FileSearchConfig{}, text);
    const std::size_t before = common::testing::thread_allocations();
    const std::string grep = parsed.grep_text();
    EXPECT_LE(common::testing::thread_allocations() - before, 1u) << text;
  }
}

}  // namespace
}  // namespace quarn_query_parser
