/*
 * Runs the main loop of a shared local service as a single actor: the listener, two tickers,
 * connection tasks and blocking jobs put events into one queue, and a coroutine on the strand
 * handles them one by one. A handler that returns an `Ending` stops the loop, after which
 * connections get a grace period and the rest are aborted. The loop ends on a stop request, on
 * idleness, on a fatal accept error, or when discovery finds that the files on disk no longer lead
 * to this process. The queue and `taking_stops_` are guarded by `mu_`; the other loop state is
 * touched on the strand.
 */
#include "platform/io/io.h"
#include "quarn/mcp/service/accept_loop.h"

#include <errno.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quarn/core/log/logger.h"
#include "quarn/service/control.h"

namespace quarn_mcp {

using quarn_search::IoError;
using quarn_service::ServiceError;
using platform::io::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kTarget = "quarn_mcp::service";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

// ------------------------------------------------------------------------------------------ discovery

std::expected<bool, IoError> endpoint_leads_here(const DiscoveryContext& ctx) {
  // A missing file is a plain "no", and so is one that does not decode or carries another token.
  // Other failures to open or read are errors, so that callers do not take a passing I/O problem
  // for a lost endpoint.
  auto file = ctx.ns->open_file(ctx.endpoint_file, false);
  if (!file) {
    if (file.error().code == ENOENT) return false;
    return std::unexpected(std::move(file.error()));
  }
  std::string text;
  if (const auto read = platform::io::read_all(file->get(), text); !read.ok()) {
    return std::unexpected(ctx.ns->error("read", ctx.endpoint_file, IoError::from_errno(read.error)));
  }
  auto record = quarn_service::decode_endpoint(text);
  return record && record->token == ctx.token;
}

std::expected<bool, IoError> discovery_check(const DiscoveryContext& ctx) {
  auto here = ctx.ns->names_opened_directory();
  // Hands on both an error and a "no" unchanged; the later steps run only after a "yes".
  if (!here || !*here) return here;
  auto leads = endpoint_leads_here(ctx);
  if (!leads || !*leads) return leads;
  const auto& dir = ctx.socket_dir();
  // The socket may live in a directory of its own, which then needs the same check as the
  // namespace directory.
  if (&dir != ctx.ns.get()) {
    auto socket_here = dir.names_opened_directory();
    if (!socket_here || !*socket_here) return socket_here;
  }
  auto id = dir.file_id(ctx.place->name());
  if (!id) return std::unexpected(std::move(id.error()));
  if (!*id || **id != ctx.socket_id) return false;
  // Reached only once everything matched, so files that belong to another service are not
  // refreshed. A failed renewal is logged and does not change the answer.
  if (auto fresh = ctx.place->keep_fresh(); !fresh) {
    QLOG_WARN(kTarget, "Cannot renew the times of the service socket", {{"error", fresh.error().display()}});
  }
  return true;
}

// Deletes the endpoint only while it still carries this service's token, so a successor's file
// stays in place. Errors end in a log line because callers are already shutting down and could not
// act on them.
void remove_own_endpoint(const DiscoveryContext& ctx) {
  auto step = [&]() -> std::expected<void, IoError> {
    auto here = ctx.ns->names_opened_directory();
    if (!here) return std::unexpected(std::move(here.error()));
    if (!*here) return {};
    auto leads = endpoint_leads_here(ctx);
    if (!leads) return std::unexpected(std::move(leads.error()));
    if (!*leads) return {};
    return ctx.ns->remove_file(ctx.endpoint_file);
  }();
  if (!step) QLOG_WARN(kTarget, "Cannot remove service endpoint", {{"error", step.error().display()}});
}

void remove_own_socket(const DiscoveryContext& ctx) {
  const auto& dir = ctx.socket_dir();
  auto step = [&]() -> std::expected<void, IoError> {
    auto here = dir.names_opened_directory();
    if (!here) return std::unexpected(std::move(here.error()));
    if (!*here) return {};
    auto id = dir.file_id(ctx.place->name());
    if (!id) return std::unexpected(std::move(id.error()));
    // A name that is gone or now belongs to a different file counts as done: the socket there is
    // not this service's to remove.
    if (!*id || **id != ctx.socket_id) return {};
    return dir.remove_file(ctx.place->name());
  }();
  if (!step) QLOG_WARN(kTarget, "Cannot remove service socket", {{"error", step.error().display()}});
}

// ------------------------------------------------------------------------------------------ the loop

std::shared_ptr<AcceptLoop> AcceptLoop::create(asio::any_io_executor io, asio::any_io_executor blocking,
                                               LoopTimings timings) {
  return std::shared_ptr<AcceptLoop>(new AcceptLoop(std::move(io), std::move(blocking), timings));
}

AcceptLoop::AcceptLoop(asio::any_io_executor io, asio::any_io_executor blocking, LoopTimings timings)
    : io_(io),
      blocking_(std::move(blocking)),
      strand_(asio::make_strand(io)),
      timings_(timings),
      wake_(strand_),
      idle_timer_(strand_),
      discovery_timer_(strand_),
      check_timer_(strand_) {}

void AcceptLoop::offer(Event e) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(e));
  }
  // The cancel is posted, not called, because the timer belongs to the strand. `next_events` does
  // not suspend between its queue check and its wait, so the cancel runs either before the check,
  // which then finds the event, or after the wait has begun, which it ends.
  asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
}

