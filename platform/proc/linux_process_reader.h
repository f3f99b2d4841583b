// The /proc backend of `ProcessReader`.
//
// Start times come from /proc/stat's "btime" plus the process's start ticks, not from uptime
// arithmetic, so the same process reads the same start on every read: pid-reuse checks compare
// starts exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/proc/process_reader.h"

namespace platform::proc {

struct LinuxSystemFacts {
  std::int64_t boot_time_s = 0;        // "btime" of /proc/stat
  std::uint64_t ticks_per_second = 100;  // sysconf(_SC_CLK_TCK)
  std::uint64_t page_size = 4096;
};

// Parses the text of /proc/<pid>/stat. The name sits between the first '(' and the last ')': it may
// itself hold spaces and parentheses.
std::optional<ProcessStat> parse_linux_stat(std::string_view text, const LinuxSystemFacts& facts);

// Parses /proc/<pid>/io ("read_bytes:" and "write_bytes:" lines).
std::optional<ProcessIo> parse_linux_io(std::string_view text);

// Splits /proc/<pid>/cmdline: NUL-separated arguments, the last one NUL-terminated (unless cut).
std::vector<std::string> split_linux_cmdline(std::string_view text);

class LinuxProcessReader final : public ProcessReader {
 public:
  LinuxProcessReader(std::string proc_root, LinuxSystemFacts facts);

  std::expected<std::vector<std::uint32_t>, ReadError> list_pids() const override;
  std::optional<ProcessStat> read_stat(std::uint32_t pid) const override;
  std::optional<ProcessIo> read_io(std::uint32_t pid) const override;
  std::optional<std::vector<std::string>> read_arguments(std::uint32_t pid,
                                                         std::size_t max_bytes) const override;

  const LinuxSystemFacts& facts() const { return facts_; }

 private:
  std::string proc_root_;
  LinuxSystemFacts facts_;
};

// Reads the boot time, tick rate and page size of the running system.
LinuxSystemFacts read_linux_system_facts(const std::string& proc_root);

}  // namespace platform::proc
