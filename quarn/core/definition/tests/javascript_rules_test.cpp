/*
 * Pins down which names the JavaScript and TypeScript rules accept from one line, where a
 * definition, a call and a control statement can look almost alike. The marked table fixes the
 * name or its absence for each form. The range table reuses one exported function to show how
 * several ranges and the fuzzy flag change the answer for the same name.
 */
#include "quarn/core/definition/tests/rule_table.h"

namespace quarn_search::testing {
namespace {

// A variable counts when its value is a function or a class, so const foo = () => 1; gives foo and
// const foo = 1; gives nothing; a type annotation in between is stepped over. A method needs a
// body or a return type after its parameters, which separates foo() { from the call foo();.
// Control words are compared whole and case-sensitively, so if (x) { is refused while iff (x) {
// and IF (x) { are names.
TEST(JavaScriptRules, Table) {
  // For re-exports the name after as counts when export opens the line and the whole word from
  // follows, so fromage does not qualify. The # of a private member stays outside the span, and a
  // * may come before it but not after.
  check_marked_rows(LanguageId::JavaScript, {
      // functions
      "function «foo»() {", "export function «foo»() {", "export default async function «foo»() {}",
      "function* «gen»() {", "function *«gen»() {", "function &«foo»", "function *&«foo»",
      "function & *foo", "export default function() {", "function",
      // declarations
      "class «Foo» {", "export class «Foo» extends Bar {", "abstract class «Foo» {",
      "export declare class «Foo»", "interface «Foo»<T> {", "type «Foo»<T> = T[]",
      "enum «Color» {", "const enum «Color» {", "export const enum «Foo» {",
      "namespace «Foo».Bar {", "module «foo»", "declare module «Foo» {",
      "export default class {", "declare module 'foo' {", "class «extends» Foo {",
      // variables with function values
      "const «foo» = () => 1;", "const «foo» = async () => 1;", "const «foo» = function() {}",
      "const «Foo» = class {", "let «foo» = (a, b) => a + b;", "const «foo» = x => x;",
      "const «foo»: Type = () => {}", "var «foo» = function bar() {}",
      "const foo = 1;", "let foo: string = 'x'", "let x", "const {a, b} = obj",
      "const [a, b] = arr", "const «enumX» = () => 1", "const enum = () => 1",
      // methods and members
      "«foo»() {", "  «foo»(a, b) {", "  async «foo»() {", "  static «foo»() {",
      "  get «foo»() {", "  set «foo»(v) {", "  #«foo»() {", "  *«foo»() {",
      "  static async *«foo»() {", "«foo»?(): void;", "«foo»<T>(x: T): T {",
      "public «constructor»(private x: number) {", "abstract «foo»(): void;", "«foo» = () => {}",
      "«handleClick» = async (e) => {", "* #«foo»() {", "#*foo() {", "**foo() {}",
      // a modifier followed by "(" is itself the name
      "«get»(url) {", "«set»(v) {", "«static» (x) {", "get «get»() {",
      "static(", "get = () => 1", "static {", "async (x) => {", "default:", "static",
      // calls and statements
      "foo();", "render();", "foo(x).then(() => {", "super(x);", "if (x) {", "} else {",
      "while (x) {", "switch (x) {", "catch (e) {", "return (x) {", "yield foo() {",
      "typeof(x) {", "lock (x) {", "«IF» (x) {", "«iff» (x) {",
      // fields without a function value
      "private foo: string;", "readonly foo = 1;", "foo: string;", "@Input() foo: string;",
      "declare const foo: number;", "foo: () => void", "foo: function() {}",
      // re-exports
      "export * as «ns» from 'mod'", "export as «x» from y", "export default as «x» from y",
      "export * as ns", "export * as x fromage", "as x from y", "«as»(x) {",
      // decorators
      "@HostListener('click') «onClick»() {", "@a.b.c(x) @d class «Foo» {",
      "@a(b) export class «Foo»", "@Component({selector: 'x'}) export class «Foo» {",
      "export @dec class Foo",
      // assignments through a path
      "module.exports = function() {}", "exports.foo = function() {}",
      "this.foo = function() {}",
      // a comment line that starts with "*"
      " * function «foo»() {",
  });
}

// The last two rows pass the same ranges and differ in the flag alone. The name foo covers bytes
// 16 to 19 and export 0 to 6: without the flag one overlapping range is enough, and with it the
// range outside the name turns the answer to false.
TEST(JavaScriptRules, Ranges) {
  const std::string_view line = "export function foo() {";
  check_range_rows(LanguageId::JavaScript, {
      {line, {occurrence(line, "export")}, false, false},
      {line, {occurrence(line, "function")}, false, false},
      {line, {occurrence(line, "foo")}, false, true},
      {line, {occurrence(line, "foo"), occurrence(line, "export")}, false, true},
      {line, {occurrence(line, "foo"), occurrence(line, "export")}, true, false},
  });
}

}  // namespace
}  // namespace quarn_search::testing
