/*
 * Checks that split_relative cuts a relative path just after its last slash, so that directory
 * part and name joined give back the input.
 */
#include "quarn/core/index/split_relative.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn_search::index {
namespace {

TEST(SplitRelative, DirectoryKeepsItsSlashAndNameIsTheRest) {
  struct Case {
    std::string rel, dir, name;
  };
  const Case cases[] = {
      {"", "", ""},
      {"a.txt", "", "a.txt"},
      {"src/a.txt", "src/", "a.txt"},
      {"src/lib/a.txt", "src/lib/", "a.txt"},
      {"src/", "src/", ""},
      {"/", "/", ""},
      {"a//b", "a//", "b"},
      {".hidden/.x", ".hidden/", ".x"},
      {"caf\xc3\xa9/\xff", "caf\xc3\xa9/", "\xff"},  // bytes, not characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const RelativeSplit s = split_relative(c.rel);
    EXPECT_EQ(s.dir, c.dir);
    EXPECT_EQ(s.name, c.name);
    // This holds for empty parts too: for "a.txt" the directory is empty but must still point at
    // the first byte.
    EXPECT_EQ(s.dir.data(), c.rel.data());  // views into the input: the name starts at dir.size()
    EXPECT_EQ(s.name.data(), c.rel.data() + s.dir.size());
  }
}

}  // namespace
}  // namespace quarn_search::index
