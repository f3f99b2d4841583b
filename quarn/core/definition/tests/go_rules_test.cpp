/*
 * Checks the name taken from Go func, var, const and type lines, including methods, whose receiver
 * has to be stepped over first.
 */
#include "quarn/core/definition/tests/rule_table.h"

namespace quarn_search::testing {
namespace {

// The receiver must close and a name must follow, so func (s S) (x) gives nothing; a parenthesis
// inside quotes does not close it. In var x, y int the first name is reported. Group openers such
// as var ( and the entries below them give nothing.
TEST(GoRules, Table) {
  check_marked_rows(LanguageId::Go, {
      "func «main»() {", "    func «foo»()", "\tfunc «foo»()",
      "func (s *Server) «Start»() error {", "func (s *Server)«Start»()", "func ( s *S ) «Foo»",
      "func (r *T[K]) «Name»()", "func «Name»[T any](x T) T {", "func (s *S) «Foo».Bar()",
      "func (s ')') «Foo»()",
      "func(x int) {", "func (x int) {", "func", "func (", "func (s S", "func (s S) (x)",
      "func (s S) 1x",
      "var «x» int", "var «x», y int", "const «Pi» = 3.14", "type «Foo» struct {",
      "type «Foo» interface {", "type «T» = int",
      "var (", "const (", "type (", "  Foo int", "Foo = 1",
      "Func Foo()", "funcs foo", "function foo()", "x := func() {}", "go func() {",
      "defer func() {", "package main", "import \"fmt\"", "//func foo()",
  });
}

// The name Start covers bytes 17 to 22, so neither s at byte 6 nor Server at 9 to 15 touches it.
TEST(GoRules, Ranges) {
  const std::string_view m = "func (s *Server) Start() error {";
  check_range_rows(LanguageId::Go, {
      {m, {occurrence(m, "s")}, false, false},
      {m, {occurrence(m, "Server")}, false, false},
      {m, {occurrence(m, "Start")}, false, true},
  });
}

}  // namespace
}  // namespace quarn_search::testing
