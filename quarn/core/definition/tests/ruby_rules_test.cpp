/*
 * Checks names after def, class and module in Ruby, including receivers, scoped constants and
 * visibility words in front, and then confirms that receivers, outer scopes, base classes and
 * parameters are not hits.
 */
#include "quarn/core/definition/tests/rule_table.h"

namespace quarn_search::testing {
namespace {

// A trailing "?" or "!" is part of the name, but the "=" of a setter is not: "def name=(value)"
// yields name.
TEST(RubyRules, Table) {
  check_marked_rows(LanguageId::Ruby, {
      "def «foo»(x)", "def self.«call»", "def Foo::«bar»", "def «valid?»", "def «save!»",
      "def «name»=(value)", "class Foo::«Bar» < Base", "module «Admin»", "  class «Admin»",
      "\tclass «Admin»", "private def «render»", "protected def «render»",
      "public private def «render»", "def «foo»; end", "def «save !»",
      "private_class_method def self.x", "module_function def x", "attr_reader :name",
      "define_method(:name)", "alias_method :a, :b", "Point = Struct.new(:x)", "LIMIT = 10",
      "class << self", "def", "def (x)", "private", "def A::", "x = def foo", "# def x",
      "define foo", "classes Foo", "Def foo", "DEF foo", "",
  });
}

TEST(RubyRules, Ranges) {
  // The name is bytes 4..10 with its "?", so valid at 4..9 lies inside it and matches in both
  // modes.
  const std::string_view valid = "def valid?";
  const std::string_view call = "def self.call";
  const std::string_view klass = "class Foo::Bar < Base";
  const std::string_view foo = "def foo(x)";
  check_range_rows(LanguageId::Ruby, {
      {valid, {occurrence(valid, "valid")}, false, true},
      {valid, {occurrence(valid, "valid")}, true, true},
      {call, {occurrence(call, "self")}, false, false},
      {klass, {occurrence(klass, "Foo")}, false, false},
      {klass, {occurrence(klass, "Base")}, false, false},
      {foo, {occurrence(foo, "x")}, false, false},
  });
}

}  // namespace
}  // namespace quarn_search::testing
