/*
 * Serves one watch session: it registers callbacks with the index's picker, answers "ready" or an
 * error, then streams events until the client leaves or the stream ends. Watcher callbacks put
 * batches into the shared SubscriptionState, and the forwarder coroutine takes them out and writes
 * frames. The serving loop touches no events; it handles index moves, health checks and the end of
 * its helpers, which report through LoopEvents. Each registration delivers under a generation
 * number, and a move advances the number before registering again, so late batches of the old
 * index are dropped. Blocking work on the picker runs on a separate executor.
 */
#include "quarn/mcp/watch/watch_session.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/path/path.h"
#include "platform/fs/file_type.h"
#include "platform/io/io.h"
#include "platform/net/stream_socket.h"
#include "quarn/core/picker/shared_picker.h"
#include "quarn/core/picker/writer/background_status.h"
#include "quarn/mcp/program/blocking_task.h"
#include "quarn/mcp/watch/subscription_state.h"
#include "quarn/service/async_frames.h"
#include "quarn/service/program_reply.h"

namespace quarn_mcp::watch {

using quarn_search::IoError;
using quarn_service::ServiceError;
using quarn_service::WatchRequest;
using Clock = std::chrono::steady_clock;
using Descriptor = asio::posix::stream_descriptor;
using common::async::CancellationToken;

namespace {

// Completions yield the error code as a value instead of throwing, so the callers below test it
// themselves.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kHealthPeriod = std::chrono::seconds(1);
// Once this has passed the registration is tried anyway, and its own status check gives the client
// the error.
constexpr auto kWatcherStartWait = std::chrono::seconds(30);
// At 20 ms a full 30 s wait comes to at most about 1500 looks at the status.
constexpr auto kPoll = std::chrono::milliseconds(20);

// One registration on one index: what its release undoes.
struct Registration {
  // Shared ownership: the picker outlives the session's interest in it until the release has run.
  std::shared_ptr<quarn_search::SharedPickerInner> picker;
  std::uint64_t id = 0;
  // Both listeners stay empty unless the request asked for them; dropping one ends its
  // subscription.
  std::optional<quarn_search::ListenerSubscription> repository;
  std::optional<quarn_search::ListenerSubscription> refs;
};

// Releases a registration on the blocking pool; nobody waits for it.
void release(std::shared_ptr<Registration> r, const asio::any_io_executor& blocking) {
  if (!r) return;
  asio::post(blocking, [r = std::move(r)]() mutable {
    const quarn_search::SharedFilePicker picker(r->picker);
    (void)picker.unwatch(r->id);
    // Listeners go before the sync below, which would otherwise still count this one and keep
    // following its reference files.
    r->repository.reset();
    if (r->refs) {
      r->refs.reset();
      // The watcher may stop following reference files nobody listens for any more.
      picker.sync_ref_watches();
    }
    // Drops the registration here, on the pool, and not at whatever moment the posted handler is
    // destroyed.
    r.reset();
  });
}

// Only a bad glob is blamed on the request, as for the pattern "a[". A directory outside the base
// path is raised as the same error and so also becomes an invalid request; the rest are index
// errors.
ServiceError mapped(const quarn_search::Error& e, const std::filesystem::path& root) {
  if (e.is<quarn_search::Error::InvalidGlobPattern>()) return ServiceError::invalid_request(e.display());
  return ServiceError::index(root.string(), e.display());
}

std::expected<std::shared_ptr<Registration>, ServiceError> subscribe_within_blocking(
    const std::string& dir, std::uint64_t generation, const SessionIndex& index, const WatchRequest& request,
    const std::shared_ptr<SubscriptionState>& state) {
  using quarn_search::Error;
  const quarn_search::SharedFilePicker picker(index.picker);
  std::string base;
  std::uint8_t status = 0;
  bool watching = false;
  {
    // The read guard lives only for this block. What is needed is copied out, so the registry is
    // called below without the picker's lock held.
    auto guard = index.picker->picker.read();
    if (!guard) return std::unexpected(mapped(Error(Error::FilePickerMissing{}), index.root));
    base = guard->base_path();
    status = guard->signals().watcher_status->load(std::memory_order_acquire);
    watching = guard->options().watch;
  }
  if (!watching) return std::unexpected(mapped(Error(Error::WatcherDisabled{}), index.root));
  // Only 2 and 3 allow a registration. A status of 1 or above 5 is waited for in subscribe_watch
  // and ends here if the wait ran out; 0, 4 and 5 are refused without waiting.
  if (status != 2 && status != 3) return std::unexpected(mapped(Error(Error::WatcherNotReady{}), index.root));
  const auto rel = common::path::relative_to(dir, base);
  if (!rel) {
    return std::unexpected(mapped(
        Error(Error::InvalidGlobPattern{dir, "the watched directory must be inside the indexed base path"}), index.root));
  }
  auto reg = std::make_shared<Registration>();
  // The callback owns what it uses: a copy of the directory, its generation and a share of the
  // state. It can therefore still run on the watcher's thread after the session has ended or moved
  // on.
  auto id = index.picker->watch_registry->subscribe_within(
      base, *rel, request.pattern, request.ignore,
      [dir, state, generation](std::uint64_t, const std::vector<quarn_search::watch::WatchEvent>& events) {
        state->deliver_batch(generation, dir, events);
      });
  // Returns before the listeners are added, so a refused pattern leaves nothing to undo.
  if (!id) return std::unexpected(mapped(id.error(), index.root));
  reg->picker = index.picker;
  reg->id = *id;
  if (request.repository) {
    reg->repository = index.picker->path_listeners->subscribe([dir, state, generation](const std::filesystem::path& p) {
      state->deliver_listener(generation, dir, EventKind::Repository, p.native());
    });
  }
  if (request.refs) {
    reg->refs = index.picker->scoped_listeners->subscribe(dir, [dir, state, generation](const std::filesystem::path& p) {
      state->deliver_listener(generation, dir, EventKind::Refs, p.native());
    });
    // Must follow the subscription, since the watcher follows reference files according to who
    // listens. The release does the same in reverse.
    picker.sync_ref_watches();
  }
  return reg;
}

// A cancelled index or one without watching is not worth waiting for; the registration then
// refuses it at once.
bool watcher_starting(const SessionIndex& index) {
  const std::uint8_t status = index.signals.watcher_status->load(std::memory_order_acquire);
  return index.watch && (status == 1 || status > 5) && !index.signals.is_cancelled();
}

// Waits for the watcher, then registers on the blocking pool. The parameters are taken by value
// because the coroutine is suspended while they are needed.
asio::awaitable<std::expected<std::shared_ptr<Registration>, ServiceError>> subscribe_watch(
    std::string dir, std::uint64_t generation, SessionIndex index, WatchRequest request,
    std::shared_ptr<SubscriptionState> state, asio::any_io_executor blocking) {
  // A watcher that is still starting (its index's first scan runs) is waited for, within bounds.
  const auto until = Clock::now() + kWatcherStartWait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (watcher_starting(index) && Clock::now() < until) {
    timer.expires_after(kPoll);
    co_await timer.async_wait(kTuple);
  }
  // Copied now, because the job takes the index away and the error below still needs its root.
  const std::string root = index.root.string();
  // A named job: a prvalue lambda argument inside a co_await expression is not reliably destroyed once.
  std::move_only_function<std::expected<std::shared_ptr<Registration>, ServiceError>()> job =
      [dir = std::move(dir), generation, index = std::move(index), request = std::move(request),
       state = std::move(state)] { return subscribe_within_blocking(dir, generation, index, request, state); };
  // Never cancelled, so the job runs to its end and a registration it made comes back to an owner
  // who can release it.
  const CancellationToken never;
  auto outcome = co_await program::run_blocking(blocking, std::move(job), never);
  // Three layers: no outcome means the task was cancelled, an error inside it means the job could
  // not finish, and the innermost value is the registration's own result, passed on unchanged.
  if (!outcome || !*outcome) {
    co_return std::unexpected(ServiceError::index(root, outcome ? outcome->error() : "task was cancelled"));
  }
  co_return std::move(**outcome);
}

// Takes the encoder's result as it is: a message that could not be encoded becomes the returned
// error and nothing is sent.
asio::awaitable<std::expected<void, IoError>> write_all(Descriptor& socket, const std::expected<std::string, IoError>& bytes) {
  if (!bytes) co_return std::unexpected(bytes.error());
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*bytes), kTuple);
  if (ec) co_return std::unexpected(IoError::from_errno(ec.value()));
  co_return std::expected<void, IoError>();
}

