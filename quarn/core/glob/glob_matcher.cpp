/*
 * Compiles a glob pattern into automata and runs them over paths. Compilation parses the braces
 * into a tree, expands that into brace-free alternatives, turns each one into a token list and
 * then works out shortcuts for it. A path matches when one alternative accepts it: a plain
 * literal, or a star with a literal tail, can be settled by comparing bytes, and the rest pass a
 * prefix and suffix check before an automaton runs. There is one automaton for short token lists
 * and one for long ones, and a change to what a token matches has to be made in both.
 */
#include "quarn/core/glob/glob_matcher.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "common/utf8/utf8.h"

namespace quarn_search::glob {

namespace {

// Brace groups per pattern. Each group multiplies the expansion, so the count is capped before the
// product is formed; together with the alternative and size caps this bounds compile time.
constexpr std::size_t kMaxGroups = 64;
// Code points above the Unicode range stand for bytes that are not part of a valid UTF-8 sequence, so
// every byte string decodes to a distinct sequence.
constexpr std::uint32_t kInvalidByteBase = 0x110000;

// Reads one character at p and sets len to the bytes used. A byte that starts no valid sequence
// counts as a character of length 1, so 0xFF becomes 0x1100FF. The first byte is read on that
// path, so n must be at least 1.
std::uint32_t decode_utf8(const unsigned char* p, std::size_t n, std::size_t& len) {
  const common::utf8::Decoded d = common::utf8::decode_at(std::string_view(reinterpret_cast<const char*>(p), n), 0);
  len = d.valid ? d.length : 1;
  return d.valid ? static_cast<std::uint32_t>(d.code_point) : kInvalidByteBase + p[0];
}

// Adds 32 to A to Z, so 'A' (65) becomes 'a' (97); accented letters come back unchanged.
inline std::uint32_t fold_ascii(std::uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

enum class TokenKind : std::uint8_t { Char, Any, Class, Star, AnyStar, DirPrefix };

struct Token {
  TokenKind kind;
  std::uint32_t value;  // code point for Char, class index for Class
};

// A set of inclusive code point ranges, which may overlap; a single character is a range with
// equal ends.
struct CharClass {
  bool negated = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
};

// Literal is characters alone and StarSuffix is one leading Star followed by characters. None
// sends the pattern to an automaton.
enum class FastForm : std::uint8_t { None, Literal, StarSuffix };

}  // namespace

// One compiled alternative. The tokenizer fills tokens and classes, and classify and prepare
// derive the other fields from them, so a change to the tokens has to come before those two run.
struct GlobMatcher::Program {
  std::vector<Token> tokens;
  std::vector<CharClass> classes;
  FastForm fast = FastForm::None;
  std::string literal;  // bytes of the literal for the fast forms
  bool ends_with_any_star = false;
  // Bytes every matching path must start and end with (leading and trailing literal tokens): a cheap
  // rejection before the automaton runs.
  std::string prefix_lit, suffix_lit;
  // Patterns of at most 63 tokens run as a bit-parallel automaton: bit i of a word is main state i.
  bool small = false;
  std::array<std::uint64_t, 128> ascii_accept{};  // tokens that advance on each ASCII character
  // eps_mask is the union of the other three: the tokens that may be passed without reading a
  // character.
  std::uint64_t star_mask = 0, any_star_mask = 0, dir_prefix_mask = 0, eps_mask = 0;
};

namespace {

using Program = GlobMatcher::Program;

// ---- brace expansion -------------------------------------------------------------------------------

struct Seq;
// Group, Item and Seq form a tree. For "a{b,c}" the outer sequence holds the text "a" and a group
// with two sequences, one for each alternative.
struct Group {
  std::vector<Seq> alternatives;
};
struct Item {
  std::string text;                  // brace-free pattern text (classes and escapes kept verbatim)
  std::unique_ptr<Group> group;      // set for a brace group
};
struct Seq {
  std::vector<Item> items;
};

// Recursive descent with a single cursor, pos, shared by the nested calls. After an error the tree
// is incomplete, so the caller must look at error before using it.
struct BraceParser {
  std::string_view p;
  const GlobOptions& o;
  std::size_t pos = 0;
  std::size_t groups = 0;
  std::optional<GlobError> error;

