// The servers of program and watch sessions, as the service host calls them after opening a session.
// Thread-safety: safe from any thread; each call serves one connection.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "quarn/mcp/service/index_registry.h"

namespace quarn_mcp::program {

// Program sessions and watch subscriptions; their blocking work runs on `blocking`.
std::shared_ptr<SessionServers> make_session_servers(asio::any_io_executor blocking);

}  // namespace quarn_mcp::program
