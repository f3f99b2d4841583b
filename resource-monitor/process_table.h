// The two forms of the processTable reply: kernel identity rows and process-list rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/proc/process_reader.h"

extern "C" {
// Enumerates the kernel's process table, calling `callback` once per process (pid above 0) with the
// context, pid, parent pid, process group, start time in microseconds since the Unix epoch and the
// zero-terminated short command name (at most 16 bytes, valid during the call). Returns 0 once the
// table has been walked, -1 when it could not be read; every failure happens before the first
// callback. Keeps no state; the callback runs on the calling thread before the function returns.
// Exported from the executable under this plain name.
using vx_process_identity_callback = void (*)(void* context, std::int32_t pid, std::int32_t ppid,
                                              std::int32_t pgid, std::int64_t start_time_micros,
                                              const char* name);
std::int32_t vx_process_identities(void* context, vx_process_identity_callback callback);
}

namespace tovanik::monitor {

struct ProcessIdentityRow {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::int32_t pgid = 0;
  std::int64_t start_time_micros = 0;
  std::string name;  // UTF-8
  friend bool operator==(const ProcessIdentityRow&, const ProcessIdentityRow&) = default;
};

struct ProcessListRow {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;  // 0 when the process has no known parent
  std::string name;        // UTF-8, at most 1024 bytes
  friend bool operator==(const ProcessListRow&, const ProcessListRow&) = default;
};

// The `vx_process_identities` callback the program passes: `context` is a
// std::vector<ProcessIdentityRow>* that the row is appended to.
extern "C" void push_identity_row(void* context, std::int32_t pid, std::int32_t ppid, std::int32_t pgid,
                                  std::int64_t start_time_micros, const char* name);

// The identity walk over a given reader (the exported function uses the system's reader).
std::int32_t process_identities(const platform::proc::ProcessReader& reader, void* context,
                                vx_process_identity_callback callback);

// The identity form: the rows in the kernel's order, or none when the table could not be read.
std::vector<ProcessIdentityRow> read_identity_rows();

// The process-list form over a fresh process list, sorted by pid; pid 0 is never listed.
std::vector<ProcessListRow> read_process_list_rows(const platform::proc::ProcessReader& reader);

}  // namespace tovanik::monitor
