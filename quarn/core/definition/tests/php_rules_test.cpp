/*
 * Checks PHP functions, class-like types and namespaces, with attributes and modifiers in front.
 * The table fixes the names, and the range rows cover words beside the name that must not match: a
 * parameter, outer namespace segments and a base type.
 */
#include "quarn/core/definition/tests/rule_table.h"

namespace quarn_search::testing {
namespace {

// A leading "#[...]" group is skipped, but "# function foo" is not, and a group after a modifier
// ends the attempt. A namespace is named by its last segment, so a trailing backslash leaves no
// name.
TEST(PhpRules, Table) {
  check_marked_rows(LanguageId::Php, {
      "function «foo»($a)", "public static function «make»()", "static public function «make»()",
      "abstract protected function «make»();", "function &«getRef»()", "function &&getRef()",
      "function* «gen»()", "function *&«gen»()",
      "#[Route('/x', methods: ['GET'])] public function «index»()",
      "#[A] #[B] function «foo»()", "#[A]#[B]function «foo»()",
      "#[A] abstract #[B] function foo()", "#[A function foo()", "# function foo",
      "final readonly class «Money»", "interface «Shape» extends Base", "trait «Loggable»",
      "enum «Status»: int", "namespace App\\Http\\«Controllers»;", "namespace «App»;",
      "namespace App\\Http\\;", "namespace App\\ Http \\ «Models»;",
      "function «$handler»()",
      "const LIMIT = 10;", "final public const X = 1;", "public int $count;", "var $x;",
      "use App\\Models\\User;", "$f = function() {};", "fn($x) => $x", "new class {}",
      "<?php function foo()", "Function foo()", "FUNCTION foo()", "Final class Foo",
  });
}

TEST(PhpRules, Ranges) {
  const std::string_view fn = "function foo($a)";
  const std::string_view ns = "namespace App\\Http\\Controllers;";
  const std::string_view iface = "interface Shape extends Base";
  check_range_rows(LanguageId::Php, {
      {fn, {occurrence(fn, "a")}, false, false},
      {ns, {occurrence(ns, "App")}, false, false},
      {ns, {occurrence(ns, "Http")}, false, false},
      {iface, {occurrence(iface, "Base")}, false, false},
  });
}

}  // namespace
}  // namespace quarn_search::testing
