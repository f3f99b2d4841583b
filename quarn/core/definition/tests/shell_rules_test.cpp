/*
 * Covers both shell function forms, "name() {" and "function name", plus the words that may not be
 * names and the hits that count as a definition. The marked rows and the explicit word loop work
 * together: the loop checks each listed word alone, the rows check words containing hyphens, dots
 * or colons.
 */
#include "quarn/core/definition/tests/rule_table.h"

#include <array>
#include <string>

namespace quarn_search::testing {
namespace {

// A control word followed by a hyphen is refused too, so "do-something" has no name, while
// "done-x" and "then" pass because neither begins with a listed word that ends there.
TEST(ShellRules, Table) {
  check_marked_rows(LanguageId::Shell, {
      "«deploy»() {", "«deploy» ( ) {", "«deploy»(){ echo; }", "function «deploy»",
      "function «deploy»()", "function «deploy» {", "«my-func»() {", "«a.b»() {",
      "«ns::func»() {", "do-something() {", "for-each() {", "«done-x»() {", "«then»() {",
      "deploy (x) {", "deploy(", "deploy )", "deploy", "function", "function() {",
      "Function deploy", "FUNCTION deploy", "echo deploy()", "x=$(deploy)", "alias deploy=run",
      "export DEPLOY=1", "DEPLOY=1", "local deploy=1", "function «deploy» extra",
      "  «indented»() {",
  });
}

TEST(ShellRules, ControlWordsNeverNameAFunction) {
  static constexpr std::array<const char*, 23> kWords{
      "do",    "if",    "for",   "try",   "new",    "case",   "else",   "lock",
      "with",  "await", "catch", "match", "throw",  "using",  "while",  "yield",
      "assert", "delete", "return", "sizeof", "switch", "typeof", "foreach"};
  for (const char* w : kWords) {
    const std::string line = std::string(w) + "() {";
    EXPECT_FALSE(find_definition_name(LanguageId::Shell, line).has_value()) << line;
  }
}

// The name "my-func" spans {0, 7}, so "func" at {3, 7} passes in both modes.
TEST(ShellRules, Ranges) {
  const std::string_view line = "my-func() {";
  const std::string_view extra = "function deploy extra";
  check_range_rows(LanguageId::Shell, {
      {line, {occurrence(line, "func")}, false, true},
      {line, {occurrence(line, "func")}, true, true},
      {extra, {occurrence(extra, "extra")}, false, false},
  });
}

}  // namespace
}  // namespace quarn_search::testing
