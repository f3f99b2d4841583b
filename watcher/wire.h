// The watch and close requests the host writes to standard input, one JSON text per line, and their strict
// decoding. A line is accepted only when it is exactly one JSON value as common/jsonl/json_tree.h reads it
// (RFC 8259, valid UTF-8, no byte order mark, nesting at most 127 levels, not a byte after the value) in the
// object form {"op":...} or the array form ["op", fields...].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovanik::watcher {

struct WatchRequest {
  uint64_t id = 0;
  std::string directory;
  bool recursive = false;
  bool names = false;
  friend bool operator==(const WatchRequest&, const WatchRequest&) = default;
};

struct CloseRequest {
  uint64_t id = 0;
  friend bool operator==(const CloseRequest&, const CloseRequest&) = default;
};

using Wire = std::variant<WatchRequest, CloseRequest>;

// Decodes one trimmed line and applies the request checks (id not 0, directory not empty).
// Returns nothing for any line that must be refused.
std::optional<Wire> decode_request(std::string_view line);

}  // namespace tovanik::watcher
