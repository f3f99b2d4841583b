// The MCP front end: what an MCP client starts. It never serves MCP itself: it finds or starts its
// build's shared service in the private service directory, opens a session for the canonical base path
// and relays bytes between its standard streams and the service socket (see relay.h). The same entry runs
// the maintenance commands --service-status and --service-stop.
//
// Contract
// - The session's IndexOptions come from the flags: warmup = !--no-warmup; content_indexing =
//   --content-indexing, or else neither --no-content-indexing nor --no-warmup; watch = !--no-watch;
//   follow_symlinks, max_cached_files, enable_home_scan, enable_root_scan as given; frecency_db made
//   absolute (its parent made canonical when that exists); extra_ignore empty; disable_git and
//   disable_ignore_files false.
// - Result: success when input ends, the parent is gone, after inactivity or on SIGINT; otherwise the
//   error text printed after "Error: " ("shared service disconnected" when the service closes).
// - The status and stop commands print {"services": [...]} for every endpoint file of the directory,
//   removing those whose owner lock is free; the stop command fails with the count of services that
//   refused ("busy").
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "quarn/mcp/args.h"
#include "quarn/service/client/client_error.h"
#include "quarn/service/control.h"
#include "quarn/service/namespace.h"

namespace quarn_mcp {

std::expected<quarn_service::IndexOptions, quarn_search::IoError> index_options_from(const Args& args);

// The maintenance commands over an opened namespace; the listing goes to `out`.
std::expected<void, quarn_service::ClientError> run_service_command(const quarn_service::Namespace& ns,
                                                                    std::string_view fingerprint, bool stop,
                                                                    std::string& out);

std::expected<void, std::string> run_front_end(const Args& args, std::string_view fingerprint);

}  // namespace quarn_mcp
