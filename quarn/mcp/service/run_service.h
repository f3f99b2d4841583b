// run_service: the --service mode of quarn-mcp. Claims the build's namespace files (the owner lock, held
// for life), listens on the service socket (0600; a stale file at its name is removed first), publishes
// the endpoint file with a fresh token, runs the accept loop, and on the way out removes only its own
// endpoint and socket, then releases the owner lock before the startup lock.
//
// Errors are the texts the process prints after "Error: ": "{exe} is service build {own}, but the client
// needs build {wanted}; use the service executable of the client's release", "Another service of this
// build owns the namespace", "Cannot listen on {path}: {cause}; socket paths have a platform length
// limit", or a namespace error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quarn/core/error/error.h"
#include "quarn/mcp/service/accept_loop.h"
#include "quarn/mcp/service/index_registry.h"

namespace quarn_mcp {

struct ServiceSettings {
  std::optional<std::filesystem::path> service_dir;
  std::optional<std::string> service_build;
  std::uint64_t idle_timeout_secs = 3600;
  std::string fingerprint;
  std::shared_ptr<IndexRegistry> registry;
  std::shared_ptr<ToolBodies> bodies;
  std::shared_ptr<SessionServers> servers;
  LoopTimings timings{};
  std::chrono::steady_clock::duration hello_wait = std::chrono::seconds(10);
};

asio::awaitable<std::expected<void, quarn_search::IoError>> run_service(ServiceSettings settings,
                                                                        asio::any_io_executor blocking);

// The path of the running executable (/proc/self/exe); an executable replaced since start is an error.
std::expected<std::filesystem::path, quarn_search::IoError> current_executable();

}  // namespace quarn_mcp