// The "ready" reply, or the "error" reply with `error`.
asio::awaitable<std::expected<void, IoError>> write_reply(Descriptor& socket, const ServiceError* error) {
  quarn_service::Reply r;
  r.kind = error ? quarn_service::Reply::Kind::Error : quarn_service::Reply::Kind::Ready;
  if (error) r.error = *error;
  // Kept in a local so the bytes outlive the suspended write, which only refers to them.
  const auto line = quarn_service::encode_message(r);
  co_return co_await write_all(socket, line);
}

// Sends what the state holds until it ends.
asio::awaitable<std::expected<void, IoError>> forward_steps(SubscriptionState& state, Descriptor& socket) {
  const CancellationToken never;
  for (;;) {
    // Read before the take. A batch that arrives between the take and the wait then moves the
    // version past this one and the wait returns at once; the other way round the forwarder could
    // sleep on a filled queue.
    const std::uint64_t since = state.wake_version();
    Take step = state.take();
    std::vector<quarn_service::WatchMessage> frames;
    if (std::holds_alternative<Rescan>(step)) {
      Event rescan;
      rescan.kind = EventKind::Rescan;
      // A "Rescan" has no frame type of its own; it travels as an ordinary event frame with one
      // event and an empty path.
      frames.push_back(quarn_service::WatchMessage{std::vector<Event>{std::move(rescan)}});
    } else if (auto* events = std::get_if<Events>(&step)) {
      // 300 pending events leave here as three frames of 128, 128 and 44.
      for (auto& frame : frames_of(std::move(events->events))) frames.push_back(quarn_service::WatchMessage{std::move(frame)});
    } else if (auto* final = std::get_if<Final>(&step)) {
      frames.push_back(quarn_service::WatchMessage{std::move(final->error)});
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto written = co_await quarn_service::write_watch_event_frame(socket, frames[i]);
      if (!written) co_return written;
    }
    // The final error is written above before this returns, so the client reads it ahead of the
    // end of the stream.
    if (std::holds_alternative<Final>(step) || std::holds_alternative<End>(step)) {
      co_return std::expected<void, IoError>();
    }
    if (std::holds_alternative<Wait>(step)) co_await state.wake().async_changed(since, never);
  }
}

