/*
 * Binds the executor for blocking work to the two session coroutines, so that a host holding only
 * the interface can start either kind for a connection.
 */
#include "quarn/mcp/program/session_servers.h"

#include "quarn/mcp/program/program_session.h"
#include "quarn/mcp/watch/watch_session.h"

namespace quarn_mcp::program {

namespace {

class Servers : public SessionServers {
 public:
  explicit Servers(asio::any_io_executor blocking) : blocking_(std::move(blocking)) {}

  asio::awaitable<std::expected<void, quarn_search::IoError>> serve_program(std::shared_ptr<SessionRecord> record,
                                                                           SessionStream stream) override {
    // This is no coroutine itself: record and stream are moved into the callee's awaitable, and
    // the executor is passed as a copy. A running program session therefore does not need this
    // object to stay alive.
    return serve_program_session(std::move(record), std::move(stream), blocking_);
  }

  asio::awaitable<std::expected<void, quarn_search::IoError>> serve_watch(std::shared_ptr<SessionRecord> record,
                                                                         quarn_service::WatchRequest subscription,
                                                                         SessionStream stream) override {
    return watch::serve_watch_subscription(std::move(record), std::move(subscription), std::move(stream), blocking_);
  }

 private:
  asio::any_io_executor blocking_;
};

}  // namespace

std::shared_ptr<SessionServers> make_session_servers(asio::any_io_executor blocking) {
  return std::make_shared<Servers>(std::move(blocking));
}

}  // namespace quarn_mcp::program
