/*
 * Checks the yes-or-no test for import lines against a table of literal lines, many of them
 * differing by one blank or one byte. The rows cover the accepted keywords, the exact spacing
 * after them and the Unicode white space trimmed from the front.
 */
#include "quarn/core/definition/import_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn_search {
namespace {

// In a C++ literal a hex escape swallows every hex digit after it. A row that puts such an escape
// straight before a word starting with a to f, such as from, must split the literal or it will
// test other bytes.
struct Row {
  std::string line;
  bool expected;
};

// Spacing is strict and differs by keyword: require takes at most one space before its
// parenthesis, from takes one before the quote, and # takes a run of blanks before include. A
// vertical tab is trimmed at the start of a line but is not accepted after #.
TEST(ImportLine, Table) {
  const std::vector<Row> rows = {
      {"", false},
      {"   \t ", false},
      {"import", false},
      {"use", false},
      {"require", false},
      {"import os", true},
      {"import\tos", true},
      {"use std::io;", true},
      {"use\tx", true},
      {"importer x", false},
      {"user x", false},
      {"from os import path", false},
      {"from \"mod\" import x", true},
      {"from 'mod' import x", true},
      {"from  'mod'", false},
      {"from", false},
      {"require(\"x\")", true},
      {"require (\"x\")", true},
      {"require  (\"x\")", false},
      {"const x = require(\"x\")", false},
      {"#include <stdio.h>", true},
      {"# include <stdio.h>", true},
      {"#\tinclude \"x.h\"", true},
      {"#  \t include\t<x>", true},
      {"#\n\f\rinclude x", true},
      {"#\vinclude x", false},  // vertical tab is not an ASCII blank here
      {"#include<stdio.h>", false},
      {"#define X", false},
      {"#includes x", false},
      {"#include", false},
      {"    import os", true},
      {"\t\tuse x;", true},
      {"\xC2\xA0import os", true},             // U+00A0
      {"\xC2\x85use x", true},                 // U+0085
      {"\xE1\x9A\x80import x", true},          // U+1680
      {"\xE2\x80\x80\xE2\x80\x8Aimport x", true},  // U+2000, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAFimport x", true},
      {"\xE2\x81\x9F\xE3\x80\x80import x", true},  // U+205F, U+3000
      {"\x0b\x0c\x0d import x", true},
      {"\xE2\x80\x8Bimport x", false},         // U+200B is not White_Space
      {"\xC2import x", false},                 // a broken sequence stops the trim
      {"\xE2\x80", false},
      {"Import os", false},
      {"IMPORT os", false},
      {"USE x", false},
      {"From 'x'", false},
      {"Require(x)", false},
      {"#Include <x>", false},
      {"x = 1; import os", false},
      {"// import os", false},
      {"import os   ", true},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the brackets make leading and
  // trailing blanks visible in the message.
  for (const Row& r : rows) EXPECT_EQ(is_import_line(r.line), r.expected) << "[" << r.line << "]";
}

}  // namespace
}  // namespace quarn_search
