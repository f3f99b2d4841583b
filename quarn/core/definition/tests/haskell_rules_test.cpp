/*
 * Checks how the Haskell rules tell signatures, equations and declarations from ordinary
 * expressions on one line.
 */
#include "quarn/core/definition/tests/rule_table.h"

namespace quarn_search::testing {
namespace {

// An equation needs an = that stands alone: foo x = y == z qualifies through its first one,
// whereas foo == 1 and foo x=>y have none. Equations must start in the first column, because an
// indented one may be a local binding, but an indented data line still counts. A prime after the
// name stays outside the reported span. In module A.B.C the name is C, and a path ending in a dot
// gives nothing.
TEST(HaskellRules, Table) {
  check_marked_rows(LanguageId::Haskell, {
      // type signatures
      "«foo» :: Int", "«foo» ::Int", "«foo»::Int", "«foo» :: Int -> Int", "foo :Int",
      "foo, bar :: Int",
      // equations
      "«foo» = 1", "«foo»=1", "«foo» =1", "«foo» =", "«main» = do", "«foo» x y=x-y",
      "«foo» x = y == z", "«foo» x | x > 0 = 1", "«f» (Just x) = 1", "«f» (x:xs) = 1",
      "«_foo» = 1", "«Foo» = 1", "«foo»' = 1",
      "foo == 1", "foo => x", "foo x=>y", "f x -> y = 1", "foo x | x -1 > 0 = 1", "foo",
      "  foo = 1", "  go = 1", "r#foo = 1",
      // declarations
      "data «Foo» = Foo", "data «Foo» a = Foo a", "  data «Foo»", "newtype «N» = N Int",
      "type «T» = Int", "class «Eq» a", "newtype r#«X»", "type «family» F a",
      "class «Monad» m => MonadIO m", "class (Eq a) => Ord a", "data",
      // modules
      "module «Foo» where", "module Data.«Map» where", "module A.B.«C» (x) where",
      "module A.B.", "module",
      // not definitions
      "instance Show Foo", "deriving instance Show X", "import Data.List", "infixl 6 +",
      "-- foo = 1", "{- foo = 1 -}", "(<+>) :: a", "if x = 1", "case x of", "do x = 1",
      "return x",
      // words outside the lists are names
      "«let» x = 1", "«where» x = 1", "«pattern» P = 1", "«x» + y = 1",
  });
}

}  // namespace
}  // namespace quarn_search::testing
