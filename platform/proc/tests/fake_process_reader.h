// An in-memory process table for tests of code that sits on `ProcessReader`.
#pragma once

#include <map>
#include <vector>

#include "platform/proc/process_reader.h"

namespace platform::proc::testing {

// One row of the fake table. The reader's methods return copies of its parts, so a test changes
// what the next read reports by editing the row.
struct FakeProcess {
  ProcessStat stat;
  // Readable with zero counters unless a test resets it, which makes read_io report nothing for
  // this process.
  std::optional<ProcessIo> io = ProcessIo{};
  std::vector<std::string> arguments;
};

class FakeProcessReader final : public ProcessReader {
 public:
  // Processes in enumeration order.
  std::vector<FakeProcess> table;
  // Makes list_pids fail; the reads by pid go on working.
  bool fail_listing = false;

  // Appends without checking for duplicates, and the process group is set to the pid. The returned
  // reference points into `table`, so another add may invalidate it: finish editing a row before
  // adding the next.
  FakeProcess& add(std::uint32_t pid, std::uint32_t ppid, std::int64_t start_s, std::string name = "p") {
    FakeProcess p;
    p.stat.pid = pid;
    p.stat.parent_pid = ppid;
    p.stat.process_group = static_cast<std::int32_t>(pid);
    p.stat.name = std::move(name);
    p.stat.status = {ProcessStatusKind::Sleep, 0};
    p.stat.start_time_us = start_s * 1000000;
    table.push_back(std::move(p));
    return table.back();
  }
  // Finds the first row with this pid, or null. The pointer lasts only until `table` changes.
  FakeProcess* get(std::uint32_t pid) {
    for (auto& p : table)
      if (p.stat.pid == pid) return &p;
    return nullptr;
  }
  void remove(std::uint32_t pid) {
    std::erase_if(table, [pid](const FakeProcess& p) { return p.stat.pid == pid; });
  }

  std::expected<std::vector<std::uint32_t>, ReadError> list_pids() const override {
    if (fail_listing) return std::unexpected(ReadError{5, "listing failed"});
    std::vector<std::uint32_t> pids;
    for (const auto& p : table) pids.push_back(p.stat.pid);
    return pids;
  }
  std::optional<ProcessStat> read_stat(std::uint32_t pid) const override {
    for (const auto& p : table)
      if (p.stat.pid == pid) return p.stat;
    return std::nullopt;
  }
  std::optional<ProcessIo> read_io(std::uint32_t pid) const override {
    for (const auto& p : table)
      if (p.stat.pid == pid) return p.io;
    return std::nullopt;
  }
  // The byte limit is ignored: the arguments come back whole.
  std::optional<std::vector<std::string>> read_arguments(std::uint32_t pid, std::size_t) const override {
    for (const auto& p : table)
      if (p.stat.pid == pid) return p.arguments;
    return std::nullopt;
  }
};

}  // namespace platform::proc::testing