  void fail(GlobErrorKind k, std::size_t at) {
    if (!error) error = GlobError{k, at};
  }

  // Copies one class verbatim into `out`; `pos` is at "[".
  bool copy_class(std::string& out) {
    const std::size_t start = pos;
    std::size_t i = pos + 1;
    if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
    if (i < p.size() && p[i] == ']') ++i;  // a leading "]" is a member
    while (i < p.size() && p[i] != ']') {
      if (p[i] == '\\' && o.backslash_escape) {
        if (i + 1 >= p.size()) break;
        ++i;
      }
      ++i;
    }
    if (i >= p.size()) {
      fail(GlobErrorKind::UnclosedClass, start);
      return false;
    }
    out.append(p.substr(start, i + 1 - start));
    pos = i + 1;
    return true;
  }

  // Parses until end of input, or (inside a group) until a top-level "," or "}".
  Seq parse_seq(bool in_group) {
    Seq seq;
    std::string text;
    auto flush = [&] {
      if (!text.empty()) {
        seq.items.push_back(Item{std::move(text), nullptr});
        text.clear();
      }
    };
    while (pos < p.size() && !error) {
      const char c = p[pos];
      if (c == '\\' && o.backslash_escape) {
        if (pos + 1 >= p.size()) {
          fail(GlobErrorKind::DanglingEscape, pos);
          break;
        }
        // The backslash is kept with its character, since the tokenizer reads this text again and
        // must still see that "\*" is a literal star.
        text.append(p.substr(pos, 2));
        pos += 2;
      } else if (c == '[') {
        copy_class(text);
      } else if (c == '{') {
        const std::size_t open = pos;
        // Nested groups are counted as well, so this also bounds how deep parse_seq recurses.
        if (++groups > kMaxGroups) {
          fail(GlobErrorKind::TooManyAlternatives, open);
          break;
        }
        ++pos;
        auto g = std::make_unique<Group>();
        // Each pass parses one alternative and then looks at what stopped it. In "{a,}" the second
        // pass returns an empty sequence, which expands to one empty string.
        while (!error) {
          g->alternatives.push_back(parse_seq(true));
          if (error) break;
          if (pos >= p.size()) {
            fail(GlobErrorKind::UnclosedAlternates, open);
            break;
          }
          if (p[pos] == '}') {
            ++pos;
            break;
          }
          ++pos;  // ","
        }
        // The text read before the group goes in first, so the items stay in pattern order.
        flush();
        seq.items.push_back(Item{{}, std::move(g)});
      } else if (in_group && (c == ',' || c == '}')) {
        // The delimiter is left at pos, because the loop that parses the group has to tell a comma
        // from the closing brace.
        break;
      } else {
        text.push_back(c);
        ++pos;
      }
    }
    flush();
    return seq;
  }
};

// Turns the tree into a flat list of strings. Partial results are checked as well, so growth is
// stopped on the way rather than after a huge list has been built.
struct Expander {
  std::optional<GlobError> error;

  bool check(const std::vector<std::string>& v) {
    if (v.size() > kMaxAlternatives) {
      error = GlobError{GlobErrorKind::TooManyAlternatives, 0};
      return false;
    }
    std::size_t total = 0;
    for (const auto& s : v) total += s.size();
    if (total > kMaxCompiledSize) {
      error = GlobError{GlobErrorKind::TooManyAlternatives, 0};
      return false;
    }
    return true;
  }

