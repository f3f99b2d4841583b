// Program frames on the read side: a 4-byte big-endian body length, then one MessagePack value.
//
// `read_frame` waits for the length, refuses a body above 16,777,216 bytes (inclusive limit) without reading
// any of it, then reads the body into a buffer that grows only with the bytes that arrive, and decodes it
// with `decode_program_request`. It consumes exactly 4 + length bytes on success and on Malformed, only the
// 4 length bytes on TooLarge; a stream that ends inside the length is Closed, inside the body Io
// ("unexpected end of file").
// Thread-compatible: one reader per connection.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "quarn/service/program_request.h"
#include "quarn/service/stream_io.h"

namespace quarn_service {

inline constexpr std::uint64_t kFrameReadLimit = 16'777'216;

struct FrameError {
  enum class Kind : std::uint8_t { Closed, TooLarge, Malformed, Io };
  Kind kind = Kind::Closed;
  std::uint64_t length = 0;  // TooLarge: the announced body length
  std::string message;       // Malformed: the decoding error's text
  IoError io;                // Io
  std::string display() const;

  static FrameError closed() { return make(Kind::Closed); }
  static FrameError too_large(std::uint64_t length) {
    auto e = make(Kind::TooLarge);
    e.length = length;
    return e;
  }
  static FrameError malformed(std::string message) {
    auto e = make(Kind::Malformed);
    e.message = std::move(message);
    return e;
  }
  static FrameError malformed(DecodeError error) { return malformed(std::move(error.text)); }
  static FrameError io_error(IoError io) {
    auto e = make(Kind::Io);
    e.io = std::move(io);
    return e;
  }

 private:
  static FrameError make(Kind kind) {
    FrameError e;
    e.kind = kind;
    return e;
  }
};

// The body of the next frame (no decoding); used by read_frame and by peers that read replies.
std::expected<std::string, FrameError> read_frame_body(BufferedReader& reader,
                                                       std::uint64_t limit = kFrameReadLimit);
std::expected<ProgramRequest, FrameError> read_frame(BufferedReader& reader);

}  // namespace quarn_service
