/*
 * Parses one JSON value by recursive descent, moving a single position through the text and
 * filling a tree of nodes on the way. `value` looks at one byte and hands over to the method for
 * that kind of token; objects and arrays call `value` again for their contents. Each method
 * returns false on failure after `fail` has stored the kind and column, and callers pass the false
 * up unchanged, so the first error is the one reported. The methods expect the position to stand
 * on the first byte of their token and leave it just past the last.
 */
#include "common/jsonl/json_tree.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/hex/hex.h"
#include "common/utf8/utf8.h"

namespace common::jsonl {
namespace {

using Kind = JsonErrorKind;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Text after the value is not a failure: the document is returned with `trailing` set, and the
  // caller decides. For `{} x`, `end_column` is 2, the column of the closing brace, and `trailing`
  // points at column 4.
  std::expected<JsonDocument, JsonSyntaxError> document() {
    JsonDocument doc;
    skip_space();
    if (!value(doc.root, 0)) return std::unexpected(error_);
    doc.end_column = pos_;
    skip_space();
    if (pos_ < text_.size()) doc.trailing = JsonSyntaxError{Kind::TrailingCharacters, pos_ + 1};
    return doc;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip_space() {
    while (!at_end() && is_json_space(peek())) ++pos_;
  }
  // `index` is where reading stopped; the text's size when it ended there.
  bool fail(Kind kind, std::size_t index) {
    // Columns count bytes, not characters, from 1; an error at the end of the text gets the size
    // plus one.
    error_ = {kind, index + 1};
    return false;
  }
  bool fail_eof(Kind kind) { return fail(kind, text_.size()); }

  // Where a token other than the expected one stands: a token that is malformed in itself reports its own
  // error; a well-formed one draws `context`, at its last byte.
  bool unexpected(Kind context) {
    // The token is read only to find its end or its own error; the results are dropped. In `{"a"
    // 12}` the number ends at index 6, so the missing colon is reported at column 7. Brackets,
    // commas and colons are not consumed and report their own position. The caller must have ruled
    // out the end of the text.
    const char c = peek();
    std::string scratch;
    JsonNode ignored;
    const std::size_t start = pos_;
    bool ok = true;
    if (c == '"') {
      ok = string(scratch);
    } else if (c == '-' || is_digit(c)) {
      ok = number(ignored);
    } else if (c == 't' || c == 'f' || c == 'n') {
      ok = literal(ignored);
    } else if (c != '{' && c != '}' && c != '[' && c != ']' && c != ',' && c != ':') {
      return fail(Kind::InvalidLiteral, pos_);
    }
    if (!ok) return false;
    return fail(context, pos_ > start ? pos_ - 1 : start);  // at the token's last byte
  }

  // `depth` is the number of containers already open around this value, 0 for the root.
  bool value(JsonNode& out, std::size_t depth) {
    if (at_end()) return fail_eof(Kind::EofInValue);
    switch (peek()) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"':
        out.kind = JsonNode::Kind::String;
        return string(out.string);
      case '}': case ']': case ',': case ':': return fail(Kind::ExpectedValue, pos_);
      case 't': case 'f': case 'n': return literal(out);
      default:
        if (peek() == '-' || is_digit(peek())) return number(out);
        return fail(Kind::InvalidLiteral, pos_);
    }
  }

  // The limit is tested before anything is consumed, so the error points at the bracket that goes
  // one level too deep. It also bounds the recursion, and with it the stack used for hostile
  // nesting such as a long run of `[`.
  bool open(JsonNode& out, JsonNode::Kind kind, std::size_t depth) {
    if (depth > kMaxJsonDepth) return fail(Kind::DepthLimit, pos_);
    out.kind = kind;
    ++pos_;
    skip_space();
    return true;
  }

  bool object(JsonNode& out, std::size_t depth) {
    if (!open(out, JsonNode::Kind::Object, depth)) return false;
    if (at_end()) return fail_eof(Kind::EofInObject);
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (at_end()) return fail_eof(Kind::EofInObject);
      // Also reached after a comma, so `{"a":1,}` fails here at the closing brace.
      if (peek() != '"') return unexpected(Kind::KeyMustBeString);
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (at_end()) return fail_eof(Kind::EofInObject);
      if (peek() != ':') return unexpected(Kind::ExpectedColon);
      ++pos_;
      skip_space();
      // The member is added first and its value parsed in place. Repeated keys are all kept, in
      // the order of the text. The reference stays valid because the nested call adds only to the
      // child's own containers.
      out.members.emplace_back(std::move(key), JsonNode{});
      if (!value(out.members.back().second, depth)) return false;
      skip_space();
      if (at_end()) return fail_eof(Kind::EofInObject);
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return unexpected(Kind::ExpectedCommaOrObjectEnd);
      ++pos_;
      skip_space();
    }
  }

