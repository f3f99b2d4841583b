/*
 * Scans one line of source text, byte by byte, to find the name it defines and to test that name
 * against match ranges. All scanning steps share the cursor's position: a step that succeeds
 * leaves it just past what it read, and the next step goes on from there. A step that fails may
 * still have moved it, so code that tries another reading saves the position and puts it back.
 * Small steps (blanks, identifiers, quoted text, balanced groups) build up the path names, and
 * those in turn the declarator, typedef and function-value rules. Names are returned as offsets
 * into the line, not as copies.
 */
#include "quarn/core/definition/line_cursor.h"

#include <array>

namespace quarn_search::definition {
namespace {

// Words that can stand before "(" or open a statement without naming anything; without this list
// "if (x) {" would pass as a method called "if".
constexpr std::array<std::string_view, 23> kControlWords{
    "do",    "if",    "for",   "try",    "new",    "case",   "else",   "lock",
    "with",  "await", "catch", "match",  "throw",  "using",  "while",  "yield",
    "assert", "delete", "return", "sizeof", "switch", "typeof", "foreach"};

constexpr std::array<std::string_view, 4> kAggregateWords{"enum", "union", "struct", "class"};

// Under the C rules, one of these right before the parameter list means the parentheses belong to
// an operator or attribute, not to a function.
constexpr std::array<std::string_view, 10> kNotFunctionNames{
    "asm",     "typeof",   "sizeof",   "__asm__",    "alignas",
    "alignof", "volatile", "decltype", "__declspec", "__attribute__"};

constexpr std::array<std::string_view, 4> kMlSkippedWords{"mutable", "private", "inline", "rec"};

bool is_quote(unsigned char b) { return b == '"' || b == '\'' || b == '`'; }

// Compares the text, not the offsets. The lengths are compared first, so memcmp stays inside both
// spans.
bool spans_equal(const LineCursor& c, Span a, Span b) {
  return a.end - a.start == b.end - b.start &&
         std::memcmp(c.text + a.start, c.text + b.start, a.end - a.start) == 0;
}

// The separators a path-style name may use, tried in the listed order.
enum class PathStyle { Qualified, Lua, Php, Ruby };

// Steps over one separator of `style` after blanks; false (pos after the blanks) when none.
bool eat_separator(LineCursor& c, PathStyle style) {
  skip_blanks(c);
  if (c.at('.')) {
    c.pos += 1;
    return true;
  }
  // Tested before the single ":" of Lua; otherwise half of "::" would be eaten and the next
  // segment would fail at the second colon.
  if (c.starts_with("::")) {
    c.pos += 2;
    return true;
  }
  if (style == PathStyle::Lua && c.at(':')) {
    c.pos += 1;
    return true;
  }
  if (style == PathStyle::Php && c.at('\\')) {
    c.pos += 1;
    return true;
  }
  return false;
}

// Gives the span of the last segment: "a.b.c" yields "c", with the cursor after it and any blanks.
OptSpan scan_path_name(LineCursor& c, PathStyle style) {
  OptSpan seg = scan_identifier(c);
  if (!seg) return std::nullopt;
  while (eat_separator(c, style)) {
    seg = scan_identifier(c);
    if (!seg) return std::nullopt;  // a path may not end in a separator
  }
  // One mark at most belongs to a Ruby method name, so the span of "empty?" is stretched by one
  // byte.
  if (style == PathStyle::Ruby && (c.at('?') || c.at('!'))) {
    c.pos += 1;
    seg->end = c.pos;  // blanks between the segment and the mark fall inside the span
  }
  return seg;
}

}  // namespace

bool word_in(std::string_view word, std::span<const std::string_view> words) noexcept {
  for (std::string_view w : words) {
    // The size test comes first so that word[0] is not read when the word is empty. The table
    // itself must hold no empty words.
    if (w.size() == word.size() && w[0] == word[0] &&
        std::memcmp(w.data(), word.data(), w.size()) == 0) {
      return true;
    }
  }
  return false;
}

bool is_control_word(std::string_view word) noexcept {
  return !word.empty() && word_in(word, kControlWords);
}

void skip_blanks(LineCursor& c) noexcept {
  while (c.pos < c.len && is_blank(c.text[c.pos])) ++c.pos;
}

// On success the span starts at the first identifier byte, after blanks and a raw prefix: "r#type"
// gives "type". On failure the blanks, and even an "r#", may already be passed.
OptSpan scan_identifier(LineCursor& c) noexcept {
  skip_blanks(c);
  if (c.remaining() >= 2 && c.text[c.pos] == 'r' && c.text[c.pos + 1] == '#') c.pos += 2;
  if (c.at_end() || !is_ident_start(c.text[c.pos])) return std::nullopt;
  const std::size_t start = c.pos;
  c.pos = ident_run_end(c.text, start + 1, c.len);
  return Span{start, c.pos};
}

bool eat_char(LineCursor& c, unsigned char b) noexcept {
  skip_blanks(c);
  if (c.at(b)) {
    c.pos += 1;
    return true;
  }
  return false;
}

void eat_optional_char(LineCursor& c, unsigned char b) noexcept { (void)eat_char(c, b); }

// When the literal is absent, just the blanks before it have been consumed, so several literals
// can be tried in turn.
bool eat_literal(LineCursor& c, std::string_view lit) noexcept {
  skip_blanks(c);
  if (c.starts_with(lit)) {
    c.pos += lit.size();
    return true;
  }
  return false;
}

// The cursor must stand on the opening quote, since that byte also sets the closing one. If the
// quote does not close on this line, the cursor stays where it was.
bool skip_quoted(LineCursor& c) noexcept {
  if (c.at_end()) return false;
  const unsigned char quote = c.text[c.pos];
  std::size_t i = c.pos + 1;
  while (i < c.len) {
    const unsigned char b = c.text[i];
    if (b == '\\') {
      i += 2;  // the escaped byte, whatever it is; may step past the end, which ends the loop
      continue;
    }
    if (b == quote) {
      c.pos = i + 1;
      return true;
    }
    ++i;
  }
  return false;
}

// Counts one kind of bracket and ignores the others. On success the cursor is one past the closing
// byte; on failure it is left where the scan stopped, not at the opening one.
bool skip_balanced(LineCursor& c, unsigned char open, unsigned char close) noexcept {
  skip_blanks(c);
  if (!c.at(open)) return false;
  c.pos += 1;
  std::size_t depth = 1;
  while (c.pos < c.len) {
    const unsigned char b = c.text[c.pos];
    // Quoted text is passed as a whole, so a bracket inside a string does not change the depth.
    if (is_quote(b)) {
      // In "<'a, T>" the apostrophe has no partner; reading it as a quote would run to the end of
      // the line and fail.
      if (b == '\'' && open == '<') {
        c.pos += 1;  // a lifetime or a character mark inside a generic list
      } else if (!skip_quoted(c)) {
        return false;
      }
      continue;
    }
    if (b == open) {
      ++depth;
    } else if (b == close) {
      // The ">" of "->" or "=>" closes nothing: in "<F: Fn() -> T>" the depth stays 1 at the arrow
      // and falls to 0 at the last byte. Looking one byte back is valid because the opening
      // bracket was already passed.
      const bool arrow = close == '>' && (c.text[c.pos - 1] == '-' || c.text[c.pos - 1] == '=');
      if (!arrow) --depth;
    }
    c.pos += 1;
    if (depth == 0) return true;
  }
  return false;
}

// Having no attributes is a success; false means a group was opened but not closed on this line.
bool skip_attributes(LineCursor& c) noexcept {
  for (;;) {
    skip_blanks(c);
    if (c.starts_with("#[")) {
      // Stops on the "[" itself, because skip_balanced has to find its opening byte under the
      // cursor.
      c.pos += 1;
    } else if (c.starts_with("#![")) {
      c.pos += 2;
    } else {
      return true;
    }
    if (!skip_balanced(c, '[', ']')) return false;
  }
}

// Passes a run of decorators such as "@app.route("/x") @cached", each a path with optional
// arguments. True with no decorator present; false for an "@" without a name or for unclosed
// arguments.
bool skip_decorators(LineCursor& c) noexcept {
  for (;;) {
    skip_blanks(c);
    if (!c.at('@')) return true;
    c.pos += 1;
    if (!scan_lua_name(c)) return false;  // a path with ".", "::" or ":" between its segments
    skip_blanks(c);
    if (c.at('(') && !skip_balanced(c, '(', ')')) return false;
  }
}

// Looks ahead and restores the position, so the caller can still read the same word again.
bool peek_type_keyword(LineCursor& c) noexcept {
  const std::size_t saved = c.pos;
  const OptSpan w = scan_identifier(c);
  const bool result = c.word_is(w, "type");
  c.pos = saved;
  return result;
}

bool peek_aggregate_keyword(LineCursor& c) noexcept {
  const std::size_t saved = c.pos;
  const OptSpan w = scan_identifier(c);
  const bool result = w && word_in(c.view(*w), kAggregateWords);
  c.pos = saved;
  return result;
}

// These four differ in what they accept beyond "." and "::": nothing more here, ":" for Lua, a
// backslash for PHP, and a final "?" or "!" for Ruby.
OptSpan scan_qualified_name(LineCursor& c) noexcept { return scan_path_name(c, PathStyle::Qualified); }
OptSpan scan_lua_name(LineCursor& c) noexcept { return scan_path_name(c, PathStyle::Lua); }
OptSpan scan_php_name(LineCursor& c) noexcept { return scan_path_name(c, PathStyle::Php); }
OptSpan scan_ruby_name(LineCursor& c) noexcept { return scan_path_name(c, PathStyle::Ruby); }

// Walks a receiver path and keeps the last segment: in "List<T>.second()" the generic list is
// skipped, the dot is eaten and "second" is returned.
OptSpan scan_kotlin_name(LineCursor& c) noexcept {
  OptSpan seg = scan_identifier(c);
  if (!seg) return std::nullopt;
  for (;;) {
    skip_blanks(c);
    if (c.at('<')) {
      if (!skip_balanced(c, '<', '>')) {
        // The "<" did not belong to a receiver, so the cursor goes back to the end of the segment
        // and that segment is the name.
        c.pos = seg->end;
        return seg;
      }
      skip_blanks(c);
      if (!c.at('.')) {  // "::" is not accepted right after a generic list
        c.pos = seg->end;
        return seg;
      }
      c.pos += 1;
    } else if (c.at('.')) {
      c.pos += 1;
    } else if (c.starts_with("::")) {
      c.pos += 2;
    } else {
      return seg;
    }
    seg = scan_identifier(c);
    if (!seg) return std::nullopt;
  }
}

// Passes words between the binding and its name: "rec fact" gives "fact".
OptSpan scan_ml_name(LineCursor& c) noexcept {
  for (;;) {
    const OptSpan w = scan_identifier(c);
    if (!w) return std::nullopt;
    if (!word_in(c.view(*w), kMlSkippedWords)) return w;
  }
}

OptSpan scan_shell_name(LineCursor& c) noexcept {
  skip_blanks(c);
  if (c.remaining() >= 2 && c.text[c.pos] == 'r' && c.text[c.pos + 1] == '#') c.pos += 2;
  if (c.at_end() || !is_ident_start(c.text[c.pos])) return std::nullopt;
  const std::size_t start = c.pos;
  c.pos = ident_run_end(c.text, start + 1, c.len);
  // The identifier run stops at "-", "." or ":", so this loop carries on: "deploy-app:prod()"
  // gives "deploy-app:prod". The first byte must still be able to start an identifier.
  while (c.pos < c.len) {
    const unsigned char b = c.text[c.pos];
    if (!(is_ascii_letter(b) || is_ascii_digit(b) || b == '-' || b == '.' || b == ':' || b == '_')) break;
    ++c.pos;
  }
  return Span{start, c.pos};
}

// Called with the cursor just after a name; tells whether a function or class is assigned to it.
// The cursor is not put back.
bool is_function_value(LineCursor& c) noexcept {
  skip_blanks(c);
  if (c.at_end()) return false;
  if (c.at(':')) {  // a type annotation: skip the type up to its "="
    c.pos += 1;
    for (;;) {
      skip_blanks(c);
      if (c.at_end()) return false;
      const unsigned char b = c.text[c.pos];
      if (b == ';') break;
      // Groups are jumped over whole, so a ";" or "=" inside an object type or a default does not
      // end the type.
      if (b == '(' || b == '<' || b == '[' || b == '{') {
        const unsigned char close = b == '(' ? ')' : b == '<' ? '>' : b == '[' ? ']' : '}';
        if (!skip_balanced(c, b, close)) return false;
        continue;
      }
      if (b == '=') {
        // An arrow here is part of a function type. In ": (a: number) => void = (a) => a" the
        // first "=>" is passed and the scan stops at the lone "=".
        if (c.peek(1) == '>') {
          c.pos += 2;
          continue;
        }
        break;
      }
      c.pos += 1;
    }
  }
  skip_blanks(c);
  if (!c.at('=')) return false;
  c.pos += 1;
  skip_blanks(c);
  if (c.at('=')) return false;

  if (const OptSpan w = scan_identifier(c)) {
    if (c.word_is(w, "function") || c.word_is(w, "class")) return true;
    // "= x => x + 1" passes; "= load(1)" reads "load", finds no arrow and fails.
    if (!c.word_is(w, "async")) return eat_literal(c, "=>");  // a single arrow parameter
    // With "async (x) =>" there is no second word, so control falls through to the parameter list
    // below.
    if (const OptSpan w2 = scan_identifier(c)) {
      return c.word_is(w2, "function") || eat_literal(c, "=>");
    }
  }
  // An arrow function with a parameter list.
  skip_blanks(c);
  if (c.at('<') && !skip_balanced(c, '<', '>')) return false;
  skip_blanks(c);
  if (c.at('(')) {
    if (!skip_balanced(c, '(', ')')) return false;
  } else if (!scan_identifier(c)) {
    return false;
  }
  skip_blanks(c);
  if (c.at(':')) {  // a return type: go to the arrow
    c.pos += 1;
    const auto rest = std::string_view(reinterpret_cast<const char*>(c.text) + c.pos, c.len - c.pos);
    // The return type is not parsed; the first "=>" after the colon is taken as the arrow.
    const auto arrow = find_literal(rest, "=>");
    if (!arrow) return false;
    c.pos += *arrow;
  }
  return eat_literal(c, "=>");
}

// Judges what follows a name already read and hands that same span back if it is a definition.
// Optional "?" and "!" marks are passed first.
OptSpan is_method_signature(LineCursor& c, Span candidate) noexcept {
  skip_blanks(c);
  if (c.at('?')) c.pos += 1;
  skip_blanks(c);
  if (c.at('!')) c.pos += 1;
  skip_blanks(c);
  // A field counts if it is assigned a function, as in "onClick = (e) => {". After ":" a type is
  // expected, so an "=" must still follow.
  if (c.at(':') || c.at('=')) {
    if (is_function_value(c)) return candidate;
    return std::nullopt;
  }
  skip_blanks(c);
  if (c.at('<') && !skip_balanced(c, '<', '>')) return std::nullopt;
  if (!skip_balanced(c, '(', ')')) return std::nullopt;
  skip_blanks(c);
  // This byte separates a definition from a call: "load(id) {" counts, "load(id);" does not. A
  // parameter list that runs on to the next line has already given none.
  if (c.at(':') || c.at('{')) return candidate;
  return std::nullopt;
}

OptSpan is_member_definition(LineCursor& c, Span candidate) noexcept {
  if (is_control_word(c.view(candidate))) return std::nullopt;
  return is_method_signature(c, candidate);
}

OptSpan scan_c_declarator(LineCursor& c, bool prefix) noexcept {
  return scan_declarator(c, prefix, DeclaratorRules::C);
}

// Walks over types, marks and qualifiers up to the first "(" outside a generic or index group; the
// word before it is the name. "int add(int a)" counts two words and gives "add", while "add(1)"
// counts one and needs one_word or the constructor form.
OptSpan scan_declarator(LineCursor& c, bool one_word, DeclaratorRules rules) noexcept {
  OptSpan last;
  int counted = 0;
  bool after_colons = false;
  bool constructor = false;
  for (;;) {
    skip_blanks(c);
    if (c.at_end()) return std::nullopt;
    const std::size_t before = c.pos;
    if (const OptSpan w = scan_identifier(c)) {
      if (after_colons && last) {
        constructor = spans_equal(c, *last, *w);  // Foo::Foo, Foo::~Foo
      } else {
        constructor = false;
      }
      // A qualified name counts as one word: "std::string Foo::name()" counts "std" and "Foo", so
      // 2, and "Foo::bar(x)" counts 1 and is taken for a call.
      if (!after_colons) ++counted;
      after_colons = false;
      last = w;
      continue;
    }
    // The failed scan may have stepped over an "r#", so go back before looking at the byte.
    c.pos = before;
    const unsigned char b = c.text[c.pos];
    switch (b) {
      case '&':
      case '*':
      case '?':
      case '^':
      case '~':
        c.pos += 1;  // the "::" state stays, so a destructor name still follows "::"
        continue;
      case ':':
        if (c.peek(1) != ':') return std::nullopt;
        c.pos += 2;
        after_colons = true;
        continue;
      case '<':
        if (!skip_balanced(c, '<', '>')) return std::nullopt;
        continue;
      case '[':
        if (!skip_balanced(c, '[', ']')) return std::nullopt;
        continue;
      case '(':
        // Leaves the switch, not the loop, and goes on to the parameter list.
        break;
      default:
        return std::nullopt;
    }
    // The parameter list decides.
    if (!last) return std::nullopt;
    if (counted < 2 && !one_word && !constructor) return std::nullopt;  // a call: no return type
    if (rules == DeclaratorRules::C && word_in(c.view(*last), kNotFunctionNames)) return std::nullopt;
    // The parameters continue on a later line; what has been read so far is enough to accept the
    // name.
    if (!skip_balanced(c, '(', ')')) return last;
    skip_blanks(c);
    if (c.at_end()) return last;
    switch (c.text[c.pos]) {
      case ')':
      case ',':
      case '.':
        return std::nullopt;  // the call is part of an expression
      case ';': {               // a prototype
        if (rules != DeclaratorRules::C) return last;
        // Tests the first byte of the line, not the cursor: an indented "int x(5);" may be a local
        // variable, so it is refused unless the line starts with "virtual" or "explicit".
        if (is_blank(c.text[0])) {
          const std::string_view fw = first_word({reinterpret_cast<const char*>(c.text), c.len});
          if (fw != "virtual" && fw != "explicit") return std::nullopt;
        }
        // "static DEFINE_LOCK(x);" has two words and would otherwise pass as a prototype.
        if (is_upper_snake(c.view(*last))) return std::nullopt;  // a macro call
        return last;
      }
      case '=':
        // An arrow body, as in "int Twice(int x) => x * 2;".
        if (c.peek(1) == '>') return last;
        return std::nullopt;  // "= 0", "= default", "= delete", "=="
      default:
        return last;
    }
  }
}

// Prefers the alias, which is the last identifier before ";", and falls back on the tag when the
// body stays open on this line.
OptSpan scan_typedef_name(LineCursor& c) noexcept {
  {
    const auto rest = std::string_view(reinterpret_cast<const char*>(c.text) + c.pos, c.len - c.pos);
    if (const auto fp = find_literal(rest, "(*")) {  // a function pointer alias
      c.pos += *fp + 2;
      return scan_identifier(c);
    }
  }
  const std::size_t saved = c.pos;
  OptSpan tag_candidate;
  const OptSpan w = scan_identifier(c);
  bool keep = false;
  if (w && (c.word_is(w, "enum") || c.word_is(w, "union") || c.word_is(w, "struct"))) {
    tag_candidate = scan_identifier(c);
    keep = tag_candidate.has_value();
    // In "struct __attribute__((packed)) Node" the first word taken as the tag is followed by "(",
    // so the group is skipped and "Node" replaces it.
    while (keep) {
      skip_blanks(c);
      if (!c.at('(')) break;
      if (!skip_balanced(c, '(', ')')) {
        keep = false;
        break;
      }
      tag_candidate = scan_identifier(c);
      keep = tag_candidate.has_value();
    }
  }
  // No usable tag, as in "struct { int x; } Point;": start over and let the loop below find
  // "Point" after the body.
  if (!keep) {
    c.pos = saved;
    tag_candidate.reset();
  }
  OptSpan candidate = tag_candidate;
  for (;;) {
    skip_blanks(c);
    if (c.at_end() || c.at(';')) return candidate;
    const unsigned char b = c.text[c.pos];
    if (b == '[') {
      // Skipping the bound keeps its words from becoming the name: "int Row[COLS];" gives "Row".
      if (!skip_balanced(c, '[', ']')) return std::nullopt;
      continue;
    }
    if (b == '{') {
      // "struct Node {" gives "Node"; without a tag the result is none, since the alias comes on a
      // later line.
      if (!skip_balanced(c, '{', '}')) return tag_candidate;
      continue;
    }
    const std::size_t before = c.pos;
    if (const OptSpan id = scan_identifier(c)) {
      candidate = id;
      continue;
    }
    // Counting from the saved position guarantees progress of exactly one byte, wherever the
    // failed scan stopped.
    c.pos = before + 1;  // any other byte, one at a time
  }
}

bool name_matches(const OptSpan& span, std::span<const MatchRange> ranges,
                  bool fuzzy_ranges) noexcept {
  if (!span || ranges.empty()) return false;
  if (!fuzzy_ranges) {
    for (const MatchRange& r : ranges) {
      // Both intervals exclude their end, so ranges that merely touch do not overlap. One
      // overlapping range is enough, and empty ranges are passed over.
      if (r.start < r.end && r.start < span->end && span->start < r.end) return true;
    }
    return false;
  }
  // Fuzzy ranges must all lie inside the name, and one empty range fails the whole test. For a
  // name at 4 to 7, a range 6 to 10 matches in the other mode but not here.
  for (const MatchRange& r : ranges) {
    if (r.start >= r.end) return false;
    if (r.start < span->start || r.end > span->end) return false;
  }
  return true;
}

std::optional<std::size_t> find_literal(std::string_view text, std::string_view lit) noexcept {
  // Handles literals of two bytes, such as "=>" and "(*"; another length gives none even if the
  // text contains it.
  if (lit.size() != 2 || text.size() < 2) return std::nullopt;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == lit[0] && text[i + 1] == lit[1]) return i;
  }
  return std::nullopt;
}

// The result is a view into the given line, so it is valid no longer than the line's own bytes.
std::string_view first_word(std::string_view line) noexcept {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  while (i < line.size() && is_blank(p[i])) ++i;
  const std::size_t end = ident_run_end(p, i, line.size());
  return line.substr(i, end - i);
}

// At least one capital is required: "MAX_2" passes, "_1" and the empty name do not, and a
// lower-case letter as in "Max" fails at once.
bool is_upper_snake(std::string_view name) noexcept {
  bool capital = false;
  for (char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 'A' && b <= 'Z') {
      capital = true;
    } else if (!is_ascii_digit(b) && b != '_') {
      return false;
    }
  }
  return capital;
}

bool is_from_keyword(std::string_view word) noexcept { return word == "from"; }

}  // namespace quarn_search::definition
