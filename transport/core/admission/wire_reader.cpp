/*
 * Pulls protobuf fields one at a time out of a byte buffer and stops at the first malformed one. A
 * caller loops on next_field, which parses a tag into the current number and wire type, then
 * consumes the value with one matching reader or skip before asking for the next tag. When
 * next_field returns false, an empty error means the current message ended and a set one means it
 * is broken. Nested messages narrow the stream's limit, so the same end test serves at each depth.
 */
#include "transport/core/admission/wire_reader.h"

#include <climits>
#include <string>
#include <string_view>

#include "common/utf8/utf8.h"

namespace tovanik::transport::admission::wire {
namespace {

// The stream takes an int size. A larger size becomes 0 here instead of a negative int, and the
// constructor records the error.
int clamp_size(std::size_t size) { return size > static_cast<std::size_t>(INT_MAX) ? 0 : static_cast<int>(size); }

}  // namespace

// The stream reads straight from the caller's memory, so that buffer must outlive the reader.
WireReader::WireReader(ByteView bytes) : input_(bytes.data(), clamp_size(bytes.size())) {
  // Without this error an oversized message, clamped to 0 bytes, would pass as a valid empty one.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) error_ = "the message is too long";
}

// Keeps the first message, so a general error from an outer message can't replace the precise
// inner one. The text must not be empty, since failed() tests only for that.
bool WireReader::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  return false;
}

bool WireReader::fail_default(const char* message) { return fail(message); }

bool WireReader::next_field() {
  if (failed()) return false;
  // The limit is the end of the innermost open message, or of the whole input when none is open.
  if (input_.BytesUntilLimit() == 0) return false;
  std::uint64_t tag = 0;
  // Read as 64 bits so that an oversized tag is seen and refused, not silently cut to 32.
  if (!input_.ReadVarint64(&tag)) return fail("the message is truncated");
  if (tag > UINT32_MAX) return fail("a field tag is out of range");
  // The low three bits hold the wire type and the rest the number: tag 18 gives number 2 and type
  // 2, Len.
  number_ = static_cast<std::uint32_t>(tag >> 3);
  const auto type = static_cast<std::uint32_t>(tag & 7);
  if (number_ == 0) return fail("a field has number 0");
  if (type == 6 || type == 7) return fail("field " + std::to_string(number_) + " has an invalid wire type");
  wire_type_ = static_cast<WireType>(type);
  if (wire_type_ == WireType::EndGroup) return fail("field " + std::to_string(number_) + " ends a group it did not start");
  return true;
}

bool WireReader::expect(WireType type) {
  if (failed()) return false;
  if (wire_type_ != type) return fail("field " + std::to_string(number_) + " has the wrong wire type");
  return true;
}

bool WireReader::read_varint(std::uint64_t& value) {
  if (!expect(WireType::Varint)) return false;
  if (!input_.ReadVarint64(&value)) return fail("the message is truncated");
  return true;
}

bool WireReader::read_uint32(std::uint32_t& value) {
  std::uint64_t wide = 0;
  if (!read_varint(wide)) return false;
  value = static_cast<std::uint32_t>(wide);
  return true;
}

bool WireReader::read_int32(std::int32_t& value) {
  std::uint64_t wide = 0;
  if (!read_varint(wide)) return false;
  // The low 32 bits carry the sign: -1 arrives as 2^64 - 1, is cut to 0xFFFFFFFF and becomes -1
  // again.
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
  return true;
}

bool WireReader::read_length(int& length) {
  std::uint64_t wide = 0;
  if (!input_.ReadVarint64(&wide)) return fail("the message is truncated");
  // Measured after the length varint is consumed, and compared in 64 bits before the narrowing:
  // with 5 bytes left, a length of 6 fails.
  const int left = input_.BytesUntilLimit();
  if (wide > static_cast<std::uint64_t>(left)) return fail("the message is truncated");
  length = static_cast<int>(wide);
  return true;
}

bool WireReader::read_bytes(Bytes& value) {
  if (!expect(WireType::Len)) return false;
  int length = 0;
  if (!read_length(length)) return false;
  // The length is bounded by the bytes left, so the allocation is bounded by the input.
  value.resize(static_cast<std::size_t>(length));
  if (length != 0 && !input_.ReadRaw(value.data(), length)) return fail("the message is truncated");
  return true;
}