  bool array(JsonNode& out, std::size_t depth) {
    if (!open(out, JsonNode::Kind::Array, depth)) return false;
    // At the end of the text this falls through to `value`, so a lone `[` reports EofInValue,
    // whereas a lone `{` reports EofInObject.
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      out.items.emplace_back();
      if (!value(out.items.back(), depth)) return false;
      skip_space();
      if (at_end()) return fail_eof(Kind::EofInArray);
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return unexpected(Kind::ExpectedCommaOrArrayEnd);
      ++pos_;
      skip_space();
    }
  }

  bool literal(JsonNode& out) {
    const std::string_view rest = text_.substr(pos_);
    for (std::string_view word : {"true", "false", "null"}) {
      if (word[0] != rest[0]) continue;
      std::size_t i = 0;
      while (i < word.size() && i < rest.size() && rest[i] == word[i]) ++i;
      // Points at the first byte that differs: `trux` fails at column 4, and so does `tru`, where
      // the text ends.
      if (i < word.size()) return fail(Kind::InvalidLiteral, pos_ + i);
      pos_ += word.size();
      if (word == "null") {
        out.kind = JsonNode::Kind::Null;
      } else {
        out.kind = JsonNode::Kind::Boolean;
        out.boolean = word == "true";
      }
      return true;
    }
    return fail(Kind::InvalidLiteral, pos_);
  }

  // Position of the first byte after a run of digits from `i`; `i` itself when there is none.
  std::size_t digits_from(std::size_t i) const {
    while (i < text_.size() && is_digit(text_[i])) ++i;
    return i;
  }

  bool number(JsonNode& out) {
    const std::size_t start = pos_;
    std::size_t i = pos_;
    const bool negative = text_[i] == '-';
    if (negative) ++i;
    if (i >= text_.size() || !is_digit(text_[i])) return fail(Kind::InvalidNumber, i);
    // A leading zero ends the integer part, so `01` is read as 0 and the 1 is left for the caller
    // to reject.
    i = text_[i] == '0' ? i + 1 : digits_from(i);
    bool integral = true;
    if (i < text_.size() && text_[i] == '.') {
      integral = false;
      const std::size_t after = digits_from(i + 1);
      if (after == i + 1) return fail(Kind::InvalidNumber, i + 1);
      i = after;
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      integral = false;
      ++i;
      if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
      const std::size_t after = digits_from(i);
      if (after == i) return fail(Kind::InvalidNumber, i);
      i = after;
    }
    pos_ = i;
    // A copy, because the C conversion functions need a terminating null that a view does not
    // have.
    const std::string token(text_.substr(start, i - start));
    if (integral) {
      // Only a range error sets errno here, as the token is already known to be well formed. It
      // must be cleared first, since a successful call leaves an old value in place. An integer
      // too large for 64 bits, such as 18446744073709551616, then falls through and becomes a
      // Float.
      errno = 0;
      char* end = nullptr;
      if (negative) {
        const long long v = std::strtoll(token.c_str(), &end, 10);
        if (errno == 0) {
          if (v == 0) {
            out.kind = JsonNode::Kind::Unsigned;  // "-0"
          } else {
            out.kind = JsonNode::Kind::Integer;
            out.integer = v;
          }
          return true;
        }
      } else {
        const unsigned long long v = std::strtoull(token.c_str(), &end, 10);
        if (errno == 0) {
          out.kind = JsonNode::Kind::Unsigned;
          out.unsigned_ = v;
          return true;
        }
      }
    }
    const double v = std::strtod(token.c_str(), nullptr);
    // Overflow gives infinity, as for `1e400`, and is refused at the last byte of the number; a
    // value too small for a double is accepted as zero or near it.
    if (!std::isfinite(v)) return fail(Kind::NumberOutOfRange, i - 1);
    out.kind = JsonNode::Kind::Float;
    out.floating = v;
    return true;
  }

  // Reads four hex digits at `at` without moving the position; the callers advance it after
  // success.
  bool hex4(std::size_t at, char32_t& out) {
    out = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (at + k >= text_.size()) return fail_eof(Kind::InvalidEscape);
      const int h = common::hex::digit_value(text_[at + k]);
      if (h < 0) return fail(Kind::InvalidEscape, at + k);
      out = (out << 4) | static_cast<char32_t>(h);
    }
    return true;
  }

  // Appends the decoded text to `out`, which may hold a part of it when the call fails.
  bool string(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (at_end()) return fail_eof(Kind::EofInString);
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail(Kind::ControlCharacterInString, pos_);
      if (c >= 0x80) {
        // A multi-byte sequence is checked and copied whole, so its later bytes are never looked
        // at as separate characters.
        const auto d = common::utf8::decode_at(text_, pos_);
        if (!d.valid) return fail(Kind::InvalidUtf8InString, pos_);
        out.append(text_.substr(pos_, d.length));
        pos_ += d.length;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= text_.size()) return fail_eof(Kind::InvalidEscape);
      const char e = text_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp;
          if (!hex4(pos_, cp)) return false;
          pos_ += 4;
          // A low half with no high half before it; the error stands at its last hex digit.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(Kind::LoneSurrogate, pos_ - 1);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ >= text_.size()) return fail_eof(Kind::LoneSurrogate);
            if (text_[pos_] != '\\') return fail(Kind::LoneSurrogate, pos_);
            if (pos_ + 1 >= text_.size()) return fail_eof(Kind::LoneSurrogate);
            if (text_[pos_ + 1] != 'u') return fail(Kind::LoneSurrogate, pos_ + 1);
            char32_t low;
            if (!hex4(pos_ + 2, low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail(Kind::LoneSurrogate, pos_ + 5);
            pos_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          common::utf8::append(out, cp);
          break;
        }
        // The position is already past the escape, so one back is the letter after the backslash.
        default: return fail(Kind::InvalidEscape, pos_ - 1);
      }
    }
  }

  // Not owned: the text must outlive the reader. Decoded strings are copied out of it.
  std::string_view text_;
  std::size_t pos_ = 0;
  JsonSyntaxError error_{Kind::EofInValue, 1};
};

}  // namespace

std::expected<JsonDocument, JsonSyntaxError> read_json(std::string_view text) { return Reader(text).document(); }

}  // namespace common::jsonl