  // Builds the product from left to right: for "a{b,c}d" the list goes from one empty string to
  // "a", then "ab" and "ac", then "abd" and "acd".
  std::vector<std::string> expand(const Seq& seq) {
    std::vector<std::string> out{std::string{}};
    for (const Item& item : seq.items) {
      if (!item.group) {
        for (auto& s : out) s += item.text;
      } else {
        std::vector<std::string> alts;
        for (const Seq& a : item.group->alternatives) {
          auto sub = expand(a);
          if (error) return {};
          for (auto& s : sub) alts.push_back(std::move(s));
          if (!check(alts)) return {};
        }
        std::vector<std::string> next;
        // Tested before the product is built, so an oversized result is refused without allocating
        // it.
        if (out.size() * alts.size() > kMaxAlternatives) {
          error = GlobError{GlobErrorKind::TooManyAlternatives, 0};
          return {};
        }
        next.reserve(out.size() * alts.size());
        for (const auto& prefix : out)
          for (const auto& a : alts) next.push_back(prefix + a);
        out = std::move(next);
      }
      if (!check(out)) return {};
    }
    return out;
  }
};

// ---- tokenising one brace-free alternative ----------------------------------------------------------

struct Tokenizer {
  std::string_view p;
  const GlobOptions& o;
  std::optional<GlobError> error;

  std::uint32_t next_cp(std::size_t& i) {
    std::size_t len;
    std::uint32_t cp = decode_utf8(reinterpret_cast<const unsigned char*>(p.data()) + i, p.size() - i, len);
    i += len;
    return cp;
  }

  // Literal characters of the pattern are folded here and those of the path during matching, so
  // the two meet in lower case.
  std::uint32_t fold(std::uint32_t c) const { return o.ascii_case_insensitive ? fold_ascii(c) : c; }

  void parse_class(std::size_t& i, Program& prog) {
    CharClass cls;
    const std::size_t start = i;
    ++i;  // "["
    if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
      cls.negated = true;
      ++i;
    }
    bool first = true;
    while (i < p.size() && (p[i] != ']' || first)) {
      first = false;
      if (p[i] == '\\' && o.backslash_escape) ++i;
      std::uint32_t lo = next_cp(i);
      std::uint32_t hi = lo;
      // A "-" makes a range when something other than "]" follows, so "[a-c]" is one range while
      // "[a-]" holds "a" and "-".
      if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
        ++i;
        if (p[i] == '\\' && o.backslash_escape) ++i;
        hi = next_cp(i);
        if (hi < lo) {
          error = GlobError{GlobErrorKind::InvalidRange, start};
          return;
        }
      }
      cls.ranges.emplace_back(lo, hi);
      if (o.ascii_case_insensitive) {
        // Add the other-case forms of the ASCII letters the range covers.
        for (std::uint32_t a = 'a'; a <= 'z'; ++a) {
          // Path characters reach a class unfolded, so both cases must be listed: "[a-c]" gains A,
          // B and C. A negated class needs this too, so that "[!a]" also refuses "A".
          const std::uint32_t up = a - 32;
          if (a >= lo && a <= hi) cls.ranges.emplace_back(up, up);
          if (up >= lo && up <= hi) cls.ranges.emplace_back(a, a);
        }
      }
    }
    ++i;  // "]" (closure was checked during brace parsing)
    // The size is taken before the class is appended, so it equals the position the class is about
    // to get.
    prog.tokens.push_back({TokenKind::Class, static_cast<std::uint32_t>(prog.classes.size())});
    prog.classes.push_back(std::move(cls));
  }