bool WireReader::read_text(std::string& value) {
  Bytes raw;
  if (!read_bytes(raw)) return false;
  if (!is_valid_utf8(raw)) return fail("field " + std::to_string(number_) + " is not valid UTF-8");
  // Assigned only after the check, so a failed read leaves the caller's string as it was.
  value.assign(raw.begin(), raw.end());
  return true;
}

bool WireReader::enter_message() {
  if (!expect(WireType::Len)) return false;
  int length = 0;
  if (!read_length(length)) return false;
  // With 99 messages open one more is accepted and depth_ becomes 100; the next is refused.
  if (depth_ >= kMaxNesting) return fail("messages nest deeper than 100");
  ++depth_;
  // PushLimit returns the outer limit, which leave_message needs to restore the enclosing message.
  limits_.push_back(input_.PushLimit(length));
  return true;
}

// Runs only when the body succeeded. After a failure the limit and depth stay as they are, because
// the sticky error ends the decode anyway.
bool WireReader::leave_message() {
  if (failed()) return false;
  // Bytes the body left unread would otherwise be parsed as fields of the enclosing message.
  if (input_.BytesUntilLimit() != 0) return fail("a nested message is invalid");
  input_.PopLimit(limits_.back());
  limits_.pop_back();
  --depth_;
  return true;
}

bool WireReader::skip() {
  if (failed()) return false;
  switch (wire_type_) {
    case WireType::Varint: {
      std::uint64_t ignored = 0;
      return read_varint(ignored);
    }
    case WireType::Fixed64:
      if (!input_.Skip(8)) return fail("the message is truncated");
      return true;
    case WireType::Fixed32:
      if (!input_.Skip(4)) return fail("the message is truncated");
      return true;
    case WireType::Len: {
      int length = 0;
      if (!read_length(length)) return false;
      if (!input_.Skip(length)) return fail("the message is truncated");
      return true;
    }
    case WireType::StartGroup: {
      // Walk to the matching end-group, counting nested groups against the nesting limit.
      std::vector<std::uint32_t> open = {number_};
      // The group itself takes one level, so it is refused when depth_ is already 100.
      if (depth_ + 1 > kMaxNesting) return fail("messages nest deeper than 100");
      // An explicit stack replaces recursion, so nested groups don't consume call stack.
      while (!open.empty()) {
        // Unlike in next_field, running out of bytes here is an error: a group is still open.
        if (input_.BytesUntilLimit() == 0) return fail("the message is truncated");
        std::uint64_t tag = 0;
        if (!input_.ReadVarint64(&tag)) return fail("the message is truncated");
        if (tag > UINT32_MAX) return fail("a field tag is out of range");
        const auto number = static_cast<std::uint32_t>(tag >> 3);
        const auto type = static_cast<std::uint32_t>(tag & 7);
        if (number == 0) return fail("a field has number 0");
        switch (type) {
          case 0: {
            std::uint64_t ignored = 0;
            if (!input_.ReadVarint64(&ignored)) return fail("the message is truncated");
            break;
          }
          case 1:
            if (!input_.Skip(8)) return fail("the message is truncated");
            break;
          case 5:
            if (!input_.Skip(4)) return fail("the message is truncated");
            break;
          case 2: {
            int length = 0;
            if (!read_length(length)) return false;
            if (!input_.Skip(length)) return fail("the message is truncated");
            break;
          }
          case 3:
            // open.size() counts the groups already entered: with depth_ 0 and 100 open, 101
            // exceeds the limit.
            if (depth_ + static_cast<int>(open.size()) + 1 > kMaxNesting)
              return fail("messages nest deeper than 100");
            open.push_back(number);
            break;
          case 4:
            // Groups must close innermost first, each with the number that opened it.
            if (open.back() != number) return fail("a group ends with the wrong field number");
            open.pop_back();
            break;
          default: return fail("field " + std::to_string(number) + " has an invalid wire type");
        }
      }
      return true;
    }
    case WireType::EndGroup: break;
  }
  return fail("field " + std::to_string(number_) + " ends a group it did not start");
}

// Looks at the innermost limit, so it speaks for the whole input only when no nested message is
// open.
bool WireReader::finish() { return !failed() && input_.BytesUntilLimit() == 0; }

bool is_valid_utf8(ByteView bytes) {
  return common::utf8::is_valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tovanik::transport::admission::wire