// True means the request was queued, not that the stop succeeded. The flag is read under the same
// lock as the push, so once the loop has cleared it no further stop can enter the queue.
bool AcceptLoop::offer_stop(StopRequest reply) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!taking_stops_) return false;
    queue_.push_back(Stop{std::make_shared<StopRequest>(std::move(reply))});
  }
  asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
  return true;
}

void AcceptLoop::offer_activity() { offer(Activity{}); }

// Returns all queued events in order, or an empty vector once `until` has passed; without a
// deadline it is never empty. A wake-up that finds nothing queued just waits again.
asio::awaitable<std::vector<AcceptLoop::Event>> AcceptLoop::next_events(std::optional<Clock::time_point> until) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!queue_.empty()) {
        std::vector<Event> out;
        out.reserve(queue_.size());
        for (auto& e : queue_) out.push_back(std::move(e));
        queue_.clear();
        co_return out;
      }
    }
    if (until && Clock::now() >= *until) co_return std::vector<Event>{};
    wake_.expires_at(until ? *until : Clock::time_point::max());
    co_await wake_.async_wait(kTuple);
  }
}

asio::awaitable<void> AcceptLoop::accept_source() {
  auto self = shared_from_this();
  asio::steady_timer pause(strand_);
  std::chrono::milliseconds backoff(10);
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(kTuple);
    if (stopping_) co_return;
    if (!ec) {
      backoff = std::chrono::milliseconds(10);
      offer(Accepted{UniqueFd(socket.release())});
      continue;
    }
    const int e = ec.value();
    // These errors mean the listening descriptor itself is unusable, so retrying cannot help and
    // the loop is told to end. Other errors are retried with pauses of 10, 20, 40 ms and so on up
    // to 1000 ms; a successful accept resets the pause.
    if (e == EBADF || e == EINVAL || e == ENOTSOCK || e == EOPNOTSUPP) {
      offer(AcceptFatal{IoError::from_errno(e)});
      co_return;
    }
    QLOG_WARN(kTarget, "Cannot accept service connection", {{"error", IoError::from_errno(e).display()}});
    pause.expires_after(backoff);
    co_await pause.async_wait(kTuple);
    if (stopping_) co_return;
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  }
}

