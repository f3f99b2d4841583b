/*
 * Turns pattern text into a bigram query in two passes. A recursive-descent parser builds a
 * RegexNode tree: alternation calls concat, concat calls atom, and atom calls alternation again
 * for a group. Its methods share one cursor and one failure flag that nothing resets, so parse()
 * can test the flag once at the end. The planner then walks the tree from the leaves up, giving
 * for a node its query, its possible first and last bytes and its length bounds, from which the
 * parent builds joins. Where something is unknown the plan gets looser, never stricter: a missing
 * byte set or a default query just adds no constraint.
 */
#include "quarn/core/bigram/regex_plan.h"

#include <algorithm>
#include <cstring>

namespace quarn_search::bigram {

namespace {

using Kind = RegexNode::Kind;

// Bounds the recursion of the parser and, since stacked repetitions without a group are rejected,
// also the depth of the tree that the planner walks.
constexpr int kMaxDepth = 1000;
constexpr int kMaxRepeat = 1000;

RegexNode literal(std::uint8_t b) {
  RegexNode n;
  n.kind = Kind::Literal;
  n.bytes.push_back(static_cast<char>(b));
  return n;
}

RegexNode empty() { return RegexNode{}; }

// A 256-bit byte set under construction, in four words: byte b is bit b % 64 of word b / 64, so
// 'a' (97) is bit 33 of word 1.
class ClassBits {
 public:
  ClassBits() : bits_(4, 0) {}
  void add(unsigned lo, unsigned hi) {
    // The counter is wider than a byte, so a range ending at 255 terminates instead of wrapping to
    // 0.
    for (unsigned b = lo; b <= hi && b < 256; ++b) bits_[b / 64] |= std::uint64_t{1} << (b % 64);
  }
  void add(const ClassBits& o) {
    for (int i = 0; i < 4; ++i) bits_[i] |= o.bits_[i];
    wide_ = wide_ || o.wide_;
  }
  // Flips the byte bits and leaves wide_ alone: the complement of a class with unknown membership
  // is just as unknown.
  void negate() {
    for (auto& w : bits_) w = ~w;
  }
  void set_wide() { wide_ = true; }
  RegexNode node() const {
    RegexNode n;
    n.kind = Kind::Class;
    n.members = bits_;
    n.wide = wide_;
    return n;
  }

 private:
  std::vector<std::uint64_t> bits_;
  bool wide_ = false;
};

// Takes the letter after the backslash. Or-ing 0x20 folds it to lower case to pick the set, and an
// upper-case letter then complements that set over all 256 bytes, so \D also holds the bytes from
// 0x80 up.
ClassBits perl_class(char c) {
  ClassBits k;
  switch (c | 0x20) {
    case 'd':
      k.add('0', '9');
      break;
    case 's':
      k.add('\t', '\n');
      k.add('\f', '\r');
      k.add(' ', ' ');
      break;
    case 'w':
      k.add('0', '9');
      k.add('A', 'Z');
      k.add('a', 'z');
      k.add('_', '_');
      break;
  }
  if (c >= 'A' && c <= 'Z') k.negate();
  return k;
}

// Adds the named class to k and returns false for an unknown name, which the caller turns into a
// parse failure. The ranges are byte pairs: "09AFaf" reads as 0-9, A-F, a-f.
bool posix_class(std::string_view name, ClassBits& k) {
  struct Entry {
    const char* name;
    const char* ranges;  // pairs of bytes
  };
  static const Entry table[] = {
      {"alnum", "09AZaz"}, {"alpha", "AZaz"},           {"ascii", "\x01\x7f"},   {"blank", "\t\t  "},
      {"cntrl", "\x01\x1f\x7f\x7f"}, {"digit", "09"},    {"graph", "!~"},          {"lower", "az"},
      {"print", " ~"},     {"punct", "!/:@[`{~"},       {"space", "\t\r  "},      {"upper", "AZ"},
      {"word", "09AZaz__"}, {"xdigit", "09AFaf"},
  };
  for (const Entry& e : table) {
    if (name != e.name) continue;
    const std::size_t n = std::strlen(e.ranges);
    for (std::size_t i = 0; i + 1 < n; i += 2)
      k.add(static_cast<std::uint8_t>(e.ranges[i]), static_cast<std::uint8_t>(e.ranges[i + 1]));
    // The range strings end at their NUL, so byte 0 cannot be written in the table and is added
    // here.
    if (name == "ascii" || name == "cntrl") k.add(0, 0);
    return true;
  }
  return false;
}

class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  // The tree, or none when the pattern is outside the syntax.
  std::optional<RegexNode> parse() {
    RegexNode n = alternation(0);
    // A leftover tail also fails: concat stops at a ')' without consuming it, so "a)" ends with
    // the cursor still on the parenthesis.
    if (failed_ || pos_ != p_.size()) return std::nullopt;
    return n;
  }