// The forwarder: owns the sending direction and shuts it down however it ends.
asio::awaitable<std::expected<void, IoError>> forward_watch_events(std::shared_ptr<SubscriptionState> state,
                                                                   Descriptor socket) {
  // The shutdown that follows acts on the socket itself. Closing this duplicate would not end the
  // stream for the client, because the session still holds another descriptor.
  auto result = co_await forward_steps(*state, socket);
  (void)platform::net::shut_down(socket.native_handle(), platform::net::Direction::send);
  co_return result;
}

// What the serving loop waits for, set by its helpers from any thread.
struct LoopEvents {
  // Guards the two flags and the forwarder's result; the wake cell is used outside it.
  std::mutex mu;
  bool client_gone = false;
  bool index_moved = false;
  // Empty while the forwarder runs, then holds how it ended.
  std::optional<std::expected<void, IoError>> forwarder;
  common::async::WatchCell<std::uint64_t> wake{0};

  // Changes the fields under the lock and wakes after releasing it, so a woken loop finds the
  // change in place and does not run into a held lock.
  template <class F>
  void set(F&& change) {
    {
      std::lock_guard<std::mutex> lock(mu);
      change(*this);
    }
    // The value carries nothing; the loop compares only the version that comes with it.
    wake.set(0);
  }
};

