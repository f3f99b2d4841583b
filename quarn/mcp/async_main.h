// The asynchronous entry of quarn-mcp: prepares what every mode shares, answers --healthcheck, and hands
// over to the mode.
//
// Contract: creates the parent directories of --frecency-db and --history-db (errors ignored), defaults
// --log-file to the state directory's quarn/quarn_mcp.log, runs the health check when asked (nothing else
// then), starts logging (warnings on standard error when it cannot), and takes the compiled build
// fingerprint. The MCP front end and the shared service are not part of this build yet: every other mode
// completes with an error saying so. The result's error text is what the process prints after "Error: ".
#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "quarn/mcp/args.h"

namespace quarn_mcp {

using MainResult = std::expected<void, std::string>;

asio::awaitable<MainResult> async_main(Args args);

inline constexpr std::string_view kServerUnavailable =
    "the MCP server is not available yet: this build of quarn-mcp has neither the MCP front end nor the "
    "shared service; only --healthcheck, --help and --version work";

}  // namespace quarn_mcp
