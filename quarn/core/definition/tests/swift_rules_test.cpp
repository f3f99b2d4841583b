/*
 * Checks the Swift rules line by line: which word is the defined name after attributes and
 * modifiers, and which lines must yield none. Guillemets mark the expected name in the table, and
 * the range test then confirms that only a hit on that name, not on the words before it, counts as
 * the definition.
 */
#include "quarn/core/definition/tests/rule_table.h"

namespace quarn_search::testing {
namespace {

// A declaration keyword may be followed by another one, and the last then introduces the name:
// "class func foo" gives "foo", but "class func" alone gives nothing. A '*' may precede '&' before
// a function name, not the reverse. An attribute takes one balanced argument list, so nested
// "@a(x(y))" passes while "@a(x)(y)" and the unclosed "@a(x(y)" do not.
TEST(SwiftRules, Table) {
  check_marked_rows(LanguageId::Swift, {
      "func «foo»() {", "  func «foo»() {", "func «foo»<T>(x: T) -> T {", "func «foo»",
      "func «foo»: Int", "public func «foo»() {", "private static func «foo»() {",
      "override func «foo»() {", "mutating func «foo»() {", "nonisolated func «foo»() {",
      "fileprivate func «foo»() {", "optional func «foo»()", "public nonmutating func «foo»()",
      "func *«foo»() {", "func &«foo»() {", "func * «foo»", "func *&«foo»", "func &*foo",
      "func `foo`() {", "func +(lhs: A, rhs: A) -> A {",
      "class «Foo» {", "final class «Foo»: Bar {", "struct «Foo» {", "enum «Foo» {",
      "indirect enum «Foo» {", "protocol «Foo» {", "actor «Foo» {", "typealias «Foo» = Int",
      "open class «Foo»",
      "let «foo» = 1", "var «foo»: Int = 1", "lazy var «foo» = 1", "static let «foo» = 1",
      "let (foo, bar) = t", "weak var foo: Bar?", "unowned let foo: Bar",
      "private(set) var foo = 1", "public internal(set) var foo",
      "class func «foo»() {", "class var «foo»: Int {", "struct func «foo»() {", "var var «foo»",
      "class func", "let var",
      "extension Foo {", "init(foo: Int) {", "convenience init() {", "required init() {",
      "deinit {", "subscript(i: Int) -> Int {", "case foo", "case foo(Int)", "import foo",
      "foo()", "return foo", "async func foo()", "// func foo()",
      // attributes
      "@objc func «foo»() {", "@objc dynamic func «foo»() {",
      "@available(iOS 13, *) func «foo»() {", "@MainActor @objc func «foo»() {",
      "@a.b func «foo»() {", "@a:b func «foo»() {", "@a::b func «foo»() {",
      "@ a ( 1 ) func «foo»() {", "@a(1) @b(2) func «foo»() {", "@a(x(y)) func «foo»() {",
      "@Published var «foo» = 1", "@State private var «foo» = 1",
      "@objc class «Foo»: NSObject {",
      "@a(x)(y) func foo() {", "@a(x(y) func foo() {",
      "@available(*, unavailable public func foo() {", "@a. func foo() {", "@a<T> func foo() {",
      "@IBOutlet weak var foo: UILabel!", "[objc] func foo()",
  });
}

// The name is {18, 21}; "objc", "public" and "func" all end before byte 18, so none of them
// overlaps it.
TEST(SwiftRules, Ranges) {
  const std::string_view line = "@objc public func foo() {";
  check_range_rows(LanguageId::Swift, {
      {line, {occurrence(line, "func")}, false, false},
      {line, {occurrence(line, "public")}, false, false},
      {line, {occurrence(line, "objc")}, false, false},
      {line, {occurrence(line, "foo")}, false, true},
  });
}

}  // namespace
}  // namespace quarn_search::testing