// Reads and throws away whatever the client sends; marks the client gone at its end of input.
asio::awaitable<void> discard_until_closed(Descriptor socket, std::shared_ptr<LoopEvents> events) {
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
    // The end of input arrives as an error code too, so a client that left and a broken socket end
    // the loop alike.
    if (ec) break;
  }
  events->set([](LoopEvents& e) { e.client_gone = true; });
}

// Turns index changes into a flag. Several moves during one registration set the same flag, so the
// loop registers once more, on the newest index. The token ends the wait when the session is over.
asio::awaitable<void> follow_index_changes(common::async::WatchCell<std::uint64_t> changes, std::uint64_t seen,
                                           CancellationToken stop, std::shared_ptr<LoopEvents> events) {
  for (;;) {
    auto next = co_await changes.async_changed(seen, stop);
    if (!next) co_return;
    seen = next->second;
    events->set([](LoopEvents& e) { e.index_moved = true; });
  }
}

// The health check: the failure that ends the subscription, if any.
std::optional<ServiceError> check_health(const SessionRecord& record, const std::string& dir) {
  // Without a current index, or with one that does not watch, only the directory is checked. When
  // both checks would fail, the watcher's failure is the one reported.
  if (auto index = record.current_index(); index && index->watch) {
    const quarn_search::BackgroundStatus status{index->signals.watcher_status, index->signals.cancelled, true};
    const auto state = status.watcher();
    if (state == quarn_search::WatcherState::Failed || state == quarn_search::WatcherState::Stopped) {
      return ServiceError::index(index->root.string(), "the filesystem watcher stopped");
    }
  }
  if (!platform::fs::is_directory(platform::fs::system(), dir.c_str())) {
    return ServiceError::scope(dir, "the directory was removed");
  }
  return std::nullopt;
}

// Each helper owns a descriptor of its own on the same socket, so it can close it when it ends
// without pulling it from under the session.
Descriptor duplicate(const asio::any_io_executor& ex, int fd) {
  return Descriptor(ex, platform::io::duplicate(fd, 3).value_or(-1));
}

}  // namespace

