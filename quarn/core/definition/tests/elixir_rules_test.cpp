/*
 * Checks on single lines that the Elixir def-style keywords yield the name after them, reduced to
 * the last segment when that name is a path.
 */
#include "quarn/core/definition/tests/rule_table.h"

namespace quarn_search::testing {
namespace {

// Keywords match whole and case-sensitively: defn counts, while defnp, define and Def do not. A
// path must end in a name, so def a. gives nothing. A trailing ? or ! belongs to the name and also
// ends it, which is why def foo?bar gives foo?.
TEST(ElixirRules, Table) {
  check_marked_rows(LanguageId::Elixir, {
      "def «foo»(x) do", "defp «foo»(x)", "def «foo», do: 1", "  def «foo»",
      "defn «softmax»(t) do", "defmacro «foo»(x)", "defmacrop «foo»(x)",
      "defguard «is_even»(x) when", "defguardp «is_odd»(x)", "defdelegate «foo»(x), to: Bar",
      "defmacro «__using__»(opts) do", "defmodule MyApp.Accounts.«User» do",
      "defmodule MyApp::«User» do", "defmodule Foo.Bar.«Baz» do", "defprotocol «Size» do",
      "def «valid?»(x)", "def «save!»(x)", "def «foo?»bar", "def a.«b»", "def a.",
      "defimpl Size, for: BitString do", "defstruct [:a]", "defexception [:message]",
      "defoverridable foo: 1", "defnp foo(t)", "@spec foo(integer) :: integer", "x = def foo",
      "# def foo", "Def foo", "DEF foo", "define foo", "def", "def (x)", "def 1foo",
      "def «unquote»(name)(x)",
  });
}

// MyApp covers bytes 10 to 15, Accounts 16 to 24 and User 25 to 29; a match on a leading segment
// is a use of the path, not its definition.
TEST(ElixirRules, Ranges) {
  const std::string_view line = "defmodule MyApp.Accounts.User do";
  check_range_rows(LanguageId::Elixir, {
      {line, {occurrence(line, "MyApp")}, false, false},
      {line, {occurrence(line, "Accounts")}, false, false},
      {line, {occurrence(line, "User")}, false, true},
  });
}

}  // namespace
}  // namespace quarn_search::testing