asio::awaitable<void> AcceptLoop::ticker(asio::steady_timer& timer, std::chrono::milliseconds period, bool burst,
                                         Event (*make)()) {
  auto self = shared_from_this();
  auto next = Clock::now();
  for (;;) {
    offer(make());
    next += period;
    // Decides what happens to missed ticks. Take a 10 s period whose wait for 10 returns only at
    // 35: with `burst` the ticks due at 20 and 30 follow at once and the next comes at 40; without
    // it a single tick follows at once and the next comes at 45.
    if (!burst) next = std::max(next, Clock::now());
    timer.expires_at(next);
    co_await timer.async_wait(kTuple);
    if (stopping_) co_return;
  }
}

void AcceptLoop::spawn_connection(UniqueFd fd, ServiceContext& ctx) {
  const std::uint64_t id = next_task_++;
  auto control = std::make_shared<ConnectionControl>();
  tasks_.emplace(id, control);
  // Each connection gets its own strand, so connections can run in parallel with one another and
  // with the loop. The completion handler ignores the exception, so a task that throws still
  // reports `TaskDone` and leaves `tasks_`.
  asio::co_spawn(asio::make_strand(io_), connection_task(std::move(fd), ctx.state, control),
                 [self = shared_from_this(), id](std::exception_ptr) { self->offer(TaskDone{id}); });
}

void AcceptLoop::reply_waiters(const StopOutcome& outcome) {
  for (auto& w : stop_waiters_) w->send(outcome);
  stop_waiters_.clear();
}

// Runs the file checks on the blocking executor so that a hanging file system cannot stall the
// loop. The generation ties the answer and the deadline to this check; one left in the queue from
// an earlier check no longer matches and is ignored.
void AcceptLoop::start_check(ServiceContext& ctx) {
  const std::uint64_t generation = ++check_generation_;
  pending_check_ = PendingCheck{generation, false};
  asio::post(blocking_, [self = shared_from_this(), discovery = ctx.discovery, generation] {
    self->offer(CheckDone{generation, discovery_check(*discovery)});
  });
  check_timer_.expires_after(timings_.check_deadline);
  check_timer_.async_wait([self = shared_from_this(), generation](const asio::error_code& ec) {
    // A cancelled wait arrives with an error and must not count as an expired deadline.
    if (!ec) self->offer(CheckDeadline{generation});
  });
}

std::optional<AcceptLoop::Ending> AcceptLoop::on_stop(std::shared_ptr<StopRequest> reply, ServiceContext& ctx) {
  // A wait for the lock is already under way, so this caller just joins it and gets the same
  // outcome.
  if (stop_wait_running_) {
    stop_waiters_.push_back(std::move(reply));
    return std::nullopt;
  }
  if (auto shut = ctx.state->gate->begin_shutdown(); !shut) {
    reply->send(std::unexpected(shut.error()));
    return std::nullopt;
  }
  stop_waiters_.push_back(std::move(reply));
  const auto copy = platform::io::duplicate(ctx.startup_lock.get(), 3);
  if (!copy) return Ending{true, std::unexpected(IoError::from_errno(copy.error()))};
  stop_wait_running_ = true;
  // Taking the lock may block, so it happens off the strand while the loop goes on serving events.
  // The job has its own duplicate descriptor: on success it travels in the event, on failure it is
  // closed here.
  asio::post(blocking_, [self = shared_from_this(), dup = *copy] {
    if (const auto locked = platform::io::lock_exclusive(dup, true); locked) {
      self->offer(StopWaitDone{dup});
    } else {
      platform::io::UniqueFd(dup).reset();
      self->offer(StopWaitDone{std::unexpected(IoError::from_errno(locked.error()))});
    }
  });
  return std::nullopt;
}

