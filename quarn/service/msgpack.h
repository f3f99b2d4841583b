// MessagePack primitives of the program frames: a writer that always picks the shortest form, and a reader
// that keeps apart what object-model libraries merge (signed vs unsigned integer markers, str vs bin).
//
// Writer: appends to a caller-owned string; never fails. Integers use the shortest form that holds the
// value (unsigned forms for non-negative values, negative fixint / int 8..32..64 otherwise). While writing,
// the string is grown ahead in doubling steps (without zero-filling) and written through a cursor; it holds
// exactly the bytes written once `finish()` or the destructor has run.
//
// Reader: a cursor over one body held in memory, with the nesting budget of the program frames (1,024:
// entering an array, a map or an extension value takes one unit, and an entry that would bring the budget
// to 0 fails with "depth limit exceeded"). A value that is cut short fails with "IO error while reading
// marker: failed to fill whole buffer" where a value should begin and "IO error while reading data: failed
// to fill whole buffer" inside one. Declared lengths are never trusted for allocation: every element takes
// at least one byte, so reservations are capped by what is left.
// Failures: the reader keeps the first one (a `DecodeError` with the exact text a peer sees after
// "malformed frame: ") and is spent after it: every later read gives a nil head and no bytes, and later
// failures are dropped. A decoder may so run on to its end and ask `ok()` there, but a loop over a
// declared count must also stop once `ok()` is false (the count may be billions).
// Thread-safety: values; one reader per body.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/service/decode_error.h"

namespace quarn_service::msgpack {

class Writer {
 public:
  explicit Writer(std::string& out)
      : out_(out), begin_(out.data()), cur_(out.data() + out.size()), end_(cur_) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { finish(); }
  // Cuts the string to the bytes written.
  void finish() { out_.resize(static_cast<std::size_t>(cur_ - begin_)); }
  // Makes room for at least `n` more bytes now (a size guess for big messages).
  void reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
  }

  void nil() { byte(0xc0); }
  void boolean(bool v) { byte(v ? 0xc3 : 0xc2); }
  void uint(std::uint64_t v) {
    if (v < 0x80) {
      byte(static_cast<unsigned>(v));
    } else {
      wide_uint(v);
    }
  }
  void sint(std::int64_t v);
  void str(std::string_view s) {
    if (s.size() < 32) {
      char* p = room(1 + s.size());
      *p = static_cast<char>(0xa0 | s.size());
      std::memcpy(p + 1, s.data(), s.size());
    } else {
      wide_str(s);
    }
  }
  void array(std::uint32_t n) { header(n, 0x90, 0xdc); }
  void map(std::uint32_t n) { header(n, 0x80, 0xde); }

 private:
  // Claims `n` bytes at the end and returns where they start.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
    char* at = cur_;
    cur_ += n;
    return at;
  }
  void grow(std::size_t n);
  void byte(unsigned b) { *room(1) = static_cast<char>(b); }
  void header(std::uint32_t n, unsigned fix, unsigned wide) {
    if (n < 16) {
      byte(fix | n);
    } else {
      wide_header(n, wide);
    }
  }
  void wide_uint(std::uint64_t v);
  void wide_str(std::string_view s);
  void wide_header(std::uint32_t n, unsigned wide);
  // Appends `marker` then `v` as Bytes big-endian bytes, in one append.
  template <int Bytes>
  void marked(unsigned marker, std::uint64_t v) {
    char buf[9];
    buf[0] = static_cast<char>(marker);
    if constexpr (Bytes == 1) {
      buf[1] = static_cast<char>(v);
    } else if constexpr (Bytes == 2) {
      const std::uint16_t be = __builtin_bswap16(static_cast<std::uint16_t>(v));
      std::memcpy(buf + 1, &be, 2);
    } else if constexpr (Bytes == 4) {
      const std::uint32_t be = __builtin_bswap32(static_cast<std::uint32_t>(v));
      std::memcpy(buf + 1, &be, 4);
    } else {
      const std::uint64_t be = __builtin_bswap64(v);
      std::memcpy(buf + 1, &be, 8);
    }
    std::memcpy(room(Bytes + 1), buf, Bytes + 1);
  }
  std::string& out_;
  // out_'s bytes: [begin_, cur_) written, [cur_, end_) claimed ahead (out_ is that long until finish()).
  char* begin_;
  char* cur_;
  char* end_;
};

// What a value's first bytes say about it. For str, bin and ext the payload is not consumed yet.
struct Head {
  enum class Type : std::uint8_t { Nil, Bool, UInt, SInt, Float, Str, Bin, Array, Map, Ext, Reserved };
  Type type = Type::Nil;
  std::uint8_t marker = 0;
  bool boolean = false;
  std::uint64_t u = 0;   // UInt value
  std::int64_t i = 0;    // SInt value
  double f = 0;          // Float value
  std::uint32_t len = 0; // Str/Bin/Ext byte length, Array/Map element/entry count
};

class Reader {
 public:
  static constexpr int kDepthBudget = 1024;

