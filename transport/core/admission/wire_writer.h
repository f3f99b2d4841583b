// Protocol Buffers writing with proto3 field rules, over libprotobuf's coded-stream primitives.
//
// Fields are written in the order the caller adds them (the encoders add them in field-number
// order). The `_field` writers leave out a default value (0, empty); the `always_` writers write it.
// Not thread-safe; one writer per message.
#pragma once

#include <cstdint>
#include <string_view>

#include "transport/core/admission/bytes.h"

namespace tovanik::transport::admission::wire {

class WireWriter {
 public:
  void uint_field(std::uint32_t number, std::uint64_t value);
  // Negative values are written as ten-byte varints (sign extended to 64 bits), as protobuf does.
  void int32_field(std::uint32_t number, std::int32_t value);
  void bytes_field(std::uint32_t number, ByteView value);
  void text_field(std::uint32_t number, std::string_view value);

  void always_bytes_field(std::uint32_t number, ByteView value);
  // A nested message, written even when empty (tag and length 0).
  void message_field(std::uint32_t number, ByteView encoded);

  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  void tag(std::uint32_t number, std::uint32_t wire_type);
  void varint(std::uint64_t value);
  void raw(ByteView value);
  Bytes out_;
};

}  // namespace tovanik::transport::admission::wire
