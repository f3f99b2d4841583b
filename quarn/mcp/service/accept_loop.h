// The life of the shared service after start-up: one actor (`AcceptLoop`) fed by its event sources —
// incoming connections, finished connection tasks, session activity, stop requests, the stop's wait for
// the startup lock, the discovery ticker and its checks, the idle ticker — handled one at a time in
// arrival order, so nothing that arrives between two events is lost.
//
// Contract
// - Accept failures back off 10 ms doubling to 1 s ("Cannot accept service connection"); EBADF, EINVAL,
//   ENOTSOCK and EOPNOTSUPP end the loop with that error.
// - A stop is refused "busy" while sessions are counted; otherwise the gate closes, the loop waits (on the
//   blocking pool, without limit) for the build's startup lock through a duplicate descriptor, removes
//   its endpoint file and answers every stop waiter "stopped" in arrival order. A failed wait reopens the
//   gate and answers "invalid_request" with the error.
// - Every second (never overlapping; a check unanswered after 5 s is warned about once and its late
//   answer dropped) the discovery check asks whether the service directory, the endpoint file's token and
//   the socket file (by device and inode) still lead here; when not, the service exits as soon as no
//   session is counted (the orphan exit; the endpoint file is left to its owner).
// - Every 250 ms, with an idle timeout, no session and no stop under way: once the idle time has passed
//   and the startup lock can be taken without waiting, the service removes its endpoint and exits.
// - Exit: the listener closes, connection tasks get 2 s, then the rest are aborted.
// - Endpoint and socket removal touch only this run's files: the endpoint only when it carries this run's
//   token, the socket only when its (device, inode) is the one recorded at bind; both relative to the
//   opened directory.
// Thread-safety: `offer` may be called from any thread; the rest runs on the loop's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "quarn/core/error/error.h"
#include "quarn/mcp/service/connection.h"
#include "quarn/service/namespace.h"
#include "quarn/service/socket_place.h"
#include "platform/io/unique_fd.h"

namespace quarn_mcp {

struct DiscoveryContext {
  std::string endpoint_file;
  std::string endpoint_record;
  std::string token;
  std::shared_ptr<const quarn_service::Namespace> ns;
  std::shared_ptr<quarn_service::SocketPlace> place;
  quarn_service::FileId socket_id;
  const quarn_service::Namespace& socket_dir() const { return place->runtime() ? *place->runtime() : *ns; }
};

std::expected<bool, quarn_search::IoError> endpoint_leads_here(const DiscoveryContext& ctx);
std::expected<bool, quarn_search::IoError> discovery_check(const DiscoveryContext& ctx);
void remove_own_endpoint(const DiscoveryContext& ctx);
void remove_own_socket(const DiscoveryContext& ctx);

struct ServiceContext {
  std::optional<std::chrono::seconds> idle_timeout;
  std::shared_ptr<ServiceState> state;
  std::shared_ptr<DiscoveryContext> discovery;
  platform::io::UniqueFd startup_lock;
  platform::io::UniqueFd held_startup_lock;
};

struct LoopTimings {
  std::chrono::milliseconds idle_tick{250};
  std::chrono::milliseconds discovery_tick{1000};
  std::chrono::milliseconds check_deadline{5000};
  std::chrono::milliseconds exit_grace{2000};
};

class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  static std::shared_ptr<AcceptLoop> create(asio::any_io_executor io, asio::any_io_executor blocking,
                                            LoopTimings timings = {});

  // Hands a stop request to the loop; false once the loop takes no more.
  bool offer_stop(StopRequest reply);
  // Session activity (a begin or an end).
  void offer_activity();

  asio::awaitable<std::expected<void, quarn_search::IoError>> run(platform::io::UniqueFd listener, ServiceContext& ctx);

 private:
  struct Accepted { platform::io::UniqueFd fd; };
  struct AcceptFatal { quarn_search::IoError error; };
  struct TaskDone { std::uint64_t id; };
  struct Activity {};
  struct Stop { std::shared_ptr<StopRequest> reply; };
  struct StopWaitDone { std::expected<int, quarn_search::IoError> locked; };
  struct DiscoveryTick {};
  struct CheckDone { std::uint64_t generation; std::expected<bool, quarn_search::IoError> answer; };
  struct CheckDeadline { std::uint64_t generation; };
  struct IdleTick {};
  using Event = std::variant<Accepted, AcceptFatal, TaskDone, Activity, Stop, StopWaitDone, DiscoveryTick, CheckDone,
                             CheckDeadline, IdleTick>;
  struct PendingCheck {
    std::uint64_t generation = 0;
    bool warned = false;
  };
  // What ends the loop: nothing yet, an orderly exit (with the result), or an immediate error exit.
  struct Ending {
    bool immediate = false;
    std::expected<void, quarn_search::IoError> result;
  };

  AcceptLoop(asio::any_io_executor io, asio::any_io_executor blocking, LoopTimings timings);
  asio::awaitable<std::expected<void, quarn_search::IoError>> run_on_strand(platform::io::UniqueFd listener,
                                                                            ServiceContext& ctx);
  void offer(Event e);
  std::optional<Ending> handle(Event& e, ServiceContext& ctx);
  std::optional<Ending> on_stop(std::shared_ptr<StopRequest> reply, ServiceContext& ctx);
  std::optional<Ending> on_stop_wait(std::expected<int, quarn_search::IoError> locked, ServiceContext& ctx);
  std::optional<Ending> on_check(std::uint64_t generation, std::expected<bool, quarn_search::IoError> answer,
                                 ServiceContext& ctx);
  std::optional<Ending> on_idle(ServiceContext& ctx);
  void start_check(ServiceContext& ctx);
  void spawn_connection(platform::io::UniqueFd fd, ServiceContext& ctx);
  asio::awaitable<void> accept_source();
  asio::awaitable<void> ticker(asio::steady_timer& timer, std::chrono::milliseconds period, bool burst, Event (*make)());
  asio::awaitable<std::vector<Event>> next_events(std::optional<std::chrono::steady_clock::time_point> until);
  void reply_waiters(const StopOutcome& outcome);

  asio::any_io_executor io_;
  asio::any_io_executor blocking_;
  asio::strand<asio::any_io_executor> strand_;
  LoopTimings timings_;
  asio::steady_timer wake_;
  asio::steady_timer idle_timer_;
  asio::steady_timer discovery_timer_;
  asio::steady_timer check_timer_;
  std::optional<asio::local::stream_protocol::acceptor> acceptor_;

  std::mutex mu_;  // guards queue_ and taking_stops_
  std::deque<Event> queue_;
  bool taking_stops_ = true;

  // Strand-only state.
  bool stopping_ = false;
  std::map<std::uint64_t, std::shared_ptr<ConnectionControl>> tasks_;
  std::uint64_t next_task_ = 0;
  std::chrono::steady_clock::time_point last_activity_;
  std::optional<PendingCheck> pending_check_;
  std::uint64_t check_generation_ = 0;
  bool orphan_warned_ = false;
  bool stop_wait_running_ = false;
  std::vector<std::shared_ptr<StopRequest>> stop_waiters_;
};

}  // namespace quarn_mcp