std::optional<AcceptLoop::Ending> AcceptLoop::on_stop_wait(std::expected<int, IoError> locked, ServiceContext& ctx) {
  stop_wait_running_ = false;
  if (locked) {
    ctx.held_startup_lock.reset(*locked);
    // The lock is kept in `ctx`, so it outlives the loop, and the endpoint is removed before the
    // waiters hear of success. A caller that acts on the reply therefore does not race with the
    // removal.
    remove_own_endpoint(*ctx.discovery);
    reply_waiters(StopOutcome());
    return Ending{false, {}};
  }
  // Without the lock the stop is called off: the gate's shutdown mark is cleared, the waiters get
  // the error, and the service goes on.
  ctx.state->gate->clear_shutdown();
  reply_waiters(std::unexpected(ServiceError::invalid_request(locked.error().display())));
  return std::nullopt;
}

std::optional<AcceptLoop::Ending> AcceptLoop::on_check(std::uint64_t generation, std::expected<bool, IoError> answer,
                                                       ServiceContext& ctx) {
  if (!pending_check_ || pending_check_->generation != generation) return std::nullopt;
  const bool late = pending_check_->warned;
  pending_check_.reset();
  check_timer_.cancel();
  // An answer after the deadline only frees the slot for the next check. Its content is dropped,
  // as it may describe a state long past.
  if (late) return std::nullopt;
  if (!answer) {
    QLOG_WARN(kTarget, "Cannot check service discovery", {{"error", answer.error().display()}});
    return std::nullopt;
  }
  if (*answer) {
    if (orphan_warned_) {
      QLOG_INFO(kTarget, "Service namespace leads to this service again");
      orphan_warned_ = false;
    }
    return std::nullopt;
  }
  if (!orphan_warned_) {
    QLOG_WARN(kTarget, "Service namespace no longer leads to this service");
    orphan_warned_ = true;
  }
  // A running stop decides the ending itself and still owes its waiters a reply, so an orphaned
  // service does not exit ahead of it. The same holds if the gate refuses; a later check then
  // tries again.
  if (stop_wait_running_) return std::nullopt;
  if (!ctx.state->gate->begin_shutdown()) return std::nullopt;
  QLOG_INFO(kTarget, "Exiting orphaned shared service");
  return Ending{false, {}};
}

std::optional<AcceptLoop::Ending> AcceptLoop::on_idle(ServiceContext& ctx) {
  if (!ctx.idle_timeout || stop_wait_running_) return std::nullopt;
  if (ctx.state->gate->sessions() != 0) return std::nullopt;
  const auto idle = std::max(Clock::now() - last_activity_, Clock::duration::zero());
  if (idle < *ctx.idle_timeout) return std::nullopt;
  // Tried without waiting: if someone else holds the startup lock, the service stays and the next
  // idle tick tries again. On exit the lock stays held while the endpoint is removed; if the gate
  // refuses, it is given back.
  if (!platform::io::lock_exclusive(ctx.startup_lock.get(), false)) return std::nullopt;
  if (!ctx.state->gate->begin_shutdown()) {
    if (const auto unlocked = platform::io::unlock(ctx.startup_lock.get()); !unlocked) {
      return Ending{true, std::unexpected(IoError::from_errno(unlocked.error()))};
    }
    return std::nullopt;
  }
  QLOG_INFO(kTarget, "Exiting shared service after idle timeout",
            {{"idle", fmt::format("{}s", ctx.idle_timeout->count())}});
  remove_own_endpoint(*ctx.discovery);
  return Ending{false, {}};
}

