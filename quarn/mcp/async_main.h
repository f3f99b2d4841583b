// The asynchronous entry of quarn-mcp: prepares what every mode shares, answers --healthcheck, and hands
// over to the mode.
//
// Contract: creates the parent directories of --frecency-db and --history-db (errors ignored), defaults
// --log-file to the state directory's quarn/quarn_mcp.log, runs the health check when asked (nothing else
// then), starts logging (warnings on standard error when it cannot), and takes the compiled build
// fingerprint, then runs the shared service (--service, on the multi-threaded run time) or the MCP front
// end. The result's error text is what the process prints after "Error: ".
#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "quarn/mcp/args.h"
#include "quarn/mcp/run_time.h"

namespace quarn_mcp {

using MainResult = std::expected<void, std::string>;

asio::awaitable<MainResult> async_main(Args args, RunTime& run_time);

}  // namespace quarn_mcp
