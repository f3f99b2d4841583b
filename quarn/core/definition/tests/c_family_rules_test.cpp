/*
 * Pins down which name, if any, the C-family rules take from a single line, and which match ranges
 * then count as hitting that name. In the first table a row carries its own expectation: the
 * guillemets enclose the expected name, and a row without them expects no definition. The second
 * table keeps the line fixed and varies the ranges, so it exercises the overlap test after the
 * name has been found. Each line is judged alone, without the lines around it.
 */
#include "quarn/core/definition/tests/rule_table.h"

namespace quarn_search::testing {
namespace {

// Many rows are near-twins that hold a rule from both sides. Two words before the parenthesis make
// a declaration, so int foo(void); names foo while foo(x); reads as a call, unless a prefix word
// such as static or virtual comes first. Indented, or with an all-capital name, the same prototype
// gives nothing because it could be a statement or macro call; a leading virtual or a trailing
// const settles it.
TEST(CFamilyRules, Table) {
  // A capital word after struct is passed over as a macro when another name follows: struct EXPORT
  // Foo { gives Foo, but struct FOO { and struct FOO final { keep FOO. A bare class Foo; is a
  // forward declaration and gives nothing, while a base list makes it count even before a
  // semicolon.
  check_marked_rows(LanguageId::CFamily, {
      // functions and prototypes
      "int «foo»(void) {", "int «foo»(void);", "static inline int «foo»(void)",
      "unsigned long long «foo»(void) {", "const char *«foo»(void)", "int* «foo»(void) {",
      "std::vector<int> «foo»(void)", "struct Foo «foo»(void) {", "auto «foo»() -> int {",
      "void «foo»() override;", "int «foo»(int a,",
      "foo(x);", "x = foo(y);", "int x = foo(y);", "return foo(x);", "if (foo(x)) {",
      "sizeof(foo)", "int foo;", "int foo = 3;", "int foo[10];", "int (*foo)(int);",
      "virtual void foo() = 0;",
      // prefix words make one word enough
      "static «foo»(x)", "virtual «foo»(int)", "friend «foo»(int)",
      "explicit export static «foo»(int x) {", "static foo;",
      // indented prototypes
      "    int foo(void);", "  static int foo(void);", "    virtual int «foo»(void);",
      "    explicit «foo»(int x);", "  int «foo»(void) const;", "int FOO(void);",
      // constructors
      "Foo::«Foo»() {", "Foo::~«Foo»() {", "Foo::foo() {", "void Foo::«foo»() const {",
      // attributes
      "[[nodiscard]] int «foo»();", "[[nodiscard]] [[deprecated]] int «foo»()",
      "  [[ nodiscard ]]   int «foo»()", "[[nodiscard] int foo()", "static [[nodiscard]] int foo()",
      // linkage
      "extern int «foo»(void);", "extern \"C\" int «foo»(void) {", "extern \"C\" {",
      "extern \"C\" \"D\" int foo(void);",
      // templates and concepts
      "template <typename T> class «Foo» {", "template<> struct «Foo»<int> {",
      "template<typename T> concept «Foo» = true;",
      "template <class T, class U = std::less<T>> int «foo»(T x)",
      "template int foo<int>(int);", "template <class T int foo(T x)", "template <class T>",
      // aggregates
      "class «Foo» {", "class «Foo» : public Bar {", "class «Foo» : public Bar;",
      "class «Foo»<int>;", "struct «Foo»<T> {", "struct «Foo»{", "class «Foo»",
      "class «Foo» final", "struct «Foo» final : Base {", "enum class «Foo» : int {",
      "enum struct «Foo» {", "union «U» {", "enum «Color» { RED, GREEN };",
      "class Foo;", "enum Color;", "friend class Foo;", "struct Foo *p;", "struct Foo x",
      "class Foo bar;", "class Foo «bar»(int x) {", "struct Foo *«make»(void)", "struct {",
      // macros before the aggregate name
      "struct EXPORT «Foo» {", "class FOO_API «Foo» : public Bar {", "struct ALIGN(16) «Foo» {",
      "struct FOO_API «Foo» final {", "struct «FOO» {", "struct «FOO» final {",
      "struct «A»::Foo {",
      // namespaces
      "namespace «Foo» {", "inline namespace «Foo» {", "namespace Foo::«Bar» {",
      "namespace «foo» = bar;", "namespace {",
      // typedefs
      "typedef int «Foo»;", "typedef void (*«fp»)(int);", "typedef struct { int x; } «Foo»;",
      "typedef enum { A } «Foo»;", "typedef struct Foo «Foo»;", "typedef struct «Foo» {",
      // preprocessor
      "#define «FOO» 1", "# define «FOO»(x) x", "  #define «foo» 1", "#ifdef FOO",
      "#include <foo.h>", "#define",
      // Objective-C
      "@interface «Foo» : NSObject", "@ interface «Foo»", "  @protocol «Foo» <NSObject>",
      "@implementation Foo", "@interface",
      // other statements
      "export module Foo;", "using Foo = Bar;", "case foo:", "foo:", "- (void)foo:(int)x {",
  });
}

// Each row holds the line, the ranges, the fuzzy flag and the expected answer. In the first line
// foo covers bytes 4 to 7, end exclusive, so 0 to 3 misses it and 3 to 5 hits it by sharing byte 4
// alone.
TEST(CFamilyRules, Ranges) {
  const std::string_view line = "int foo(void) {";
  const std::string_view align = "struct ALIGN(8 Foo {";
  check_range_rows(LanguageId::CFamily, {
      {line, {occurrence(line, "int")}, false, false},
      {line, {occurrence(line, "foo")}, false, true},
      {line, {{3, 5}}, false, true},  // " f" overlaps the name
      // An unclosed macro argument list falls back to the declarator scan, whose unclosed
      // parameter list names the word before it: «Foo» is never the name here.
      {align, {occurrence(align, "Foo")}, false, false},
  });
}

}  // namespace
}  // namespace quarn_search::testing
