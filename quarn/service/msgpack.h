// MessagePack primitives of the program frames: a writer that always picks the shortest form, and a reader
// that keeps apart what object-model libraries merge (signed vs unsigned integer markers, str vs bin).
//
// Writer: appends to a caller-owned string; never fails. Integers use the shortest form that holds the
// value (unsigned forms for non-negative values, negative fixint / int 8..32..64 otherwise).
//
// Reader: a cursor over one body held in memory, with the nesting budget of the program frames (1,024:
// entering an array, a map or an extension value takes one unit, and an entry that would bring the budget
// to 0 fails with "depth limit exceeded"). Failures are thrown as `DecodeFailure` carrying the exact text a
// peer sees after "malformed frame: "; the request decoder catches it at its boundary. A value that is cut
// short fails with "IO error while reading marker: failed to fill whole buffer" where a value should begin
// and "IO error while reading data: failed to fill whole buffer" inside one. Declared lengths are never
// trusted for allocation: every element takes at least one byte, so reservations are capped by what is left.
// Thread-safety: values; one reader per body.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn_service::msgpack {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void nil() { out_.push_back('\xc0'); }
  void boolean(bool v) { out_.push_back(v ? '\xc3' : '\xc2'); }
  void uint(std::uint64_t v);
  void sint(std::int64_t v);
  void str(std::string_view s);
  void array(std::uint32_t n) { header(n, 0x90, 0xdc); }
  void map(std::uint32_t n) { header(n, 0x80, 0xde); }

 private:
  void header(std::uint32_t n, unsigned fix, unsigned wide);
  void be(std::uint64_t v, int bytes);
  std::string& out_;
};

struct DecodeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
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

  // Reads the marker and any length/value bytes that follow it. Does not touch the depth budget.
  Head head();
  // The payload of a Str/Bin head, as raw bytes (for Str, validity is the caller's question).
  std::string_view bytes(const Head& h);
  // The payload of a Str head, checked to be UTF-8 ("string found to be invalid utf8: ...").
  std::string_view text(const Head& h);
  // Depth budget around arrays, maps and ext values.
  void enter();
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
  const char* take(std::size_t n);  // data bytes; throws the data error when short
  std::uint64_t be(int bytes);

  const char* p_;
  const char* end_;
  int budget_ = kDepthBudget;
};

// "invalid type: {}, expected {}" and friends.
[[noreturn]] void fail(std::string text);
[[noreturn]] void fail_type(Reader& r, const Head& h, std::string_view expected);
std::string integer_text(const Head& h);  // "integer `N`" for UInt and SInt heads
// Rust's text for invalid UTF-8 at `bytes` ("invalid utf-8 sequence of 1 bytes from index 3", ...).
std::string utf8_error_text(std::string_view bytes);

}  // namespace quarn_service::msgpack
