/*
 * Keeps paging positions under random ids and converts between offsets, paths and the values
 * stored in them. A successful resume records the call's signature in current_, and a later insert
 * stamps that signature on the new cursor. entries_ answers lookups while order_ remembers
 * insertion age for eviction.
 */
#include "quarn/mcp/tools/cursor_store.h"

#include <cstring>

#include <fmt/format.h>

#include "common/hash/siphash.h"
#include "common/random/uuid.h"
#include "quarn/core/picker/file_picker.h"

namespace quarn_mcp::tools {

std::expected<std::optional<CursorPosition>, RpcError> CursorStore::resume(std::string_view signature,
                                                                            const std::optional<std::string>& cursor) {
  std::optional<CursorPosition> position;
  if (cursor) {
    const auto it = entries_.find(*cursor);
    // Unknown ids and signature mismatches give the same error, and returning before current_ is
    // assigned leaves the earlier signature in place.
    if (it == entries_.end() || it->second.signature != signature)
      return std::unexpected(RpcError{kInvalidParams, std::string(kCursorError)});
    position = it->second.position;
  }
  current_.assign(signature);
  return position;
}

std::expected<std::string, RpcError> CursorStore::insert(const CursorPosition& position) {
  const auto id = common::random::uuid_v4();
  if (!id)
    return std::unexpected(RpcError{
        kInternalError, fmt::format("could not retrieve random bytes for uuid: {}", std::strerror(id.error()))});
  std::string text = common::random::to_hyphenated(*id);
  entries_.insert_or_assign(text, Entry{current_, position});
  order_.push_back(text);
  // Age counts from insertion, as resume does not touch order_: the 21st insert drops the first
  // cursor even if it was just resumed.
  while (entries_.size() > kMaxCursors && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  return text;
}

namespace cursor {

std::string signature(std::string_view identity, std::string_view tool, std::string_view canonical) {
  std::string out;
  // The extra 2 is for the two colons.
  out.reserve(identity.size() + tool.size() + canonical.size() + 2);
  out.append(identity).append(":").append(tool).append(":").append(canonical);
  return out;
}

CursorPosition offset_position(std::uint64_t offset) {
  CursorPosition p{};
  // Lowest byte first: offset 300 (0x12C) gives p[0] = 0x2C and p[1] = 0x01.
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(offset >> (8 * i));
  return p;
}

std::uint64_t position_offset(const CursorPosition& position) {
  std::uint64_t v = 0;
  // The cast must come before the shift, since a byte promotes to int and shifts of 32 or more
  // would be undefined there.
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(position[i]) << (8 * i);
  return v;
}

// The caller must keep index below files.size(), as it is not checked.
std::uint64_t hash_entry(std::span<const quarn_search::FileItem* const> files, std::size_t index,
                         const quarn_search::FilePicker& picker) {
  const quarn_search::FileItem& f = *files[index];
  std::string path;
  quarn_search::simd_path::rebuild_into(f.path, picker.sync().view_for(f), path);
  common::hash::SipHash13 h(0, 0);
  h.write(path);
  h.write_byte(0xFF);
  return h.finish();
}

}  // namespace cursor

}  // namespace quarn_mcp::tools