  Program run() {
    Program prog;
    std::size_t i = 0;
    while (i < p.size() && !error) {
      const char c = p[i];
      if (c == '*') {
        std::size_t j = i;
        while (j < p.size() && p[j] == '*') ++j;
        const bool run_of_two = j - i >= 2;
        const bool at_start = i == 0 || p[i - 1] == '/';
        const bool at_end = j == p.size() || p[j] == '/';
        if (run_of_two && at_start && at_end && o.literal_separator) {
          if (j == p.size()) {
            prog.tokens.push_back({TokenKind::AnyStar, 0});
            i = j;
          } else {
            prog.tokens.push_back({TokenKind::DirPrefix, 0});
            i = j + 1;  // the "/" belongs to the component run
          }
        } else {
          prog.tokens.push_back({o.literal_separator ? TokenKind::Star : TokenKind::AnyStar, 0});
          i = j;
        }
      } else if (c == '?') {
        prog.tokens.push_back({TokenKind::Any, 0});
        ++i;
      } else if (c == '[') {
        parse_class(i, prog);
      } else {
        if (c == '\\' && o.backslash_escape) ++i;
        prog.tokens.push_back({TokenKind::Char, fold(next_cp(i))});
      }
    }
    // Adjacent stars add nothing: "*" next to "**" runs is the same language, and dropping them keeps
    // the state count small for hostile patterns.
    std::vector<Token> compact;
    compact.reserve(prog.tokens.size());
    for (const Token& t : prog.tokens) {
      if (!compact.empty() && t.kind == TokenKind::Star &&
          (compact.back().kind == TokenKind::Star || compact.back().kind == TokenKind::AnyStar))
        continue;
      if (!compact.empty() && t.kind == TokenKind::AnyStar && compact.back().kind == TokenKind::Star) {
        compact.back() = t;
        continue;
      }
      compact.push_back(t);
    }
    prog.tokens = std::move(compact);
    return prog;
  }
};

// Undoes decode_utf8: 0x1100FF goes back to the single byte 0xFF, and Unicode code points are
// written as UTF-8.
void encode_utf8(std::uint32_t cp, std::string& out) {
  if (cp >= kInvalidByteBase) {
    out.push_back(static_cast<char>(cp - kInvalidByteBase));
  } else {
    common::utf8::append(out, cp);
  }
}

// Looks for a fast form and leaves fast at None when a check fails. "main.c" becomes a Literal,
// and with a literal separator "*.c" becomes a StarSuffix whose literal is ".c".
void classify(Program& prog, const GlobOptions& o) {
  const auto& t = prog.tokens;
  // Set ahead of the early returns, because the automata read it for patterns with no fast form.
  prog.ends_with_any_star = !t.empty() && t.back().kind == TokenKind::AnyStar;
  const std::size_t lit_start = (!t.empty() && t[0].kind == TokenKind::Star) ? 1 : 0;
  for (std::size_t i = lit_start; i < t.size(); ++i)
    if (t[i].kind != TokenKind::Char) return;
  std::string lit;
  for (std::size_t i = lit_start; i < t.size(); ++i) {
    if (lit_start == 1 && o.literal_separator && t[i].value == '/') return;  // keep the general path
    encode_utf8(t[i].value, lit);
  }
  // Byte comparison stands in for character comparison only when the literal decodes back to the same
  // characters, and (after a star) when no character of the path can straddle the cut.
  std::size_t pos = 0, k = lit_start;
  while (pos < lit.size()) {
    std::size_t len;
    const std::uint32_t cp = decode_utf8(reinterpret_cast<const unsigned char*>(lit.data()) + pos, lit.size() - pos, len);
    // The stray bytes 0xC3 and 0xA9, kept apart by an escape, are two tokens, but side by side
    // they decode to one character. Comparing bytes would then accept a path that the tokens do
    // not.
    if (k >= t.size() || t[k].value != (o.ascii_case_insensitive ? fold_ascii(cp) : cp)) return;
    pos += len;
    ++k;
  }
  if (k != t.size()) return;
  // A tail that begins with the byte 0xA9 would also fit a path ending in the character 0xC3 0xA9,
  // cutting that character in two.
  if (lit_start == 1 && !lit.empty() && (static_cast<unsigned char>(lit[0]) & 0xC0) == 0x80) return;
  prog.literal = std::move(lit);
  prog.fast = lit_start == 0 ? FastForm::Literal : FastForm::StarSuffix;
}

bool class_matches(const CharClass& cls, std::uint32_t c);
inline bool class_matches_ref(const CharClass& cls, std::uint32_t c) { return class_matches(cls, c); }

// c is the character as read and fc its folded form: literals compare fc, classes compare c. The
// star kinds give false because they do not advance on a character; run_small moves them through
// the masks.
bool token_accepts(const Program& prog, const Token& t, std::uint32_t c, std::uint32_t fc, bool sep) {
  const bool slash = c == '/';
  switch (t.kind) {
    case TokenKind::Char: return fc == t.value;
    case TokenKind::Any: return !(sep && slash);
    case TokenKind::Class: return !(sep && slash) && class_matches_ref(prog.classes[t.value], c);
    default: return false;
  }
}

void prepare(Program& prog, const GlobOptions& o) {
  const auto& t = prog.tokens;
  std::size_t lead = 0;
  while (lead < t.size() && t[lead].kind == TokenKind::Char) encode_utf8(t[lead++].value, prog.prefix_lit);
  // When the tokens are literals throughout, the prefix holds them already and the suffix stays
  // empty. The two must not overlap, as run_program adds their lengths to get the shortest
  // possible path.
  if (lead < t.size()) {
    std::size_t tail = t.size();
    while (tail > lead && t[tail - 1].kind == TokenKind::Char) --tail;
    for (std::size_t i = tail; i < t.size(); ++i) encode_utf8(t[i].value, prog.suffix_lit);
  }
  // There is one state before each token and one after the last, so 63 tokens fill the 64 bits.
  if (t.size() > 63) return;
  prog.small = true;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    switch (t[i].kind) {
      case TokenKind::Star: prog.star_mask |= bit, prog.eps_mask |= bit; break;
      case TokenKind::AnyStar: prog.any_star_mask |= bit, prog.eps_mask |= bit; break;
      case TokenKind::DirPrefix: prog.dir_prefix_mask |= bit, prog.eps_mask |= bit; break;
      default:
        for (std::uint32_t c = 0; c < 128; ++c) {
          // Folding is built into the table: with case ignored, the entries for 'A' and 'a' both
          // carry a literal "a" token, so run_small can look up the raw byte.
          const std::uint32_t fc = o.ascii_case_insensitive ? fold_ascii(c) : c;
          if (token_accepts(prog, t[i], c, fc, o.literal_separator)) prog.ascii_accept[c] |= bit;
        }
    }
  }
}