  explicit Reader(std::string_view body) : p_(body.data()), end_(body.data() + body.size()) {}

  // Whether no read has failed yet.
  bool ok() const { return !error_; }
  // The first failure (call only when !ok()).
  DecodeError take_error() { return std::move(*error_); }
  // Records a failure unless one is recorded already, and spends the reader.
  void fail(DecodeError::Kind kind, std::string text);
  void fail(DecodeError error) { fail(error.kind, std::move(error.text)); }
  // "invalid type: {}, expected {}" for the value whose head was just read (see describe).
  void fail_type(const Head& h, std::string_view expected);
  // "string found to be invalid utf8: ..." for `bytes`.
  void fail_utf8(std::string_view bytes);

  // Reads the marker and any length/value bytes that follow it. Does not touch the depth budget.
  Head head() {
    Head h;
    if (p_ == end_) return slow_head();
    const auto m = static_cast<std::uint8_t>(*p_);
    h.marker = m;
    using T = Head::Type;
    if (m <= 0x7f) {
      h.type = T::UInt, h.u = m;
    } else if (m <= 0x8f) {
      h.type = T::Map, h.len = m & 0x0f;
    } else if (m <= 0x9f) {
      h.type = T::Array, h.len = m & 0x0f;
    } else if (m <= 0xbf) {
      h.type = T::Str, h.len = m & 0x1f;
    } else if (m >= 0xe0) {
      h.type = T::SInt, h.i = static_cast<std::int8_t>(m);
    } else if (m == 0xc0) {
      h.type = T::Nil;
    } else if (m == 0xc2 || m == 0xc3) {
      h.type = T::Bool, h.boolean = m == 0xc3;
    } else if (m >= 0xcc && m <= 0xce && remaining() >= 5) {
      const auto* b = reinterpret_cast<const unsigned char*>(p_ + 1);
      h.type = T::UInt;
      if (m == 0xcc) {
        h.u = b[0], p_ += 1;
      } else if (m == 0xcd) {
        h.u = (std::uint64_t{b[0]} << 8) | b[1], p_ += 2;
      } else {
        h.u = (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3], p_ += 4;
      }
    } else {
      return slow_head();
    }
    ++p_;
    return h;
  }
  // The payload of a Str/Bin head, as raw bytes (for Str, validity is the caller's question).
  std::string_view bytes(const Head& h) {
    const char* at = take(h.len);
    return at ? std::string_view(at, h.len) : std::string_view();
  }
  // The payload of a Str head, checked to be UTF-8 ("string found to be invalid utf8: ...").
  std::string_view text(const Head& h);  // defined below valid_utf8
  // Depth budget around arrays, maps and ext values.
  void enter() {
    if (--budget_ <= 0) depth_exceeded();
  }
  void leave() { ++budget_; }
  // Skips the rest of a value whose head was just read (its elements, entries or payload).
  void skip_rest(const Head& h);
  void skip() { skip_rest(head()); }
  // Consumes a nil when one is next; a body that ends here is left for the caller's next read to report.
  bool take_nil() {
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xc0) {
      ++p_;
      return true;
    }
    return false;
  }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // Serde-style description of the value met, for "invalid type: {}, expected {}". Consumes the payload of
  // a str (it is quoted) and skips the payload of a bin; arrays and maps are not entered.
  std::string describe(const Head& h);
  // rmp-style marker name for "wrong msgpack marker {}", e.g. "FixPos(0)", "Str8", "FixArray(2)".
  static std::string marker_name(std::uint8_t marker);

 private:
  // Data bytes; null (and the data error) when fewer are left.
  const char* take(std::size_t n) {
    if (remaining() < n) return short_data();
    const char* at = p_;
    p_ += n;
    return at;
  }
  const char* short_data();
  void depth_exceeded();
  Head slow_head();
  std::uint64_t be(int bytes);

  const char* p_;
  const char* end_;
  int budget_ = kDepthBudget;
  std::optional<DecodeError> error_;
};

std::string integer_text(const Head& h);  // "integer `N`" for UInt and SInt heads
// Rust's text for invalid UTF-8 at `bytes` ("invalid utf-8 sequence of 1 bytes from index 3", ...).
std::string utf8_error_text(std::string_view bytes);
// UTF-8 validity with a word-at-a-time ASCII pass first (most wire text is ASCII).
bool valid_utf8_tail(std::string_view bytes);
inline bool valid_utf8(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t high = 0;
  if (n >= 8) {
    // Whole words, then the last word again (overlapping), with one branch at the end.
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      high |= w;
    }
    std::uint64_t last;
    std::memcpy(&last, p + n - 8, 8);
    high |= last;
  } else {
    for (std::size_t i = 0; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
  }
  return (high & 0x8080808080808080ull) == 0 || valid_utf8_tail(s);
}

inline std::string_view Reader::text(const Head& h) {
  const std::string_view s = bytes(h);
  if (valid_utf8(s)) return s;
  fail_utf8(s);
  return {};
}

}  // namespace quarn_service::msgpack