asio::awaitable<std::expected<void, IoError>> serve_watch_subscription(std::shared_ptr<SessionRecord> record,
                                                                       WatchRequest request, SessionStream stream,
                                                                       asio::any_io_executor blocking) {
  auto ex = co_await asio::this_coro::executor;
  Descriptor& socket = stream.socket;
  const std::string dir = record->scope().native();
  auto state = std::make_shared<SubscriptionState>();
  auto changes = record->index_changes();
  // Taken before the current index is read: a move in between is then seen as a change by the
  // follower, at worst causing one needless registration, and is not missed.
  const std::uint64_t seen = changes.get().second;

  // 1-4. Register, then answer.
  auto index = record->current_index();
  if (!index) {
    const auto unavailable = ServiceError::registry_unavailable();
    co_return co_await write_reply(socket, &unavailable);
  }
  // Matches the generation a fresh state accepts.
  const std::uint64_t first = 0;
  // Batches may arrive from here on. They wait in the state, since the forwarder starts only after
  // the reply, so "ready" comes before any frame.
  auto registration = co_await subscribe_watch(dir, first, std::move(*index), request, state, blocking);
  if (!registration) co_return co_await write_reply(socket, &registration.error());
  // No forwarder exists yet, so a failed reply has to give the registration back right here.
  if (auto w = co_await write_reply(socket, nullptr); !w) {
    release(std::move(*registration), blocking);
    co_return w;
  }
  std::shared_ptr<Registration> current = std::move(*registration);

  // 5. The forwarder, the reader of stray bytes and the follower of index moves.
  auto events = std::make_shared<LoopEvents>();
  const int fd = socket.native_handle();
  asio::co_spawn(ex, forward_watch_events(state, duplicate(ex, fd)),
                 [events](std::exception_ptr failed, std::expected<void, IoError> result) {
                   // An exception is turned into an error result, so the loop ends on it like on
                   // any other failure of the forwarder.
                   if (failed) result = std::unexpected(IoError::custom("the event forwarder failed", EIO));
                   events->set([&](LoopEvents& e) { e.forwarder = std::move(result); });
                 });
  asio::co_spawn(ex, discard_until_closed(duplicate(ex, fd), events), asio::detached);
  CancellationToken stop;
  asio::co_spawn(ex, follow_index_changes(changes, seen, stop, events), asio::detached);

  // 6. Wait for the client's end, the forwarder's end, a health tick or an index move.
  std::expected<void, IoError> result;
  // Once set, moves and health checks stop. The loop then waits only for the forwarder to send the
  // final error or for the client to leave.
  bool failed = false;
  // Due at once, so a directory already gone is noticed on the first pass and not a second later.
  auto next_tick = Clock::now();
  asio::steady_timer timer(ex);
  for (;;) {
    // Read before the flags for the same reason as in the forwarder: a change after this point
    // makes the wait below return immediately.
    const std::uint64_t since = events->wake.get().second;
    bool moved = false;
    {
      std::lock_guard<std::mutex> lock(events->mu);
      // Looked at before the forwarder, so a write that failed because the client left still
      // counts as a normal end.
      if (events->client_gone) break;
      if (events->forwarder) {
        result = std::move(*events->forwarder);
        break;
      }
      moved = std::exchange(events->index_moved, false);
    }
    if (!failed && moved) {
      auto next = record->current_index();
      // Comes before the new registration: from here on batches of the old one are dropped,
      // although it is still in place.
      const std::uint64_t generation = state->advance_generation();
      if (next) {
        auto again = co_await subscribe_watch(dir, generation, std::move(*next), request, state, blocking);
        if (again) {
          // The old registration is given up only once the new one stands. If that fails, it stays
          // until the common release at the end.
          release(std::move(current), blocking);
          current = std::move(*again);
        } else {
          failed = true;
          state->fail(std::move(again.error()));
        }
      }
      continue;
    }
    if (!failed && Clock::now() >= next_tick) {
      if (auto problem = check_health(*record, dir)) {
        failed = true;
        state->fail(std::move(*problem));
      }
      next_tick = Clock::now() + kHealthPeriod;
      continue;
    }
    // A fresh token per wait, because a cancelled one would end the next wait at once. The timer's
    // handler holds its own copy, so a late tick touches only the wait it was made for.
    CancellationToken tick;
    if (!failed) {
      timer.expires_at(next_tick);
      timer.async_wait([tick](const asio::error_code& ec) mutable {
        if (!ec) tick.cancel();
      });
    }
    co_await events->wake.async_changed(since, tick);
    // The wait may have ended for another reason; the handler then gets an error code and leaves
    // its token alone.
    timer.cancel();
  }

  // 7. Release, close, and make sure the forwarder and the reader end.
  release(std::move(current), blocking);
  // Wakes a forwarder that waits for events. The helpers may finish after this coroutine has
  // returned, which is why they share the state and the loop events instead of referring to its
  // locals.
  state->close();
  // Ends the follower of index moves. The shutdown after it reaches the duplicates as well, so a
  // pending read or a stalled write also returns.
  stop.cancel();
  (void)platform::net::shut_down(fd, platform::net::Direction::both);
  co_return result;
}

}  // namespace quarn_mcp::watch
