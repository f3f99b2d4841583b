// The JSON objects the monitor writes to its host, one per line.
//
// Objects are written compactly, member by member, straight from the records into the output
// buffer (no intermediate document). Every writer returns the first write error and writes nothing
// after it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "resource-monitor/output_stream.h"
#include "resource-monitor/process_table.h"
#include "resource-monitor/snapshot.h"

namespace tovanik::monitor {

struct HelloInfo {
  std::uint32_t pid = 0;
  std::string_view platform;  // the platform the program runs on, e.g. "linux"
  std::string_view arch;      // e.g. "x86_64"
};

WriteResult write_hello(OutputStream& out, const HelloInfo& hello);
// Writes the object only; the caller ends the line of a standalone snapshot.
WriteResult write_snapshot(OutputStream& out, const ResourceSnapshot& snapshot);
WriteResult write_history_chunk(OutputStream& out, std::string_view request_id, bool done,
                                std::span<const ResourceSnapshot> snapshots);
// The whole reply to readHistory: chunks of at most 32 snapshots, "done" only on the last; one empty
// chunk when nothing was selected. Stops at the first failed chunk.
WriteResult write_history_reply(OutputStream& out, std::string_view request_id,
                                std::span<const ResourceSnapshot> snapshots);
inline constexpr std::size_t kHistoryChunkSize = 32;
WriteResult write_process_table(OutputStream& out, std::string_view request_id,
                                std::span<const ProcessListRow> rows);
WriteResult write_process_table(OutputStream& out, std::string_view request_id,
                                std::span<const ProcessIdentityRow> rows);
WriteResult write_error(OutputStream& out, std::string_view code, std::string_view message, bool recoverable);

}  // namespace tovanik::monitor
