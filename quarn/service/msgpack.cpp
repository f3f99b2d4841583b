/*
 * Holds the longer paths of the MessagePack writer and reader; the header deals with most short
 * forms inline and calls in here for the rest. On the write side, space is claimed through room(),
 * which calls grow() when the string is too short. On the read side a head is read first and its
 * payload after it, by text(), skip_rest() or describe(). Failures of every sort end in fail(),
 * which moves the cursor to the end of the body, so a decoder need only look at ok().
 */
#include "quarn/service/msgpack.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/utf8/utf8.h"
#include "quarn/core/error/debug_text.h"
#include "quarn/service/value_text.h"

namespace quarn_service::msgpack {

namespace {

constexpr std::string_view kShort = "failed to fill whole buffer";

}  // namespace

// Called by uint() for values from 0x80 up: 128 becomes cc 80 and 256 becomes cd 01 00.
void Writer::wide_uint(std::uint64_t v) {
  if (v <= 0xff) {
    marked<1>(0xcc, v);
  } else if (v <= 0xffff) {
    marked<2>(0xcd, v);
  } else if (v <= 0xffffffffu) {
    marked<4>(0xce, v);
  } else {
    marked<8>(0xcf, v);
  }
}

void Writer::sint(std::int64_t v) {
  if (v >= 0) return uint(static_cast<std::uint64_t>(v));
  const auto u = static_cast<std::uint64_t>(v);
  if (v >= -32) {
    // The low byte of the two's complement is itself the negative fixint: -1 gives ff and -32
    // gives e0. One lower, -33 needs two bytes, d0 df.
    byte(static_cast<unsigned>(u & 0xff));
  } else if (v >= INT8_MIN) {
    marked<1>(0xd0, u);
  } else if (v >= INT16_MIN) {
    marked<2>(0xd1, u);
  } else if (v >= INT32_MIN) {
    marked<4>(0xd2, u);
  } else {
    marked<8>(0xd3, u);
  }
}

void Writer::wide_str(std::string_view s) {
  const auto n = s.size();
  if (n <= 0xff) {
    marked<1>(0xd9, n);
  } else if (n <= 0xffff) {
    marked<2>(0xda, n);
  } else {
    marked<4>(0xdb, n);
  }
  // room() may move the buffer, so the payload gets its own pointer after the header is written.
  std::memcpy(room(s.size()), s.data(), s.size());
}

void Writer::grow(std::size_t n) {
  const auto used = static_cast<std::size_t>(cur_ - begin_);
  // Doubling keeps repeated appends cheap, `used + n` covers a single large claim, and 256 spares
  // small messages several steps: an empty string asked for 5 bytes grows to 256.
  const std::size_t want = std::max<std::size_t>({used + n, 2 * out_.size(), 256});
  out_.resize_and_overwrite(want, [](char*, std::size_t size) { return size; });
  // The string may have moved, so all three pointers are rebuilt, the cursor from its offset.
  begin_ = out_.data();
  cur_ = begin_ + used;
  end_ = begin_ + out_.size();
}

void Writer::wide_header(std::uint32_t n, unsigned wide) {
  if (n <= 0xffff) {
    marked<2>(wide, n);
  } else {
    // In both families the 32-bit marker follows the 16-bit one: dc and dd for arrays, de and df
    // for maps.
    marked<4>(wide + 1, n);
  }
}

// Gets the whole string, not just a tail: the inline pass in valid_utf8 learns only that some byte
// has its high bit set, not where.
bool valid_utf8_tail(std::string_view s) { return common::utf8::is_valid(s); }

void Reader::fail(DecodeError::Kind kind, std::string text) {
  if (!error_) error_ = DecodeError{kind, std::move(text)};
  // With nothing left, later heads come back nil and any later take of one byte or more fails at
  // once.
  p_ = end_;
}

std::string integer_text(const Head& h) {
  return h.type == Head::Type::UInt ? fmt::format("integer `{}`", h.u) : fmt::format("integer `{}`", h.i);
}

void Reader::fail_type(const Head& h, std::string_view expected) {
  // Must come before fail(), which would spend the reader while describe() still has a payload to
  // read. If describe() itself meets bad UTF-8 or a short payload, that earlier failure is the one
  // kept.
  std::string met = describe(h);
  fail(DecodeError::Kind::Type, fmt::format("invalid type: {}, expected {}", met, expected));
}

std::string utf8_error_text(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto d = common::utf8::decode_at(bytes, i);
    if (d.valid) {
      i += d.length;
      continue;
    }
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // Only c2 to f4 can lead a multi-byte sequence. When such a sequence is cut off by the end of
    // the text it is incomplete rather than invalid, as with "abc" followed by e2 82, reported
    // from index 3.
    if (lead >= 0xc2 && lead <= 0xf4 && i + d.length == bytes.size()) {
      return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", d.length, i);
  }
  return "valid utf-8";
}

const char* Reader::short_data() {
  fail(DecodeError::Kind::Truncated, fmt::format("IO error while reading data: {}", kShort));
  return nullptr;
}

void Reader::depth_exceeded() { fail(DecodeError::Kind::Depth, "depth limit exceeded"); }

// A short read yields 0 with the failure recorded, so the number means something only while ok()
// holds. Bytes 01 02 give 258.
std::uint64_t Reader::be(int bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(take(static_cast<std::size_t>(bytes)));
  if (b == nullptr) return 0;
  std::uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v = (v << 8) | b[k];
  return v;
}

// Takes over from head() with the cursor still on the marker. Besides the longer forms, it reads
// the unsigned integers that start with fewer than five bytes left, which the inline path leaves
// out: a body of cc 05 gives 5 here.
Head Reader::slow_head() {
  if (p_ == end_) {
    // A spent reader stands at its end too, so ok() tells a new truncation from a read after an
    // earlier failure.
    if (ok()) fail(DecodeError::Kind::Truncated, fmt::format("IO error while reading marker: {}", kShort));
    return Head{};
  }
  const auto m = static_cast<std::uint8_t>(*p_++);
  Head h;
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
  } else {
    switch (m) {
      case 0xc0: h.type = T::Nil; break;
      case 0xc2: h.type = T::Bool, h.boolean = false; break;
      case 0xc3: h.type = T::Bool, h.boolean = true; break;
      case 0xc4: h.type = T::Bin, h.len = static_cast<std::uint32_t>(be(1)); break;
      case 0xc5: h.type = T::Bin, h.len = static_cast<std::uint32_t>(be(2)); break;
      case 0xc6: h.type = T::Bin, h.len = static_cast<std::uint32_t>(be(4)); break;
      // The extension's type byte is consumed and dropped, so that exactly `len` payload bytes
      // follow, as for bin.
      case 0xc7: h.type = T::Ext, h.len = static_cast<std::uint32_t>(be(1)); take(1); break;
      case 0xc8: h.type = T::Ext, h.len = static_cast<std::uint32_t>(be(2)); take(1); break;
      case 0xc9: h.type = T::Ext, h.len = static_cast<std::uint32_t>(be(4)); take(1); break;
      case 0xca: {
        const auto bits = static_cast<std::uint32_t>(be(4));
        float f;
        std::memcpy(&f, &bits, 4);
        h.type = T::Float, h.f = f;
        break;
      }
      case 0xcb: {
        const std::uint64_t bits = be(8);
        std::memcpy(&h.f, &bits, 8);
        h.type = T::Float;
        break;
      }
      case 0xcc: h.type = T::UInt, h.u = be(1); break;
      case 0xcd: h.type = T::UInt, h.u = be(2); break;
      case 0xce: h.type = T::UInt, h.u = be(4); break;
      case 0xcf: h.type = T::UInt, h.u = be(8); break;
      case 0xd0: h.type = T::SInt, h.i = static_cast<std::int8_t>(be(1)); break;
      case 0xd1: h.type = T::SInt, h.i = static_cast<std::int16_t>(be(2)); break;
      case 0xd2: h.type = T::SInt, h.i = static_cast<std::int32_t>(be(4)); break;
      case 0xd3: h.type = T::SInt, h.i = static_cast<std::int64_t>(be(8)); break;
      case 0xd4: h.type = T::Ext, h.len = 1; take(1); break;
      case 0xd5: h.type = T::Ext, h.len = 2; take(1); break;
      case 0xd6: h.type = T::Ext, h.len = 4; take(1); break;
      case 0xd7: h.type = T::Ext, h.len = 8; take(1); break;
      case 0xd8: h.type = T::Ext, h.len = 16; take(1); break;
      case 0xd9: h.type = T::Str, h.len = static_cast<std::uint32_t>(be(1)); break;
      case 0xda: h.type = T::Str, h.len = static_cast<std::uint32_t>(be(2)); break;
      case 0xdb: h.type = T::Str, h.len = static_cast<std::uint32_t>(be(4)); break;
      case 0xdc: h.type = T::Array, h.len = static_cast<std::uint32_t>(be(2)); break;
      case 0xdd: h.type = T::Array, h.len = static_cast<std::uint32_t>(be(4)); break;
      case 0xde: h.type = T::Map, h.len = static_cast<std::uint32_t>(be(2)); break;
      case 0xdf: h.type = T::Map, h.len = static_cast<std::uint32_t>(be(4)); break;
      // No failure is recorded here; skip_rest() and describe() do that when they are handed this
      // head.
      default: h.type = T::Reserved; break;  // 0xc1
    }
  }
  return h;
}

