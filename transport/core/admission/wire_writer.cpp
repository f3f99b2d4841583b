/*
 * Builds one protobuf message by appending to a growing byte buffer. Each field is a tag followed
 * by a varint, or by a length and that many bytes. Writers that omit defaults return before the
 * tag, so nothing of the field appears. A nested message must be fully encoded beforehand, because
 * its length precedes its content.
 */
#include "transport/core/admission/wire_writer.h"

#include <google/protobuf/io/coded_stream.h>

namespace tovanik::transport::admission::wire {

using google::protobuf::io::CodedOutputStream;

void WireWriter::varint(std::uint64_t value) {
  // A varint carries 7 bits per byte, so 64 bits need up to ten bytes.
  std::uint8_t buffer[10];
  std::uint8_t* end = CodedOutputStream::WriteVarint64ToArray(value, buffer);
  out_.insert(out_.end(), buffer, end);
}

void WireWriter::tag(std::uint32_t number, std::uint32_t wire_type) {
  std::uint8_t buffer[5];
  // Number 2 with type 2 gives 18. Numbers must stay below 2^29, or the shift drops their top
  // bits.
  std::uint8_t* end = CodedOutputStream::WriteTagToArray((number << 3) | wire_type, buffer);
  out_.insert(out_.end(), buffer, end);
}

void WireWriter::raw(ByteView value) { out_.insert(out_.end(), value.begin(), value.end()); }

void WireWriter::uint_field(std::uint32_t number, std::uint64_t value) {
  if (value == 0) return;
  tag(number, 0);
  varint(value);
}

void WireWriter::int32_field(std::uint32_t number, std::int32_t value) {
  if (value == 0) return;
  tag(number, 0);
  varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

void WireWriter::bytes_field(std::uint32_t number, ByteView value) {
  if (value.empty()) return;
  always_bytes_field(number, value);
}

void WireWriter::text_field(std::uint32_t number, std::string_view value) {
  bytes_field(number, ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

void WireWriter::always_bytes_field(std::uint32_t number, ByteView value) {
  tag(number, 2);
  varint(value.size());
  raw(value);
}

void WireWriter::message_field(std::uint32_t number, ByteView encoded) { always_bytes_field(number, encoded); }

}  // namespace tovanik::transport::admission::wire