std::optional<AcceptLoop::Ending> AcceptLoop::handle(Event& event, ServiceContext& ctx) {
  return std::visit(
      [&](auto& e) -> std::optional<Ending> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Accepted>) {
          spawn_connection(std::move(e.fd), ctx);
        } else if constexpr (std::is_same_v<T, AcceptFatal>) {
          return Ending{false, std::unexpected(std::move(e.error))};
        } else if constexpr (std::is_same_v<T, TaskDone>) {
          tasks_.erase(e.id);
        } else if constexpr (std::is_same_v<T, Activity>) {
          last_activity_ = Clock::now();
        } else if constexpr (std::is_same_v<T, Stop>) {
          return on_stop(std::move(e.reply), ctx);
        } else if constexpr (std::is_same_v<T, StopWaitDone>) {
          return on_stop_wait(std::move(e.locked), ctx);
        } else if constexpr (std::is_same_v<T, DiscoveryTick>) {
          // One check at a time: while a hanging check is pending, ticks are skipped, so blocked
          // jobs do not pile up on the executor.
          if (!pending_check_ && !stop_wait_running_) start_check(ctx);
        } else if constexpr (std::is_same_v<T, CheckDone>) {
          return on_check(e.generation, std::move(e.answer), ctx);
        } else if constexpr (std::is_same_v<T, CheckDeadline>) {
          if (pending_check_ && pending_check_->generation == e.generation && !pending_check_->warned) {
            pending_check_->warned = true;
            QLOG_WARN(kTarget, "Service discovery check is not answering");
          }
        } else if constexpr (std::is_same_v<T, IdleTick>) {
          return on_idle(ctx);
        }
        return std::nullopt;
      },
      event);
}

asio::awaitable<std::expected<void, IoError>> AcceptLoop::run(UniqueFd listener, ServiceContext& ctx) {
  // The actor's own coroutine runs on the strand, like every source that feeds it.
  co_return co_await asio::co_spawn(strand_, run_on_strand(std::move(listener), ctx), asio::use_awaitable);
}

asio::awaitable<std::expected<void, IoError>> AcceptLoop::run_on_strand(UniqueFd listener, ServiceContext& ctx) {
  auto self = shared_from_this();
  asio::error_code ec;
  acceptor_.emplace(strand_);
  acceptor_->assign(asio::local::stream_protocol(), listener.release(), ec);
  if (ec) co_return std::unexpected(IoError::from_errno(ec.value()));
  // Set before the sources start, since the idle ticker fires immediately and would otherwise
  // measure from an unset time.
  last_activity_ = Clock::now();
  asio::co_spawn(strand_, accept_source(), asio::detached);
  asio::co_spawn(strand_, ticker(idle_timer_, timings_.idle_tick, true, [] { return Event(IdleTick{}); }), asio::detached);
  asio::co_spawn(strand_, ticker(discovery_timer_, timings_.discovery_tick, false, [] { return Event(DiscoveryTick{}); }),
                 asio::detached);

  std::optional<Ending> ending;
  while (!ending) {
    auto events = co_await next_events(std::nullopt);
    for (auto& e : events) {
      if (ending) {
        // Events behind the exit decision: only finished tasks still matter.
        if (auto* done = std::get_if<TaskDone>(&e)) tasks_.erase(done->id);
        continue;
      }
      ending = handle(e, ctx);
    }
  }

  {
    std::lock_guard<std::mutex> lock(mu_);
    taking_stops_ = false;
  }
  // Set before the closes and cancels below, so that the coroutines they wake see it and return
  // instead of reporting an error or another tick.
  stopping_ = true;
  acceptor_->close(ec);
  idle_timer_.cancel();
  discovery_timer_.cancel();
  check_timer_.cancel();
  if (!ending->immediate) {
    // Fixed once, so a stream of finishing tasks cannot stretch the grace period. Events other
    // than `TaskDone` are discarded here.
    const auto until = Clock::now() + timings_.exit_grace;
    while (!tasks_.empty()) {
      auto events = co_await next_events(until);
      if (events.empty()) break;
      for (auto& e : events)
        if (auto* done = std::get_if<TaskDone>(&e)) tasks_.erase(done->id);
    }
  }
  // Reaches the connections that outlasted the grace period, or all remaining ones when the ending
  // was immediate.
  for (auto& [id, control] : tasks_) control->abort();
  stop_waiters_.clear();
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.clear();
  }
  co_return std::move(ending->result);
}

}  // namespace quarn_mcp
