/*
 * These tests pin down two ways of choosing what gets logged: one word parsed into a Level, and an
 * EnvFilter built from comma-separated directives or from one Level. The filter tests then ask
 * whether a level passes for a target, and which level is the most verbose.
 */
#include "quarn/core/log/env_filter.h"
#include "quarn/core/log/level.h"

#include <gtest/gtest.h>

namespace quarn_search::log {
namespace {

TEST(ParseLogLevel, Words) {
  // Case and surrounding white space do not matter, but anything that is not exactly a level word
  // falls back to Info.
  const std::pair<std::optional<std::string_view>, Level> table[] = {
      {std::nullopt, Level::Info},
      {"trace", Level::Trace},
      {"DEBUG", Level::Debug},
      {" WARN ", Level::Warn},
      {"\t\nerror\r", Level::Error},
      {"\xC2\xA0warn\xE3\x80\x80", Level::Warn},  // no-break space, ideographic space
      {"Info", Level::Info},
      {"verbose", Level::Info},
      {"warning", Level::Info},
      {"", Level::Info},
      {"w arn", Level::Info},
  };
  for (const auto& [text, want] : table) EXPECT_EQ(parse_log_level(text), want) << (text ? *text : "<none>");
}

TEST(EnvFilter, DirectivesPickLongestTargetAndSkipInvalidOnes) {
  // quarn_search::log has no entry of its own, so it takes info from quarn_search;
  // quarn_mcp::service matches no target and takes the bare warn.
  const auto f = EnvFilter::from_directives("warn,quarn_search=info,quarn_search::scan=trace,bogus=loud,[x]");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->enabled(Level::Trace, "quarn_search::scan"));
  EXPECT_TRUE(f->enabled(Level::Info, "quarn_search::log"));
  EXPECT_FALSE(f->enabled(Level::Debug, "quarn_search::log"));
  EXPECT_FALSE(f->enabled(Level::Info, "quarn_mcp::service"));
  EXPECT_TRUE(f->enabled(Level::Warn, "quarn_mcp::service"));
  EXPECT_EQ(f->max_verbosity(), Level::Trace);
}

TEST(EnvFilter, OffTargetOnlyAndNoDefault) {
  const auto f = EnvFilter::from_directives("quarn_mcp=off, quarn_search::index");
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->enabled(Level::Error, "quarn_mcp::client"));
  // A target named without a level passes everything down to Trace, also for its submodules.
  EXPECT_TRUE(f->enabled(Level::Trace, "quarn_search::index::writer"));
  EXPECT_FALSE(f->enabled(Level::Error, "other")) << "no bare level: nothing else passes";
  EXPECT_FALSE(EnvFilter::from_directives("").has_value());
  EXPECT_FALSE(EnvFilter::from_directives(" , =x, a=b").has_value());
  // "off" is a valid directive, so a filter exists, but it has no most verbose level.
  EXPECT_EQ(EnvFilter::from_directives("off")->max_verbosity(), std::nullopt);
}

TEST(EnvFilter, FromLevelIsAThreshold) {
  const auto f = EnvFilter::from_level(Level::Warn);
  EXPECT_FALSE(f.enabled(Level::Info, "x"));
  EXPECT_TRUE(f.enabled(Level::Warn, "x"));
  EXPECT_TRUE(f.enabled(Level::Error, "x"));
}

}  // namespace
}  // namespace quarn_search::log
