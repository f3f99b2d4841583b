// Strict Protocol Buffers reading over libprotobuf's CodedInputStream.
//
// Generated message classes treat a known field of the wrong wire type as an unknown field and go
// on; the admission messages must fail instead, so each decoder walks its fields through this
// reader and says which wire type it expects. Rules enforced here: field number 0, wire types 6
// and 7, an end-group without its start, truncation and over-long varints or tags are errors;
// unknown fields (groups included) are skipped; nested messages and groups may nest at most 100
// deep; text fields must be valid UTF-8. The first error sticks: every later call fails.
// Not thread-safe; one reader per decode.
#pragma once

#include <google/protobuf/io/coded_stream.h>

#include <cstdint>
#include <string>
#include <vector>

#include "transport/core/admission/bytes.h"

namespace tovanik::transport::admission::wire {

enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Len = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

inline constexpr int kMaxNesting = 100;

class WireReader {
 public:
  explicit WireReader(ByteView bytes);
  WireReader(const WireReader&) = delete;
  WireReader& operator=(const WireReader&) = delete;

  // Moves to the next field of the current message; false at its end or on error.
  bool next_field();
  std::uint32_t number() const { return number_; }
  WireType wire_type() const { return wire_type_; }

  // Readers of the current field's value; each fails when the field has another wire type.
  bool read_varint(std::uint64_t& value);
  bool read_uint32(std::uint32_t& value);  // varint truncated to 32 bits, as protobuf reads uint32
  bool read_int32(std::int32_t& value);    // varint truncated to 32 bits, as protobuf reads int32
  bool read_bytes(Bytes& value);
  bool read_text(std::string& value);

  // Reads the current field as a nested message: `decode_body()` runs inside its bounds and must
  // stop at its end. Fails on the wrong wire type, a length past the end, or nesting beyond 100.
  template <class Body>
  bool read_message(Body&& decode_body) {
    if (!enter_message()) return false;
    if (!decode_body() || failed()) return fail_default("a nested message is invalid");
    return leave_message();
  }

  // Skips the current (unknown) field.
  bool skip();

  // Ends the top-level message: true when it was read to its end without error.
  bool finish();

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  bool enter_message();
  bool leave_message();
  bool expect(WireType type);
  bool read_length(int& length);
  bool fail(std::string message);
  bool fail_default(const char* message);

  google::protobuf::io::CodedInputStream input_;
  std::uint32_t number_ = 0;
  WireType wire_type_ = WireType::Varint;
  int depth_ = 0;
  std::vector<google::protobuf::io::CodedInputStream::Limit> limits_;  // outer limits of open messages
  std::string error_;
};

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(ByteView bytes);

}  // namespace tovanik::transport::admission::wire
