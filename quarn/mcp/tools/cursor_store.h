// CursorStore: the server-side paging cursors of one MCP session.
//
// A cursor id (a random UUIDv4 in its 36-character form) names a 32-byte position that the tool which
// stored it interprets, bound to the search signature "{index identity}:{tool word}:{canonical arguments}"
// of the call that made it. The store keeps the 20 newest cursors; a cursor is evicted once 20 newer ones
// exist. `resume` of a cursor never removes it, so one cursor may be resumed again.
//
// Calling order in a tool call: lock, `resume` (also without a cursor: it records the call's signature),
// unlock; search; lock, `insert` for the next page (bound to the signature `resume` recorded), unlock.
// Thread-safety: `mutex()` guards everything; callers hold it around `resume` and `insert`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quarn/core/index/items.h"
#include "quarn/mcp/server/interfaces.h"
#include "quarn/mcp/server/message.h"

namespace quarn_search {
class FilePicker;
}

namespace quarn_mcp::tools {

using CursorPosition = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxCursors = 20;
inline constexpr std::string_view kCursorError = "Cursor expired or belongs to another search; restart without cursor";

class CursorStore final {
 public:
  std::mutex& mutex() { return mu_; }

  // The stored position of `cursor` (none without a cursor), or -32602 kCursorError for an unknown,
  // evicted or foreign cursor (the store is then unchanged). On success `signature` becomes current.
  std::expected<std::optional<CursorPosition>, RpcError> resume(std::string_view signature,
                                                                 const std::optional<std::string>& cursor);
  // A new cursor for `position` under the current signature, or the random source's failure as -32603
  // "could not retrieve random bytes for uuid: {}" (nothing stored).
  std::expected<std::string, RpcError> insert(const CursorPosition& position);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string signature;
    CursorPosition position;
  };
  std::mutex mu_;
  std::string current_;
  std::deque<std::string> order_;
  std::unordered_map<std::string, Entry> entries_;
};

namespace cursor {

// The signature "{identity}:{tool}:{canonical}".
std::string signature(std::string_view identity, std::string_view tool, std::string_view canonical);

// The offset of a find_files page kept in a position (little-endian in the first 8 bytes, rest zero).
CursorPosition offset_position(std::uint64_t offset);
std::uint64_t position_offset(const CursorPosition& position);

// SipHash-1-3 with zero keys over the relative path of `files[index]` followed by the byte 0xFF.
std::uint64_t hash_entry(std::span<const quarn_search::FileItem* const> files, std::size_t index,
                         const quarn_search::FilePicker& picker);

}  // namespace cursor

}  // namespace quarn_mcp::tools
