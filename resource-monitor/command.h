// The commands the host sends on standard input, as parsed records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovanik::monitor {

inline constexpr std::uint32_t kProtocolVersion = 3;

// A process the host asks to watch besides the root's tree. A start time, when given, must agree
// with the process's own start to the second; it guards against a reused pid.
struct ExternalProcess {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> start_time_ms;

  friend bool operator==(const ExternalProcess&, const ExternalProcess&) = default;
};

namespace command {
struct Configure {
  std::uint32_t version = 0;
  std::uint32_t root_pid = 0;
  std::uint64_t sample_interval_ms = 0;
  std::vector<ExternalProcess> external_processes;
  friend bool operator==(const Configure&, const Configure&) = default;
};
struct SetExternalProcesses {
  std::uint32_t version = 0;
  std::vector<ExternalProcess> processes;
  friend bool operator==(const SetExternalProcesses&, const SetExternalProcesses&) = default;
};
struct SetSampleInterval {
  std::uint32_t version = 0;
  std::uint64_t sample_interval_ms = 0;
  friend bool operator==(const SetSampleInterval&, const SetSampleInterval&) = default;
};
struct SetStreaming {
  std::uint32_t version = 0;
  bool enabled = false;
  friend bool operator==(const SetStreaming&, const SetStreaming&) = default;
};
struct SampleNow {
  std::uint32_t version = 0;
  std::string request_id;
  friend bool operator==(const SampleNow&, const SampleNow&) = default;
};
struct ProcessTable {
  bool identities = false;
  std::uint32_t version = 0;
  std::string request_id;
  friend bool operator==(const ProcessTable&, const ProcessTable&) = default;
};
struct ReadHistory {
  std::uint32_t version = 0;
  std::string request_id;
  std::uint64_t window_ms = 0;
  friend bool operator==(const ReadHistory&, const ReadHistory&) = default;
};
struct Shutdown {
  std::uint32_t version = 0;
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
}  // namespace command

using Command = std::variant<command::Configure, command::SetExternalProcesses, command::SetSampleInterval,
                             command::SetStreaming, command::SampleNow, command::ProcessTable,
                             command::ReadHistory, command::Shutdown>;

// The protocol version a command claims to speak.
inline std::uint32_t command_version(const Command& c) {
  return std::visit([](const auto& v) { return v.version; }, c);
}

}  // namespace tovanik::monitor