void Reader::fail_utf8(std::string_view s) {
  fail(DecodeError::Kind::Syntax, fmt::format("string found to be invalid utf8: {}", utf8_error_text(s)));
}

void Reader::skip_rest(const Head& h) {
  using T = Head::Type;
  switch (h.type) {
    case T::Str:
    case T::Bin:
      take(h.len);
      return;
    case T::Ext:
      enter();
      take(h.len);
      leave();
      return;
    case T::Array:
      enter();
      // Each element recurses through skip(), and enter() bounds how deep that goes. Once the
      // budget is used up, ok() is false and the loop does not start.
      for (std::uint32_t k = 0; k < h.len && ok(); ++k) skip();
      leave();
      return;
    case T::Map:
      enter();
      // Keys and values are counted together in 64 bits, since twice a 32-bit count may not fit in
      // 32.
      for (std::uint64_t k = 0; k < 2ull * h.len && ok(); ++k) skip();
      leave();
      return;
    case T::Reserved:
      fail(DecodeError::Kind::Syntax, fmt::format("wrong msgpack marker {}", marker_name(h.marker)));
      return;
    default:
      return;
  }
}

std::string Reader::describe(const Head& h) {
  using T = Head::Type;
  switch (h.type) {
    case T::Nil: return "unit value";
    case T::Bool: return h.boolean ? "boolean `true`" : "boolean `false`";
    case T::UInt:
    case T::SInt: return integer_text(h);
    case T::Float: return "floating point `" + float_text(h.f) + "`";
    // On bad UTF-8 text() returns an empty string and leaves its own failure in the reader.
    case T::Str: return "string " + quarn_search::debug_quote(text(h));
    case T::Bin: take(h.len); return "byte array";
    case T::Array: return "sequence";
    case T::Map: return "map";
    case T::Ext: return "newtype struct";
    case T::Reserved:
      // Recorded before fail_type() can add its type failure, so the peer sees the marker text and
      // the word returned below is dropped.
      fail(DecodeError::Kind::Syntax, fmt::format("wrong msgpack marker {}", marker_name(h.marker)));
      break;
  }
  return "value";
}

std::string Reader::marker_name(std::uint8_t m) {
  if (m <= 0x7f) return fmt::format("FixPos({})", m);
  if (m <= 0x8f) return fmt::format("FixMap({})", m & 0x0f);
  if (m <= 0x9f) return fmt::format("FixArray({})", m & 0x0f);
  if (m <= 0xbf) return fmt::format("FixStr({})", m & 0x1f);
  if (m >= 0xe0) return fmt::format("FixNeg({})", static_cast<std::int8_t>(m));
  // Indexed by marker minus 0xc0, so the order must follow the marker values: d9 is entry 25,
  // "Str8".
  static constexpr const char* kNames[] = {
      "Null",   "Reserved", "False",  "True",   "Bin8",     "Bin16",    "Bin32",    "Ext8",
      "Ext16",  "Ext32",    "F32",    "F64",    "U8",       "U16",      "U32",      "U64",
      "I8",     "I16",      "I32",    "I64",    "FixExt1",  "FixExt2",  "FixExt4",  "FixExt8",
      "FixExt16", "Str8",   "Str16",  "Str32",  "Array16",  "Array32",  "Map16",    "Map32"};
  return kNames[m - 0xc0];
}

}  // namespace quarn_service::msgpack