 private:
  // Marks the parse failed and moves the cursor to the end, so every loop ends at once; the node
  // returned is a placeholder the caller passes up.
  RegexNode fail() {
    failed_ = true;
    pos_ = p_.size();
    return empty();
  }

  bool at_end() const { return pos_ >= p_.size(); }
  // Returns '\0' past the end, which looks the same as a NUL byte in the pattern. Use at_end() or
  // has() where the two must be told apart.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < p_.size() ? p_[pos_ + ahead] : '\0'; }
  bool has(std::size_t ahead) const { return pos_ + ahead < p_.size(); }

  RegexNode alternation(int depth) {
    // The whole pattern has depth 0 and each group adds one, so 1000 nested groups pass and the
    // next one fails.
    if (depth > kMaxDepth) return fail();
    std::vector<RegexNode> branches;
    // An empty branch comes back as an Empty node, so "a|" gives two branches and the alternation
    // can match the empty text.
    branches.push_back(concat(depth));
    while (!at_end() && peek() == '|') {
      ++pos_;
      branches.push_back(concat(depth));
    }
    if (branches.size() == 1) return std::move(branches[0]);
    RegexNode n;
    n.kind = Kind::Alternate;
    n.children = std::move(branches);
    return n;
  }

  // A repetition at the cursor: {n}, {n,}, {n,m}; leaves the cursor after it.
  std::optional<std::pair<int, int>> repeat_braces() {
    std::size_t i = pos_ + 1;
    auto number = [&](int& out) {
      const std::size_t start = i;
      long v = 0;
      while (i < p_.size() && p_[i] >= '0' && p_[i] <= '9') {
        // The clamp keeps a long run of digits from overflowing. It sits far above kMaxRepeat, so
        // a clamped count is still rejected below.
        v = std::min<long>(v * 10 + (p_[i] - '0'), 100000);
        ++i;
      }
      out = static_cast<int>(v);
      return i > start;
    };
    int lo = 0, hi = 0;
    // Returning none without fail() means the brace is not a repetition: in "a{,5}" it is then
    // read as a literal character.
    if (!number(lo)) return std::nullopt;
    if (i < p_.size() && p_[i] == '}') {
      hi = lo;
    } else if (i < p_.size() && p_[i] == ',') {
      ++i;
      if (i < p_.size() && p_[i] == '}') {
        hi = -1;
      } else {
        if (!number(hi) || i >= p_.size() || p_[i] != '}') return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    if (i >= p_.size() || p_[i] != '}') return std::nullopt;
    // Here the syntax is a repetition but the counts are out of range, as in "a{3,2}", so the
    // whole parse fails instead of treating the brace as a literal.
    if (lo > kMaxRepeat || hi > kMaxRepeat || (hi != -1 && hi < lo)) {
      fail();
      return std::nullopt;
    }
    pos_ = i + 1;
    return std::pair{lo, hi};
  }

  bool at_repeat_operator() {
    if (at_end()) return false;
    const char c = peek();
    if (c == '*' || c == '+' || c == '?') return true;
    if (c != '{') return false;
    // A trial parse whose cursor move is undone. The failure flag is not undone, so "a{1001}"
    // still yields no tree although this returns false.
    const std::size_t save = pos_;
    const bool is_repeat = repeat_braces().has_value();
    pos_ = save;
    return is_repeat;
  }

  // Parses items up to '|', ')' or the end. A repetition operator wraps the item just before it,
  // which is why literals stay one byte long until the loop is over: in "ab*" only the b is
  // repeated.
  RegexNode concat(int depth) {
    std::vector<RegexNode> items;
    while (!at_end() && peek() != '|' && peek() != ')') {
      if (at_repeat_operator()) {
        if (items.empty()) return fail();  // nothing to repeat
        int lo = 0, hi = -1;
        const char c = peek();
        if (c == '{') {
          auto r = repeat_braces();
          if (!r) return fail();
          lo = r->first;
          hi = r->second;
        } else {
          ++pos_;
          lo = c == '+' ? 1 : 0;
          hi = c == '?' ? 1 : -1;
        }
        // Greediness changes which match is preferred, not whether a file has one, so the mark is
        // skipped.
        if (!at_end() && peek() == '?') ++pos_;  // non-greedy
        if (at_repeat_operator()) return fail();  // a repeated repetition
        RegexNode rep;
        rep.kind = Kind::Repeat;
        rep.min = lo;
        rep.max = hi;
        rep.children.push_back(std::move(items.back()));
        items.back() = std::move(rep);
        continue;
      }
      atom(depth, items);
    }
    if (failed_) return empty();
    // Adjacent single-byte literals form one literal.
    std::vector<RegexNode> merged;
    // Merging after the repetitions also joins across plain groups: "(ab)c" becomes the literal
    // "abc", which gives the pairs ab and bc and the skip pair a, c.
    for (RegexNode& n : items) {
      if (n.kind == Kind::Literal && !merged.empty() && merged.back().kind == Kind::Literal)
        merged.back().bytes += n.bytes;
      else
        merged.push_back(std::move(n));
    }
    if (merged.empty()) return empty();
    if (merged.size() == 1) return std::move(merged[0]);
    RegexNode n;
    n.kind = Kind::Concat;
    n.children = std::move(merged);
    return n;
  }

  // Checks the flag letters and moves past stop, recording nothing. One '-' is allowed and needs a
  // letter after it, so "(?i-s)" passes and "(?i-)" fails.
  void flags_until(char stop) {
    bool negated = false, any = false;
    while (!at_end() && peek() != stop) {
      const char c = peek();
      if (c == '-') {
        if (negated) {
          fail();
          return;
        }
        negated = true;
        any = false;
      } else if (c == 'i' || c == 'm' || c == 's' || c == 'U') {
        any = true;
      } else {
        fail();
        return;
      }
      ++pos_;
    }
    if (at_end() || (negated && !any)) {
      fail();
      return;
    }
    ++pos_;
  }

  void atom(int depth, std::vector<RegexNode>& items) {
    const char c = peek();
    switch (c) {
      case '(': {
        ++pos_;
        if (peek() == '?') {
          ++pos_;
          if (peek() == 'P' && peek(1) == '<') {
            pos_ += 2;
            while (!at_end() && peek() != '>') ++pos_;
            if (at_end()) {
              fail();
              return;
            }
            ++pos_;
          } else if (peek() == ':') {
            ++pos_;
          } else {
            // Flags: "(?flags)" sets them for the rest of the group, "(?flags:...)" opens a group.
            std::size_t end = pos_;
            while (end < p_.size() && p_[end] != ')' && p_[end] != ':') ++end;
            if (end >= p_.size()) {
              fail();
              return;
            }
            const char stop = p_[end];
            flags_until(stop);
            // "(?flags)" ends here, with its parenthesis consumed and no item added. With ':'
            // control falls through to the group body below, as it does for plain, named and "(?:"
            // groups.
            if (failed_ || stop == ')') return;
          }
        }
        RegexNode inner = alternation(depth + 1);
        // alternation stops at a ')' or at the end, so reaching the end here means the group was
        // never closed.
        if (at_end() || peek() != ')') {
          fail();
          return;
        }
        ++pos_;
        items.push_back(std::move(inner));
        return;
      }
      case ')':
        fail();
        return;
      case '[':
        items.push_back(bracket());
        return;
      case '.': {
        ++pos_;
        ClassBits k;
        // Newline is included whatever the flags say; too wide a class only loosens the plan.
        k.add(0, 255);
        items.push_back(k.node());
        return;
      }
      case '^':
      case '$':
        ++pos_;
        // The Empty node gives a following repetition operator something to apply to. It also
        // keeps the literals on either side from merging.
        items.push_back(empty());
        return;
      case '\\':
        escape(items);
        return;
      default:
        // Also reached by a '{' that starts no repetition. A byte from 0x80 up is one literal of
        // its own.
        ++pos_;
        items.push_back(literal(static_cast<std::uint8_t>(c)));
    }
  }

  // A single-byte escape value (octal, hex, control letters, punctuation); none for other escapes.
  // The cursor is after the backslash.
  std::optional<std::uint8_t> byte_escape() {
    const char c = peek();
    switch (c) {
      case 'a': ++pos_; return 7;
      case 'f': ++pos_; return 12;
      case 't': ++pos_; return 9;
      case 'n': ++pos_; return 10;
      case 'r': ++pos_; return 13;
      case 'v': ++pos_; return 11;
      case 'x': {
        ++pos_;
        auto hex = [](char h) -> int {
          if (h >= '0' && h <= '9') return h - '0';
          if (h >= 'a' && h <= 'f') return h - 'a' + 10;
          if (h >= 'A' && h <= 'F') return h - 'A' + 10;
          return -1;
        };
        if (peek() == '{') {
          ++pos_;
          long v = 0;
          std::size_t digits = 0;
          while (!at_end() && hex(peek()) >= 0) {
            // Clamped so that many digits cannot overflow; the clamped value still exceeds 0xFF
            // and is rejected.
            v = std::min<long>(v * 16 + hex(peek()), 0x7fffffff);
            ++pos_;
            ++digits;
          }
          if (digits == 0 || at_end() || peek() != '}' || v > 0xFF) {
            fail();
            return std::nullopt;
          }
          ++pos_;
          return static_cast<std::uint8_t>(v);
        }
        // The short form needs exactly two digits: "\x41" is 4 * 16 + 1 = 65, while "\x4" at the
        // end of the pattern fails.
        if (hex(peek()) < 0 || hex(peek(1)) < 0 || !has(1)) {
          fail();
          return std::nullopt;
        }
        const int v = hex(peek()) * 16 + hex(peek(1));
        pos_ += 2;
        return static_cast<std::uint8_t>(v);
      }
      default:
        break;
    }
    if (c >= '0' && c <= '7') {
      if (c != '0' && !(peek(1) >= '0' && peek(1) <= '7' && has(1))) {  // a back-reference
        fail();
        return std::nullopt;
      }
      int v = 0;
      // Reads at most three octal digits: "\101" is 65, and "\400" is 256, which the range check
      // below rejects.
      for (int i = 0; i < 3 && !at_end() && peek() >= '0' && peek() <= '7'; ++i) {
        v = v * 8 + (peek() - '0');
        ++pos_;
      }
      if (v > 0xFF) {
        fail();
        return std::nullopt;
      }
      return static_cast<std::uint8_t>(v);
    }
    const auto u = static_cast<unsigned char>(c);
    // Punctuation stands for itself, as in "\.". Letters and digits not handled above are left
    // out, so an unknown escape is not mistaken for a literal.
    if (u < 0x80 && !std::isalnum(u) && !at_end()) {
      ++pos_;
      return u;
    }
    // The parse is not marked failed here, but both callers call fail() when they get none.
    return std::nullopt;
  }

  // \pX, \p{Name}, \PX, \P{Name}: membership is not modelled. The cursor is on the p or P.
  void unicode_class_name() {
    ++pos_;
    if (at_end()) {
      fail();
      return;
    }
    if (peek() == '{') {
      while (!at_end() && peek() != '}') ++pos_;
      if (at_end()) {
        fail();
        return;
      }
    }
    // Steps over the closing brace, or over the single letter of the short form.
    ++pos_;
  }

  void escape(std::vector<RegexNode>& items) {
    ++pos_;  // the backslash
    if (at_end()) {
      fail();
      return;
    }
    const char c = peek();
    switch (c) {
      case 'd': case 'D': case 's': case 'S': case 'w': case 'W':
        ++pos_;
        items.push_back(perl_class(c).node());
        return;
      case 'p': case 'P': {
        unicode_class_name();
        ClassBits k;
        // The mark matters because the member bits stay empty: without it plan_regex would take
        // the class for one that matches nothing.
        k.set_wide();
        items.push_back(k.node());
        return;
      }
      case 'b': case 'B': case 'A': case 'z':
        ++pos_;
        items.push_back(empty());
        return;
      case 'C': {
        ++pos_;
        ClassBits k;
        k.add(0, 255);
        items.push_back(k.node());
        return;
      }
      case 'Q': {
        ++pos_;
        // Without a closing \E the quoting runs to the end of the pattern.
        while (!at_end()) {
          if (peek() == '\\' && peek(1) == 'E' && has(1)) {
            pos_ += 2;
            break;
          }
          // One item per byte, so a repetition after \E applies to the last quoted byte only;
          // concat merges the rest.
          items.push_back(literal(static_cast<std::uint8_t>(peek())));
          ++pos_;
        }
        return;
      }
      default:
        break;
    }
    if (auto b = byte_escape()) {
      items.push_back(literal(*b));
      return;
    }
    fail();
  }

  // One member of a bracket class (a byte, or a whole class for \d and the like).
  struct Member {
    // Set for a single byte, the only kind of member that can be an end of a range. When empty,
    // `set` holds the member, or the parse has failed.
    std::optional<std::uint8_t> byte;
    ClassBits set;
  };

  Member class_member() {
    Member m;
    const char c = peek();
    if (c == '\\') {
      ++pos_;
      if (at_end()) {
        fail();
        return m;
      }
      const char e = peek();
      if (std::strchr("dDsSwW", e)) {
        ++pos_;
        m.set = perl_class(e);
        return m;
      }
      if (e == 'p' || e == 'P') {
        unicode_class_name();
        m.set.set_wide();
        return m;
      }
      if (auto b = byte_escape()) {
        m.byte = *b;
        return m;
      }
      fail();
      return m;
    }
    ++pos_;
    m.byte = static_cast<std::uint8_t>(c);
    return m;
  }

  RegexNode bracket() {
    ++pos_;  // [
    bool negated = false;
    if (peek() == '^' && has(0)) {
      negated = true;
      ++pos_;
    }
    ClassBits k;
    bool first = true;
    while (true) {
      if (at_end()) return fail();
      const char c = peek();
      // A ']' in first place is a member, so "[]a]" holds ']' and 'a'.
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (c == '[' && peek(1) == ':') {
        const std::size_t close = p_.find(":]", pos_ + 2);
        if (close != std::string_view::npos) {
          std::string_view name = p_.substr(pos_ + 2, close - pos_ - 2);
          bool neg = !name.empty() && name[0] == '^';
          if (neg) name.remove_prefix(1);
          ClassBits pk;
          // An unknown name fails the parse instead of being read as ordinary members.
          if (!posix_class(name, pk)) return fail();
          if (neg) pk.negate();
          k.add(pk);
          pos_ = close + 2;
          continue;
        }
      }
      Member lo = class_member();
      // A class cannot start a range: "[\d-z]" adds the digits, then '-' and 'z' as separate
      // bytes.
      if (!lo.byte) {
        k.add(lo.set);
        continue;
      }
      // A '-' just before the closing bracket is a literal member, as in "[a-]".
      if (peek() == '-' && has(1) && peek(1) != ']') {
        ++pos_;
        Member hi = class_member();
        if (!hi.byte || *hi.byte < *lo.byte) return fail();
        k.add(*lo.byte, *hi.byte);
        continue;
      }
      k.add(*lo.byte, *lo.byte);
    }
    // Must come after the loop, since it complements the union of all members.
    if (negated) k.negate();
    return k.node();
  }

  std::string_view p_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

bool printable(std::uint8_t b) { return b >= 0x20 && b <= 0x7E; }

using ByteSet = std::optional<std::vector<std::uint8_t>>;

// The set for one literal byte. None means "unknown or unusable", unlike an empty set, which
// plan_concat and plan_alternate use as the starting value of a union.
ByteSet single(std::uint8_t b) {
  if (!printable(b)) return std::nullopt;
  return std::vector<std::uint8_t>{normalise(b)};
}

// The limit counts bytes after lowering: "[0-9A-Fa-f]" has 22 members but 16 distinct keys and is
// kept, while "[a-z]" is given up at the 17th. One unprintable member discards the whole set.
ByteSet class_set(const RegexNode& n) {
  if (n.wide) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (unsigned b = 0; b < 256; ++b) {
    if (!((n.members[b / 64] >> (b % 64)) & 1u)) continue;
    if (!printable(static_cast<std::uint8_t>(b))) return std::nullopt;
    const std::uint8_t l = normalise(static_cast<std::uint8_t>(b));
    if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
    if (out.size() > 16) return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// None on either side wins, because a partial set would leave out bytes that can really occur.
ByteSet unite(const ByteSet& a, const ByteSet& b) {
  if (!a || !b) return std::nullopt;
  std::vector<std::uint8_t> out = *a;
  for (std::uint8_t x : *b)
    if (std::find(out.begin(), out.end(), x) == out.end()) out.push_back(x);
  if (out.size() > 16) return std::nullopt;
  return out;
}

bool never_matches(const PlanInfo& p) { return p.min_len < 0; }
bool exactly_one_byte(const PlanInfo& p) { return p.min_len == 1 && p.max_len == 1; }

long add_max(long a, long b) { return (a < 0 || b < 0) ? -1 : a + b; }

// Combines the parts' own queries with joins across their borders. Parts are planned first because
// joins and byte sets look at neighbours in both directions.
PlanInfo plan_concat(const RegexNode& n) {
  std::vector<PlanInfo> parts;
  parts.reserve(n.children.size());
  for (const RegexNode& c : n.children) parts.push_back(plan_regex(c));
  PlanInfo out;
  std::vector<BigramQuery> queries;
  bool never = false;
  out.min_len = 0;
  out.max_len = 0;
  for (const PlanInfo& p : parts) {
    if (never_matches(p)) never = true;
    // A part that matches nothing has min_len -1, which must not lower the sum; the `never` flag
    // sets the final -1 instead.
    out.min_len += std::max<long>(p.min_len, 0);
    out.max_len = add_max(out.max_len, p.max_len);
    if (!p.query.is_any()) queries.push_back(p.query);
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // A nullable part gives no certain neighbour: in "ab?c" the a may be followed by b or by c, so
    // neither border is joined.
    if (parts[i - 1].nullable || parts[i].nullable) continue;
    if (auto j = BigramQuery::join_bytes(parts[i - 1].last_bytes, parts[i].first_bytes, false))
      queries.push_back(std::move(*j));
  }
  for (std::size_t i = 2; i < parts.size(); ++i) {
    // A middle part of exactly one byte fixes the distance between its neighbours, even when its
    // own byte set is unknown: "a.c" yields a skip join of a and c.
    if (!exactly_one_byte(parts[i - 1]) || parts[i - 2].nullable || parts[i].nullable) continue;
    if (auto j = BigramQuery::join_bytes(parts[i - 2].last_bytes, parts[i].first_bytes, true))
      queries.push_back(std::move(*j));
  }
  // Starts from the empty set and goes on through nullable parts up to and including the first
  // that is not: "a?bc" can start with a or b. The loop for `last` does the same from the right.
  ByteSet first = std::vector<std::uint8_t>{};
  for (const PlanInfo& p : parts) {
    first = unite(first, p.first_bytes);
    if (!p.nullable || !first) break;
  }
  ByteSet last = std::vector<std::uint8_t>{};
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    last = unite(last, it->last_bytes);
    if (!it->nullable || !last) break;
  }
  out.first_bytes = (first && !first->empty()) ? first : std::nullopt;
  out.last_bytes = (last && !last->empty()) ? last : std::nullopt;
  out.nullable = never || std::all_of(parts.begin(), parts.end(), [](const PlanInfo& p) { return p.nullable; });
  if (never) out.min_len = -1;
  out.query = BigramQuery::and_of(std::move(queries));
  return out;
}

// Branches that match nothing are left out of the length bounds; "abc|de" gets 2 to 3. Their byte
// sets and queries still take part, which can only loosen the result.
PlanInfo plan_alternate(const RegexNode& n) {
  PlanInfo out;
  std::vector<BigramQuery> queries;
  bool all_never = true;
  out.nullable = false;
  out.min_len = -1;
  out.max_len = 0;
  ByteSet first = std::vector<std::uint8_t>{}, last = std::vector<std::uint8_t>{};
  for (const RegexNode& c : n.children) {
    PlanInfo p = plan_regex(c);
    out.nullable = out.nullable || p.nullable;
    if (!never_matches(p)) {
      out.min_len = all_never ? p.min_len : std::min(out.min_len, p.min_len);
      // Once one branch is unbounded, the result stays -1.
      out.max_len = (out.max_len < 0 || p.max_len < 0) ? -1 : std::max(out.max_len, p.max_len);
      all_never = false;
    }
    first = unite(first, p.first_bytes);
    last = unite(last, p.last_bytes);
    queries.push_back(std::move(p.query));
  }
  out.first_bytes = (first && !first->empty()) ? first : std::nullopt;
  out.last_bytes = (last && !last->empty()) ? last : std::nullopt;
  out.query = BigramQuery::or_of(std::move(queries));
  return out;
}

PlanInfo plan_repeat(const RegexNode& n) {
  PlanInfo c = plan_regex(n.children[0]);
  PlanInfo out;
  out.first_bytes = c.first_bytes;
  out.last_bytes = c.last_bytes;
  if (never_matches(c)) {
    // Zero repetitions of something that cannot match is still the empty text; with min of 1 or
    // more the repetition matches nothing either.
    out.min_len = n.min == 0 ? 0 : -1;
    out.max_len = 0;
    out.nullable = true;
    return out;
  }
  out.min_len = c.min_len * n.min;
  // An unbounded count or child gives -1, except when the child has length 0 or the count is 0,
  // where the length stays 0.
  out.max_len = (n.max < 0 || c.max_len < 0) ? (c.max_len == 0 || n.max == 0 ? 0 : -1) : c.max_len * n.max;
  out.nullable = out.min_len == 0;
  // With zero copies allowed nothing is required, so the query keeps its default.
  if (n.min == 0) return out;
  // One certain copy guarantees the child's query but no border between copies, and a nullable
  // child may be empty at a border.
  if (n.min == 1 || c.nullable) {
    out.query = std::move(c.query);
    return out;
  }
  std::vector<BigramQuery> parts{std::move(c.query)};
  // At least two copies stand side by side: "(ab){2}" requires ab and also ba.
  if (auto j = BigramQuery::join_bytes(c.last_bytes, c.first_bytes, false)) parts.push_back(std::move(*j));
  out.query = BigramQuery::and_of(std::move(parts));
  return out;
}

PlanInfo plan_literal(const std::string& bytes) {
  PlanInfo out;
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  out.min_len = out.max_len = static_cast<long>(bytes.size());
  out.nullable = bytes.empty();
  // Must come before the byte sets below, which read the first and last byte.
  if (bytes.empty()) return out;
  out.first_bytes = single(b(0));
  out.last_bytes = single(b(bytes.size() - 1));
  std::vector<BigramQuery> leaves;
  // The first byte goes in the high half, both lowered: "AB" gives 97 * 256 + 98 = 24930.
  auto key = [&](std::size_t i, std::size_t j) {
    return static_cast<std::uint16_t>(normalise(b(i)) * 256u + normalise(b(j)));
  };
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
    if (printable(b(i)) && printable(b(i + 1))) leaves.emplace_back(BigramQuery::Bigram{key(i, i + 1)});
  // Tests only the two outer bytes: "a\nb" has no usable adjacent pair but still gives the skip
  // pair a, b.
  for (std::size_t i = 0; i + 2 < bytes.size(); ++i)
    if (printable(b(i)) && printable(b(i + 2))) leaves.emplace_back(BigramQuery::SkipBigram{key(i, i + 2)});
  out.query = BigramQuery::and_of(std::move(leaves));
  return out;
}

}  // namespace

std::optional<RegexNode> parse_regex_for_plan(std::string_view pattern) { return Parser(pattern).parse(); }

PlanInfo plan_regex(const RegexNode& n) {
  switch (n.kind) {
    case Kind::Empty: {
      PlanInfo p;
      return p;
    }
    case Kind::Literal:
      return plan_literal(n.bytes);
    case Kind::Class: {
      PlanInfo p;
      const bool none = !n.wide && std::all_of(n.members.begin(), n.members.end(), [](std::uint64_t w) { return w == 0; });
      // An empty class such as "[^\x00-\xff]" matches no byte. It stays nullable, so plan_concat
      // makes no join with it.
      if (none) {
        p.min_len = -1;
        return p;
      }
      p.min_len = p.max_len = 1;
      p.nullable = false;
      // The set may be none, as for '.', while the length of exactly one byte still holds and
      // allows a skip join across the class.
      p.first_bytes = p.last_bytes = class_set(n);
      return p;
    }
    case Kind::Repeat:
      return plan_repeat(n);
    case Kind::Concat:
      return plan_concat(n);
    case Kind::Alternate:
      return plan_alternate(n);
  }
  return {};
}

std::optional<BigramQuery> plan_for_regex(std::string_view pattern) {
  auto tree = parse_regex_for_plan(pattern);
  if (!tree) return std::nullopt;
  PlanInfo p = plan_regex(*tree);
  // A plan without constraints is reported like an unparsable pattern, so callers have one case in
  // which the bigrams narrow nothing.
  if (p.query.is_any()) return std::nullopt;
  return std::move(p.query);
}

}  // namespace quarn_search::bigram