// ---- matching ---------------------------------------------------------------------------------------

bool bytes_equal(std::string_view a, std::string_view b, bool fold) {
  if (a.size() != b.size()) return false;
  if (!fold) return std::memcmp(a.data(), b.data(), a.size()) == 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold_ascii(static_cast<unsigned char>(a[i])) != fold_ascii(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool class_matches(const CharClass& cls, std::uint32_t c) {
  bool in = false;
  for (const auto& [lo, hi] : cls.ranges)
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  return in != cls.negated;
}

bool run_small(const Program& prog, std::string_view path, const GlobOptions& o) {
  const bool sep = o.literal_separator;
  const std::uint64_t accept_bit = std::uint64_t{1} << prog.tokens.size();
  auto close = [&](std::uint64_t x) {
    for (;;) {
      const std::uint64_t y = x | ((x & prog.eps_mask) << 1);
      if (y == x) return x;
      x = y;
    }
  };
  std::uint64_t main = close(1), inner = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(path.data());
  std::size_t pos = 0;
  while (pos < path.size()) {
    // A final AnyStar takes whatever is left, so the rest of the path need not be read.
    if (prog.ends_with_any_star && (main & accept_bit)) return true;
    std::uint32_t c = bytes[pos];
    std::uint64_t acc;
    if (c < 0x80) {
      ++pos;
      acc = prog.ascii_accept[c];
    } else {
      std::size_t len;
      c = decode_utf8(bytes + pos, path.size() - pos, len);
      pos += len;
      acc = 0;
      // The table ends at 127, so here the tokens are asked one by one. c serves as its own folded
      // form, since folding touches just ASCII letters.
      for (std::size_t i = 0; i < prog.tokens.size(); ++i)
        if (token_accepts(prog, prog.tokens[i], c, c, sep)) acc |= std::uint64_t{1} << i;
    }
    const bool slash = c == '/';
    std::uint64_t next = (main & acc) << 1;
    // A star stays in its state while it takes characters; close has already opened the state
    // after it.
    if (!(sep && slash)) next |= main & prog.star_mask;
    next |= main & prog.any_star_mask;
    std::uint64_t next_inner;
    // A slash completes a component, so DirPrefix returns to its main state, from where the next
    // token may begin. On other characters it goes to the inner state, which keeps the next token
    // from starting in the middle of a component.
    if (slash) {
      next |= (main & prog.dir_prefix_mask) | inner;
      next_inner = 0;
    } else {
      next_inner = (main & prog.dir_prefix_mask) | inner;
    }
    if (!(next | next_inner)) return false;
    main = close(next);
    inner = next_inner;
  }
  return (main & accept_bit) != 0;
}

// Whether `path` (already cut to what the pattern must cover) is matched by one alternative. The
// automaton has one "main" state before each token plus an "inner" state for each component run
// (`**/`): bit 2i is main state i, bit 2i+1 the inner state of token i.
bool run_program(const Program& prog, std::string_view path, const GlobOptions& o) {
  const bool fold = o.ascii_case_insensitive;
  const bool sep = o.literal_separator;
  switch (prog.fast) {
    case FastForm::Literal:
      return bytes_equal(prog.literal, path, fold);
    case FastForm::StarSuffix: {
      if (path.size() < prog.literal.size()) return false;
      const std::size_t cut = path.size() - prog.literal.size();
      if (!bytes_equal(prog.literal, path.substr(cut), fold)) return false;
      // The star's share must stay within one component: "*.c" takes "a.c" but refuses "d/a.c".
      if (sep && path.substr(0, cut).find('/') != std::string_view::npos) return false;
      // The literal does not start with a continuation byte, so the prefix ends on a character boundary.
      return true;
    }
    case FastForm::None:
      break;
  }
  // Keeps the cuts below in range and the two ends from sharing bytes: for "ab*ba" the path "aba"
  // is too short, though it starts with "ab" and ends with "ba".
  if (path.size() < prog.prefix_lit.size() + prog.suffix_lit.size()) return false;
  if (!bytes_equal(prog.prefix_lit, path.substr(0, prog.prefix_lit.size()), fold)) return false;
  if (!bytes_equal(prog.suffix_lit, path.substr(path.size() - prog.suffix_lit.size()), fold)) return false;
  if (prog.small) return run_small(prog, path, o);

  const auto& toks = prog.tokens;
  const std::size_t n = toks.size();
  // One pair of bits for each token and one for the accepting end: 64 tokens need 130 bits, which
  // is 3 words.
  const std::size_t bits = 2 * (n + 1);
  const std::size_t words = (bits + 63) / 64;
  std::array<std::uint64_t, 32> inline_buf;
  std::vector<std::uint64_t> heap_buf;
  std::uint64_t* cur;
  std::uint64_t* nxt;
  // Two sets of up to 16 words fit in the stack buffer, enough for 511 tokens; longer lists use
  // the heap.
  if (2 * words <= inline_buf.size()) {
    cur = inline_buf.data();
    nxt = cur + words;
  } else {
    heap_buf.resize(2 * words);
    cur = heap_buf.data();
    nxt = cur + words;
  }
  // inline_buf starts uninitialised, so the first set has to be cleared here; nxt is cleared at
  // each step.
  std::fill(cur, cur + words, 0);

  auto set = [](std::uint64_t* s, std::size_t b) { s[b >> 6] |= std::uint64_t{1} << (b & 63); };
  auto is_eps = [&](std::size_t i) {
    const TokenKind k = toks[i].kind;
    return k == TokenKind::Star || k == TokenKind::AnyStar || k == TokenKind::DirPrefix;
  };
  // Epsilon moves only go from main state i to main state i+1, so one ascending pass closes the set.
  auto closure = [&](std::uint64_t* s) {
    for (std::size_t w = 0; w < words; ++w) {
      // Keeps the even bits, the main states, since an inner state has no move without a
      // character.
      std::uint64_t pending = s[w] & 0x5555555555555555ull;
      while (pending) {
        const unsigned b = std::countr_zero(pending);
        pending &= pending - 1;
        const std::size_t i = (w * 64 + b) >> 1;
        if (i < n && is_eps(i)) {
          const std::size_t tb = 2 * (i + 1);
          set(s, tb);
          // A state added to this word is still visited in this pass; one that falls in the next
          // word is picked up when the loop reads that word.
          if ((tb >> 6) == w) pending |= std::uint64_t{1} << (tb & 63);
        }
      }
    }
  };

  set(cur, 0);
  closure(cur);
  const auto* bytes = reinterpret_cast<const unsigned char*>(path.data());
  std::size_t pos = 0;
  const std::size_t accept_bit = 2 * n;
  auto has = [](const std::uint64_t* s, std::size_t b) { return (s[b >> 6] >> (b & 63)) & 1; };
  while (pos < path.size()) {
    if (prog.ends_with_any_star && has(cur, accept_bit)) return true;
    std::size_t len;
    std::uint32_t c = decode_utf8(bytes + pos, path.size() - pos, len);
    pos += len;
    const std::uint32_t fc = fold ? fold_ascii(c) : c;
    const bool slash = c == '/';
    std::fill(nxt, nxt + words, 0);
    bool any = false;
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t active = cur[w];
      while (active) {
        const unsigned b = std::countr_zero(active);
        active &= active - 1;
        const std::size_t idx = w * 64 + b;
        const std::size_t i = idx >> 1;
        if (idx & 1) {  // inside a component of a `**/` run
          set(nxt, slash ? 2 * i : 2 * i + 1);
          any = true;
          continue;
        }
        // The accepting state has no token, so a further character leaves nothing to follow from
        // it.
        if (i == n) continue;
        const Token& t = toks[i];
        switch (t.kind) {
          case TokenKind::Char:
            if (fc == t.value) set(nxt, 2 * (i + 1)), any = true;
            break;
          case TokenKind::Any:
            if (!(sep && slash)) set(nxt, 2 * (i + 1)), any = true;
            break;
          case TokenKind::Class:
            if (!(sep && slash) && class_matches(prog.classes[t.value], c)) set(nxt, 2 * (i + 1)), any = true;
            break;
          case TokenKind::Star:
            if (!(sep && slash)) set(nxt, 2 * i), any = true;
            break;
          case TokenKind::AnyStar:
            set(nxt, 2 * i), any = true;
            break;
          case TokenKind::DirPrefix:
            set(nxt, slash ? 2 * i : 2 * i + 1), any = true;
            break;
        }
      }
    }
    if (!any) return false;
    closure(nxt);
    std::swap(cur, nxt);
  }
  return has(cur, accept_bit);
}

}  // namespace

