/*
 * Takes one program request at a time off a buffered connection. read_frame gets a complete body
 * from read_frame_body and decodes it only then, so a decoding failure leaves the reader at the
 * start of the next frame. Each failure becomes a FrameError holding what display() needs for its
 * kind.
 */
#include "quarn/service/frame.h"

#include <algorithm>

#include <fmt/format.h>

namespace quarn_service {

std::string FrameError::display() const {
  switch (kind) {
    case Kind::Closed: return "connection closed";
    case Kind::TooLarge: return fmt::format("frame of {} bytes exceeds the limit", length);
    case Kind::Malformed: return fmt::format("malformed frame: {}", message);
    case Kind::Io: break;
  }
  return io.display();
}

std::expected<std::string, FrameError> read_frame_body(BufferedReader& reader, std::uint64_t limit) {
  // One fill() may bring fewer than four bytes, so nothing is consumed until the whole length is
  // buffered.
  while (reader.buffered().size() < 4) {
    const auto more = reader.fill();
    if (!more) return std::unexpected(FrameError::io_error(more.error()));
    if (!*more) return std::unexpected(FrameError::closed());
  }
  const auto* p = reinterpret_cast<const unsigned char*>(reader.buffered().data());
  // The first byte is widened before its shift, since 0x80 << 24 does not fit an int. Bytes 00 00
  // 01 02 give 258.
  const std::uint64_t length = (std::uint64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  reader.consume(4);
  if (length > limit) return std::unexpected(FrameError::too_large(length));
  std::string body;
  while (body.size() < length) {
    if (reader.buffered().empty()) {
      const auto more = reader.fill();
      if (!more) return std::unexpected(FrameError::io_error(more.error()));
      if (!*more) {
        return std::unexpected(
            FrameError::io_error(IoError::custom("unexpected end of file", EPIPE)));
      }
    }
    const std::string_view got = reader.buffered();
    // Bytes beyond this body belong to the next frame and stay buffered.
    const std::size_t take = std::min<std::uint64_t>(got.size(), length - body.size());
    body.append(got.substr(0, take));
    reader.consume(take);
  }
  return body;
}

std::expected<ProgramRequest, FrameError> read_frame(BufferedReader& reader) {
  auto body = read_frame_body(reader);
  if (!body) return std::unexpected(std::move(body.error()));
  auto request = decode_program_request(*body);
  if (!request) return std::unexpected(FrameError::malformed(std::move(request.error())));
  return std::move(*request);
}

}  // namespace quarn_service
