/*
 * Checks parsing and deciding together through one table. Each row is a complete ignore file
 * parsed on its own, so no rule carries over to the next row. None and Include are told apart:
 * None means that no rule matched, Include that a "!" rule had the last word.
 */
#include "quarn/core/ignore/gitignore.h"

#include <gtest/gtest.h>

namespace quarn_search::ignore {
namespace {

TEST(IgnoreFile, Decisions) {
  struct Case {
    const char* rules;
    const char* path;
    bool is_dir;
    Decision want;
  } cases[] = {
      {"*.o\n", "a/b/c.o", false, Decision::Ignore},
      {"*.o\n", "c.o/x", false, Decision::None},
      {"/build\n", "build", true, Decision::Ignore},
      {"/build\n", "sub/build", true, Decision::None},
      {"build/\n", "build", false, Decision::None},
      {"build/\n", "x/build", true, Decision::Ignore},
      {"a/b\n", "a/b", false, Decision::Ignore},
      {"a/b\n", "x/a/b", false, Decision::None},
      {"a/*.c\n", "a/x/y.c", false, Decision::None},
      {"a/**/b\n", "a/x/y/b", false, Decision::Ignore},
      {"a/**/b\n", "a/b", false, Decision::Ignore},
      {"**/foo\n", "x/y/foo", true, Decision::Ignore},
      {"foo/**\n", "foo/a/b", false, Decision::Ignore},
      {"foo/**\n", "foo", true, Decision::None},
      {"*.log\n!keep.log\n", "keep.log", false, Decision::Include},
      {"!keep.log\n*.log\n", "keep.log", false, Decision::Ignore},
      {"\\#x\n", "#x", false, Decision::Ignore},
      {"#x\n", "#x", false, Decision::None},
      {"\\!x\n", "!x", false, Decision::Ignore},
      {"trail  \n", "trail", false, Decision::Ignore},
      {"trail\\ \n", "trail ", false, Decision::Ignore},
      {"{a,b}.c\n", "{a,b}.c", false, Decision::Ignore},
      {"{a,b}.c\n", "a.c", false, Decision::None},
      {"[ab].c\n", "b.c", false, Decision::Ignore},
      {"[!ab].c\n", "b.c", false, Decision::None},
      {"?.c\n", "ab.c", false, Decision::None},
      {"*\n", "anything/at/all", false, Decision::Ignore},
      {"\xEF\xBB\xBF" "bom\n", "bom", false, Decision::Ignore},
      {"crlf\r\n", "crlf", false, Decision::Ignore},
  };
  for (const auto& c : cases) {
    auto file = IgnoreFile::parse(c.rules);
    EXPECT_EQ(file.decide(c.path, c.is_dir), c.want) << c.rules << " on " << c.path;
  }
}

}  // namespace
}  // namespace quarn_search::ignore