// Adds two rules to the defaults: a pattern without a slash may match below a folder, and a
// leading "./" is dropped from the pattern.
GlobOptions native_options() {
  GlobOptions o;
  o.basename_rule = true;
  o.strip_dot_slash = true;
  return o;
}

GlobOptions glob_set_options() { return GlobOptions{}; }

std::string GlobError::message() const {
  switch (kind) {
    case GlobErrorKind::PatternTooLong: return "pattern is too long";
    case GlobErrorKind::UnclosedClass: return "unclosed character class";
    case GlobErrorKind::UnclosedAlternates: return "unclosed alternate group";
    case GlobErrorKind::DanglingEscape: return "dangling escape";
    case GlobErrorKind::InvalidRange: return "invalid character range";
    case GlobErrorKind::TooManyAlternatives: return "too many brace alternatives";
  }
  return "invalid pattern";
}

std::string_view batch_result_name(BatchResult r) {
  switch (r) {
    case BatchResult::Matched: return "Matched";
    case BatchResult::NoMatch: return "NoMatch";
    case BatchResult::NoSpace: return "NoSpace";
    case BatchResult::Aborted: return "Aborted";
    case BatchResult::ReadFailed: return "ReadFailed";
    case BatchResult::PermissionDenied: return "PermissionDenied";
    case BatchResult::NameTooLong: return "NameTooLong";
  }
  return "Unknown";
}

