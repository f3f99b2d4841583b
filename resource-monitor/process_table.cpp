/*
 * Builds the two kinds of process rows. The identity path runs from read_identity_rows through the
 * exported C function, which creates a system reader, to process_identities, which calls
 * push_identity_row for each process with the vector as context. The list path refreshes a
 * temporary ProcessList and converts its entries. Both turn names into valid UTF-8 before storing
 * them.
 */
#include "resource-monitor/process_table.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/proc/process_list.h"
#include "resource-monitor/snapshot.h"
#include "common/utf8/utf8.h"

namespace tovanik::monitor {

std::int32_t process_identities(const platform::proc::ProcessReader& reader, void* context,
                                vx_process_identity_callback callback) {
  auto pids = reader.list_pids();
  if (!pids) return -1;
  struct Identity {
    std::int32_t pid, ppid, pgid;
    std::int64_t start_us;
    char name[17];
  };
  // Read the whole table before the first callback, so that a failure never follows a callback.
  std::vector<Identity> table;
  table.reserve(pids->size());
  for (std::uint32_t pid : *pids) {
    // Pids cross the callback as signed 32-bit values, so a larger one could not be represented.
    if (pid == 0 || pid > INT32_MAX) continue;
    auto stat = reader.read_stat(pid);
    if (!stat) continue;  // ended since the listing
    // Zeroing the struct also fills name with zero bytes. As at most 16 of its 17 bytes are copied
    // below, the terminator the callback relies on is in place.
    Identity id{};
    id.pid = static_cast<std::int32_t>(pid);
    id.ppid = static_cast<std::int32_t>(stat->parent_pid);
    id.pgid = stat->process_group;
    id.start_us = stat->start_time_us;
    std::memcpy(id.name, stat->name.data(), std::min<std::size_t>(stat->name.size(), 16));
    table.push_back(id);
  }
  for (const auto& id : table) callback(context, id.pid, id.ppid, id.pgid, id.start_us, id.name);
  return 0;
}

std::vector<ProcessIdentityRow> read_identity_rows() {
  std::vector<ProcessIdentityRow> rows;
  // The address of rows travels as the context pointer and must have exactly the vector type
  // push_identity_row casts back to.
  if (vx_process_identities(&rows, &push_identity_row) != 0) rows.clear();
  return rows;
}

std::vector<ProcessListRow> read_process_list_rows(const platform::proc::ProcessReader& reader) {
  platform::proc::ProcessList list(reader);
  auto now = platform::proc::RefreshTime{
      std::chrono::steady_clock::now(),
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()};
  (void)list.refresh_all({}, now);  // lists what it can read; an unreadable table lists nothing
  std::vector<ProcessListRow> rows;
  rows.reserve(list.size());
  for (const auto& [pid, process] : list.processes()) {
    if (pid == 0) continue;
    std::string name = common::utf8::to_lossy(process.name);
    // The limit is applied after the conversion because replacing invalid bytes can change the
    // length.
    name.resize(common::utf8::cut(name, kNameMaxBytes).size());
    rows.push_back({pid, process.parent.value_or(0), std::move(name)});
  }
  // Gives the reply a pid order that does not depend on how the process list iterates.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return rows;
}

extern "C" void push_identity_row(void* context, std::int32_t pid, std::int32_t ppid, std::int32_t pgid,
                                  std::int64_t start_time_micros, const char* name) {
  auto* rows = static_cast<std::vector<ProcessIdentityRow>*>(context);
  // The converted string is owned by the row, since the name pointer is valid only during the
  // callback.
  rows->push_back({pid, ppid, pgid, start_time_micros, common::utf8::to_lossy(name)});
}

}  // namespace tovanik::monitor

extern "C" std::int32_t vx_process_identities(void* context, vx_process_identity_callback callback) {
  const auto reader = platform::proc::make_system_process_reader();
  return tovanik::monitor::process_identities(*reader, context, callback);
}
