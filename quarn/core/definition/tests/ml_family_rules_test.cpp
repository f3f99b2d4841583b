/*
 * Checks name finding for let, type, module, val, exception and external lines under the single
 * MlFamily id. Marked rows fix the exact span, and explicit ranges then confirm that keywords,
 * parameters, type variables and later uses of the same name do not count as hits.
 */
#include "quarn/core/definition/tests/rule_table.h"

namespace quarn_search::testing {
namespace {

// Words such as rec, inline and mutable are passed over before the name. A pattern or operator in
// its place, as in "let () =" or "let (+) a b", gives none, while "let x, y" yields its first
// identifier.
TEST(MlFamilyRules, Table) {
  check_marked_rows(LanguageId::MlFamily, {
      "let «f» x = x + 1", "let «f» = fun x -> x", "let rec «fact» n = fact (n-1)",
      "let rec inline private mutable «f» = 1", "private let «f» = 1", "rec let «f» = 1",
      "and g x = 1", "let () = main ()", "let (+) a b = a", "let 'a = 1", "let%lwt x = y",
      "let «x», y = 1, 2", "let «M».f = 1", "let «open» List in",
      "val «f» : int -> int", "val mutable «x» : int", "exception «E» of string",
      "module «M» = struct", "module «Button» = {", "module rec «M» : S = struct",
      "external «f» : int -> int = \"c_f\"", "module type «S» = sig",
      "type «t» = int", "type 'a «t» = 'a list", "type 'a 'b «t»", "type ' a «t» = int",
      "type ('a, 'b) «t» = 'a * 'b", "type «Foo»() =", "type «Foo»<'T> =",
      "type (a) (b) t", "type (a) 'b t", "type «nonrec» t = int", "type «_» t = int",
      "type +'a t", "type '1 t", "type", "type type «t» = int",
      "[<EntryPoint>] let main argv =", "@react.component let make = () =>",
      "member this.Foo = 1", "static member Foo = 1", "let! x = y", "use x = y", "open Foo",
      "class c = object", "let «make» = (~name) => name", "Let f = 1", "LET f = 1",
      "do f ()", "method m = 1",
      // A parameter group with an odd number of apostrophes leaves a quote open.
      "type ('a) t", "type ('a, 'b, 'c) t",
  });
}

TEST(MlFamilyRules, Ranges) {
  const std::string_view let = "let f x = x + 1";
  // fact occurs at 8..12 as the defined name and at 17..21 as a call; only the first may match.
  const std::string_view rec = "let rec fact n = fact (n-1)";
  const std::string_view mod = "module type S = sig";
  const std::string_view tup = "type ('a, 'b) t = 'a * 'b";
  // The search text is "t =" because a plain "t" would first be found at byte 0, in type.
  const std::string_view nonrec = "type nonrec t = int";
  check_range_rows(LanguageId::MlFamily, {
      {let, {occurrence(let, "x")}, false, false},
      {rec, {occurrence(rec, "fact", 1)}, false, false},
      {rec, {occurrence(rec, "rec")}, false, false},
      {rec, {occurrence(rec, "fact", 0)}, false, true},
      {mod, {occurrence(mod, "type")}, false, false},
      {tup, {{static_cast<std::uint32_t>(tup.size() - 1), static_cast<std::uint32_t>(tup.size())}},
       false, false},
      {nonrec, {occurrence(nonrec, "t =")}, false, false},
  });
}

}  // namespace
}  // namespace quarn_search::testing