// Runs the stages in order and returns the first error, so a matcher that is handed back is fully
// built. The length test comes first and bounds the work of the later stages.
std::expected<GlobMatcher, GlobError> GlobMatcher::compile(std::string_view pattern, const GlobOptions& options) {
  if (pattern.size() > kMaxPatternBytes) return std::unexpected(GlobError{GlobErrorKind::PatternTooLong, 0});
  GlobMatcher m;
  m.pattern_ = std::string(pattern);
  m.options_ = options;
  std::string_view p = pattern;
  if (options.strip_dot_slash)
    while (p.size() >= 2 && p[0] == '.' && p[1] == '/') p.remove_prefix(2);

  BraceParser parser{p, options, 0, 0, std::nullopt};
  Seq seq = parser.parse_seq(false);
  if (parser.error) return std::unexpected(*parser.error);
  Expander expander;
  std::vector<std::string> alternatives = expander.expand(seq);
  if (expander.error) return std::unexpected(*expander.error);

  auto programs = std::make_shared<std::vector<Program>>();
  programs->reserve(alternatives.size());
  for (const auto& alt : alternatives) {
    Tokenizer tk{alt, options, std::nullopt};
    Program prog = tk.run();
    if (tk.error) return std::unexpected(*tk.error);
    programs->push_back(std::move(prog));
  }

  // Judged on the stripped text, so with both options set "./a.c" follows the rule as "a.c" does.
  // The names "." and ".." are left out and compared with the whole path.
  const bool basename = options.basename_rule && p.find('/') == std::string_view::npos && p != "." && p != "..";
  if (basename) {
    // Looking at the last component is enough when no token can take a slash. AnyStar can, and
    // without a literal separator "?" and classes can as well.
    bool crosses = !options.literal_separator;
    for (const auto& prog : *programs)
      for (const Token& t : prog.tokens)
        if (t.kind == TokenKind::AnyStar) crosses = true;
    if (!crosses) {
      // No token can consume "/", so only the last component can match.
      m.basename_only_ = true;
    } else {
      for (auto& prog : *programs) prog.tokens.insert(prog.tokens.begin(), Token{TokenKind::DirPrefix, 0});
    }
  }
  for (auto& prog : *programs) {
    classify(prog, options);
    prepare(prog, options);
  }
  m.programs_ = std::move(programs);
  return m;
}

bool GlobMatcher::matches(std::string_view path) const {
  // For "src/a.c" just "a.c" is tested; a path without a slash is tested whole.
  if (basename_only_) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  }
  for (const Program& prog : *programs_)
    if (run_program(prog, path, options_)) return true;
  return false;
}

// Appends the index of each matching path to out without clearing it first; on Aborted the indexes
// found so far remain there. Indexes are 32 bits wide, which is why a longer span is refused
// before the work starts.
BatchResult GlobMatcher::match_batch(std::span<const std::string_view> paths, std::vector<std::uint32_t>& out,
                                     const std::atomic<bool>* cancel) const {
  if (paths.size() > std::numeric_limits<std::uint32_t>::max()) return BatchResult::NoSpace;
  bool found = false;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The flag is polled at index 0 and then once per 4096 paths, which keeps its cost low.
    if (cancel && (i & 4095) == 0 && cancel->load(std::memory_order_relaxed)) return BatchResult::Aborted;
    if (matches(paths[i])) {
      out.push_back(static_cast<std::uint32_t>(i));
      found = true;
    }
  }
  return found ? BatchResult::Matched : BatchResult::NoMatch;
}

}  // namespace quarn_search::glob
