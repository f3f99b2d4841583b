// The starting half of the service client: start the build's shared service as a child of this process,
// hold its handle, and recover what a service that died during start-up wrote to its standard error.
//
// Contract
// - `spawn_service` empties "service-{id}.stderr" and runs the program (the executable, or under APPDIR
//   this build's installed copy "quarn-mcp-{id}") with "--service --service-dir DIR --idle-timeout-secs N
//   --service-build FINGERPRINT [--log-level L] [--log-file ABS] [--full-parallel-indexing=true|false]".
//   The child runs in a session of its own (a terminal's Ctrl-C for the front end spares it), in "/", with
//   standard input and output on /dev/null, standard error on the stderr file, the allow-listed
//   environment only, and every descriptor from 3 up marked close-on-exec before the program starts
//   (platform/process). It returns once the child exists and the program was executed; an exec failure (a
//   missing executable, EACCES, ETXTBSY) comes back as that error and leaves no child.
// - `Started::try_wait` never blocks; dropping a running `Started` hands the child to a detached
//   "quarn-service-reaper" thread that collects its exit.
// - `startup_error` is the last 4,096 bytes of the stderr file, lossily decoded and trimmed of white space,
//   or "service output unavailable: {}".
// Blocking calls; the caller holds the build's startup lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/processes.h"
#include "quarn/core/error/error.h"
#include "quarn/service/namespace.h"
#include "quarn/service/service_files.h"

namespace quarn_service {

struct LaunchSettings {
  std::filesystem::path executable;
  std::optional<std::filesystem::path> log_file{};
  std::optional<std::string> log_level{};
  std::uint64_t idle_timeout_secs = 3600;
  std::optional<bool> full_parallel_indexing{};
  // Where children are started and waited for; null: the system's.
  platform::process::Processes* processes = nullptr;
};

class Started {
 public:
  Started(platform::process::Pid pid, platform::process::Processes& processes) : pid_(pid), processes_(&processes) {}
  Started(Started&& other) noexcept : pid_(other.pid_), status_(other.status_), processes_(other.processes_) {
    other.pid_ = -1;
  }
  Started& operator=(Started&&) = delete;
  ~Started();

  platform::process::Pid pid() const { return pid_; }
  // The exit once the child has exited (recorded), nothing while it runs.
  std::expected<std::optional<platform::process::ExitStatus>, quarn_search::IoError> try_wait();

 private:
  platform::process::Pid pid_;
  std::optional<platform::process::ExitStatus> status_{};
  platform::process::Processes* processes_;
};

std::expected<Started, quarn_search::IoError> spawn_service(const LaunchSettings& launch, const Namespace& ns,
                                                           std::string_view fingerprint);

std::string startup_error(const Namespace& ns, const ServiceFiles& files);

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a core was written.
std::string exit_status_text(const platform::process::ExitStatus& status);

// The service's command line after the program path.
std::expected<std::vector<std::string>, quarn_search::IoError> service_arguments(const LaunchSettings& launch,
                                                                                const Namespace& ns,
                                                                                std::string_view fingerprint);

// NAME=VALUE entries of `environment` that the service may see.
std::vector<std::string> filter_environment(const std::vector<std::string>& environment);

}  // namespace quarn_service
