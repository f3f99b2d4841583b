/*
 * Runs the life of an endpoint: first bind, rebinds, relay changes and close. A rebind takes its
 * number in `begin_rebind`, then a detached task runs `finish_rebind`, which binds through
 * `bind_with` and hands the outcome to `place`; a oneshot channel carries the result back to the
 * caller. State, the phase counters and the settings live in Shared, which tasks hold by shared
 * pointer so that they can outlast the Endpoint. Methods copy the p2p endpoint pointer out under
 * the State lock and use it after unlocking. Cancelling the root token is what marks the endpoint
 * closed.
 */
#include "transport/core/endpoint/endpoint.h"

// GCC 12 reports the frame deallocation of some Asio coroutines as mismatched (a false positive of its
// coroutine lowering; Asio allocates and frees the frame with its own matched pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/async/oneshot.h"
#include "platform/net/ipv4.h"

namespace tovanik::transport::endpoint {

namespace {

using Outcome = std::expected<void, TransportError>;

// Runs on the run time, detached: a caller that stops waiting does not stop it.
asio::awaitable<void> rebind_task(std::shared_ptr<Shared> shared, std::uint64_t generation,
                                  common::async::OneshotSender<Outcome> result) {
  result.send(co_await shared->finish_rebind(generation));
}

// Applies a relay difference to the live endpoint without rebinding. It first waits for rebinds in
// flight, because a change made to an endpoint about to be replaced would be lost with it.
asio::awaitable<void> relay_update_task(std::shared_ptr<Shared> shared, std::vector<p2p::RelayUrl> added,
                                        std::vector<p2p::RelayUrl> removed, common::async::OneshotSender<Outcome> result) {
  if (!co_await shared->settled()) {
    result.send(std::unexpected(TransportError::closed()));
    co_return;
  }
  std::shared_ptr<p2p::Endpoint> endpoint;
  {
    // The endpoint may have been closed between the end of the wait and this lock, so that is
    // checked again.
    auto state = shared->lock_open();
    if (!state) {
      result.send(std::unexpected(state.error()));
      co_return;
    }
    endpoint = (*state)->endpoint;
  }
  if (!endpoint) {
    result.send(std::unexpected(TransportError::closed()));
    co_return;
  }
  for (auto& url : added) co_await endpoint->insert_relay(std::move(url), p2p::RelayConfig{});
  for (auto& url : removed) co_await endpoint->remove_relay(std::move(url));
  result.send(Outcome{});
}

// Waits for the task's one result; a task that ended without one counts as a closed endpoint.
asio::awaitable<Outcome> receive(common::async::OneshotReceiver<Outcome> receiver) {
  auto got = co_await receiver.async_receive(common::async::CancellationToken(), asio::use_awaitable);
  if (!got) co_return std::unexpected(TransportError::closed());
  co_return std::move(*got);
}

asio::awaitable<Outcome> rebind_shared(std::shared_ptr<Shared> shared) {
  auto generation = shared->begin_rebind();
  if (!generation) co_return std::unexpected(generation.error());
  co_return co_await shared->finish_on_runtime(*generation);
}

}  // namespace

// ---- State ----

State State::make(std::shared_ptr<p2p::Endpoint> endpoint, common::async::CancellationToken generation,
                  std::optional<p2p::SocketAddress> forward, KeySet stated, KeySet removed) {
  // The fields are given in declaration order. `hosts` starts empty, so connections cached over an
  // earlier p2p endpoint are not carried over, and the admission cell is new, so a forwarder of an
  // earlier generation keeps its own.
  State state{forward, std::move(generation), {}, std::make_shared<forward::AdmissionCell>(), std::move(endpoint)};
  state.admission->admission = forward::Admission::with_keys(std::move(stated), std::move(removed));
  return state;
}

std::optional<forward::Forwarder> State::forwarder(std::chrono::milliseconds first_stream) const {
  if (!forward || !endpoint) return std::nullopt;
  return forward::Forwarder{asio::ip::tcp::endpoint(forward->address(), forward->port()), endpoint, generation, admission,
                            first_stream};
}

// ---- Shared ----

Shared::Shared(asio::any_io_executor rt, common::async::CancellationToken root_token, Settings settings, State state)
    : runtime(std::move(rt)), root(std::move(root_token)), phase_(Phase{}), settings_(std::move(settings)),
      state_(std::move(state)) {}

Shared::Locked Shared::lock() { return Locked(std::unique_lock(state_mutex_), state_); }

std::expected<Shared::Locked, TransportError> Shared::lock_open() {
  Locked state = lock();
  // The check comes after locking. `close` cancels root before it takes this lock, so whoever
  // locks after `close` has cleared State is refused here. On success the lock travels with the
  // returned value, and the caller must release it before awaiting.
  if (root.is_cancelled()) return std::unexpected(TransportError::closed());
  return state;
}

Settings Shared::settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

void Shared::replace_settings(Settings settings) {
  std::lock_guard lock(settings_mutex_);
  settings_ = std::move(settings);
}

std::chrono::milliseconds Shared::hold_bound() const {
  std::lock_guard lock(settings_mutex_);
  return settings_.hold;
}

std::expected<std::uint64_t, TransportError> Shared::begin_rebind() {
  auto state = lock();
  if (root.is_cancelled()) return std::unexpected(TransportError::closed());
  // Cancelling the token and counting the rebind happen under one State lock, so `place` cannot
  // see one without the other. The lock also protects the separate get and set of the phase.
  // Numbers start at 1, above the initial `placed` of 0, so the first successful rebind can be
  // placed.
  state->generation.cancel();
  Phase p = phase_.get().first;
  ++p.begun;
  phase_.set(p);
  return p.begun;
}

asio::awaitable<Outcome> Shared::finish_rebind(std::uint64_t generation) {
  // A copy is taken so that no lock is held across the bind. It is read when the task runs, so
  // settings replaced after `begin_rebind` but before this point are used.
  const Settings copy = settings();
  if (hooks.before_bind) co_await hooks.before_bind(generation);
  auto outcome = co_await Endpoint::bind_with(runtime, copy, &hooks);
  co_return place(generation, std::move(outcome));
}

asio::awaitable<Outcome> Shared::finish_on_runtime(std::uint64_t generation) {
  auto [sender, receiver] = common::async::make_oneshot<Outcome>();
  asio::co_spawn(runtime, rebind_task(shared_from_this(), generation, std::move(sender)), asio::detached);
  co_return co_await receive(std::move(receiver));
}

// Decides what becomes of a finished bind. Suppose rebinds 1 and 2 overlap and 2 finishes first: 0
// < 2, so it is placed, giving `placed` 2 and `settled` 1 of 2 begun. When 1 finishes, 2 < 1 is
// false, so its endpoint is dropped and `settled` becomes 2. The token made for 2 is still live,
// so no second forwarder is started.
Outcome Shared::place(std::uint64_t generation, std::expected<std::shared_ptr<p2p::Endpoint>, TransportError> outcome) {
  // Whatever goes away is released after the lock.
  std::shared_ptr<p2p::Endpoint> unplaced;
  std::optional<State> replaced;
  std::optional<forward::Forwarder> start;
  Outcome result;
  if (!outcome) result = std::unexpected(outcome.error());
  {
    auto state = lock();
    if (root.is_cancelled()) {
      // The new endpoint is moved to the outer variable so that it is destroyed after the State
      // lock is released. The phase is not counted here; waiters in `settled` end through the
      // cancelled root instead.
      if (outcome) unplaced = std::move(*outcome);
      return std::unexpected(TransportError::closed());
    }
    Phase p = phase_.get().first;
    if (outcome && p.placed < generation) {
      KeySet stated;
      KeySet removed;
      {
        // The key sets are copied from the cell while State is locked, so the new generation
        // admits by the same keys as the one it replaces.
        std::lock_guard admission(state->admission->mutex);
        stated = state->admission->admission.stated();
        removed = state->admission->admission.removed();
      }
      State fresh = State::make(std::move(*outcome), root.child(), state->forward, std::move(stated), std::move(removed));
      replaced.emplace(std::exchange(*state, std::move(fresh)));
      // The old token is not always cancelled already. If rebind 1 is placed while 2 is in flight,
      // 1 gets a live token after 2 began, and it has to be stopped when 2 replaces it.
      replaced->generation.cancel();
      start = state->forwarder(settings().first_stream);
      p.placed = generation;
    } else if (outcome) {
      unplaced = std::move(*outcome);
    }
    ++p.settled;
    phase_.set(p);
    // A cancelled token at this point means the last rebind left the current endpoint in place
    // without a running generation. For example, a single failed rebind gives `begun` 1 and
    // `settled` 1 while `begin_rebind` has cancelled the token; a new token and forwarder resume
    // service. The rebind's error is still returned.
    if (p.is_settled() && state->generation.is_cancelled()) {
      state->generation = root.child();
      start = state->forwarder(settings().first_stream);
    }
  }
  // Started outside the lock, since the replaceable `start_forwarder` could itself call back into
  // Shared.
  spawn_forwarder(std::move(start));
  return result;
}

asio::awaitable<bool> Shared::settled() { return settled(root); }

asio::awaitable<bool> Shared::settled(common::async::CancellationToken cancel) {
  auto [phase, version] = phase_.get();
  for (;;) {
    // Closing is tested before the phase, so a closed endpoint gives false even when no rebind is
    // in flight.
    if (root.is_cancelled() || cancel.is_cancelled()) co_return false;
    if (phase.is_settled()) co_return true;
    // The version belongs to the phase just tested, which ties the wait to changes after that
    // value. The loop is needed because a change may still leave rebinds in flight.
    auto next = co_await phase_.async_changed(version, cancel, asio::use_awaitable);
    if (!next) co_return false;
    phase = next->first;
    version = next->second;
  }
}

std::optional<common::async::CancellationToken> Shared::settled_generation() {
  auto state = lock();
  // While a rebind is in flight the current token may be cancelled or about to be replaced, so
  // none is handed out.
  if (!phase_.get().first.is_settled()) return std::nullopt;
  return state->generation;
}

void Shared::spawn_forwarder(std::optional<forward::Forwarder> start) {
  if (!start) return;
  if (start_forwarder) {
    start_forwarder(std::move(*start));
  } else {
    forward::spawn(runtime, std::move(*start));
  }
}

// ---- Endpoint ----

asio::awaitable<std::expected<std::shared_ptr<p2p::Endpoint>, TransportError>> Endpoint::bind_with(
    asio::any_io_executor runtime, const Settings& settings, Hooks* hooks) {
  if (hooks) {
    int left = hooks->failing_binds.load();
    // Takes one injected failure atomically. With 2 left, one call lowers it to 1 and fails; a
    // lost exchange reloads `left` and tries again. The loop ends with `left` above zero only if
    // this call took a failure.
    while (left > 0 && !hooks->failing_binds.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) co_return std::unexpected(TransportError::bind("injected failure"));
  }
  if (settings.port && !settings.relay_only) {
    auto builder = settings.builder(true, *settings.port);
    if (!builder) co_return std::unexpected(builder.error());
    auto bound = co_await p2p::Endpoint::bind(runtime, std::move(*builder).take());
    // An error from binding the fixed port is dropped and the system-chosen port is tried next. A
    // builder error above returns at once instead.
    if (bound) co_return std::move(*bound);
  }
  auto builder = settings.builder(false, 0);
  if (!builder) co_return std::unexpected(builder.error());
  auto bound = co_await p2p::Endpoint::bind(runtime, std::move(*builder).take());
  if (!bound) co_return std::unexpected(TransportError::bind(bound.error()));
  co_return std::move(*bound);
}

asio::awaitable<std::expected<std::shared_ptr<Endpoint>, TransportError>> Endpoint::bind(asio::any_io_executor runtime,
                                                                                        EndpointConfig config) {
  auto settings = Settings::parse(std::move(config));
  if (!settings) co_return std::unexpected(settings.error());
  auto bound = co_await bind_with(runtime, *settings);
  if (!bound) co_return std::unexpected(bound.error());
  common::async::CancellationToken root;
  // The generation token is a child of root, so cancelling root stops it too. There is no forward
  // target yet, so no forwarder is started here.
  State state = State::make(std::move(*bound), root.child(), std::nullopt, {}, {});
  auto shared = std::make_shared<Shared>(runtime, root, std::move(*settings), std::move(state));
  co_return std::make_shared<Endpoint>(std::move(shared));
}

Endpoint::~Endpoint() { shared_->root.cancel(); }

asio::awaitable<void> Endpoint::close() {
  // The local copy keeps Shared alive across the waits below, even if the Endpoint is released
  // meanwhile.
  auto shared = shared_;
  // The port must be read before State loses its endpoint. On a second close it is empty, so
  // nothing is waited for.
  const auto port_before = port();
  shared->root.cancel();
  std::shared_ptr<p2p::Endpoint> endpoint;
  {
    auto state = shared->lock();
    endpoint = state->endpoint;
  }
  if (endpoint) co_await endpoint->close();
  std::map<p2p::PublicKey, std::shared_ptr<HostSlot>> hosts;
  {
    auto state = shared->lock();
    state->endpoint.reset();
    // Swapping moves the cached slots out, so their connections are not destroyed under the State
    // lock.
    hosts.swap(state->hosts);
  }
  // This drops the local reference before the port is probed, as a remaining one could keep the
  // socket open.
  endpoint.reset();
  if (port_before) co_await wait_port_free(*port_before, std::chrono::milliseconds(250));
}

asio::awaitable<Outcome> Endpoint::rebind() { return rebind_shared(shared_); }

std::optional<std::uint16_t> Endpoint::port() const {
  std::shared_ptr<p2p::Endpoint> endpoint;
  {
    auto state = shared_->lock();
    endpoint = state->endpoint;
  }
  if (!endpoint) return std::nullopt;
  for (const auto& address : endpoint->bound_sockets()) {
    if (address.address().is_v4()) return address.port();
  }
  return std::nullopt;
}

HostAddress Endpoint::address() const {
  std::shared_ptr<p2p::Endpoint> endpoint;
  {
    auto state = shared_->lock();
    endpoint = state->endpoint;
  }
  if (endpoint) return host_address_of(endpoint->address());
  // After close there is no p2p endpoint, so the address is built from the public key alone.
  return host_address_of(shared_->settings().secret_key.public_key());
}

asio::awaitable<void> Endpoint::network_change() {
  std::shared_ptr<p2p::Endpoint> endpoint;
  {
    auto state = shared_->lock();
    endpoint = state->endpoint;
  }
  if (endpoint) co_await endpoint->network_change();
}

asio::awaitable<Outcome> Endpoint::set_relays(std::vector<std::string> texts) {
  auto shared = shared_;
  // The whole list is parsed before anything changes, so one bad text leaves the settings as they
  // were.
  auto parsed = parse_relays(std::move(texts));
  if (!parsed) co_return std::unexpected(parsed.error());
  std::vector<p2p::RelayUrl> added;
  std::vector<p2p::RelayUrl> removed;
  bool whole = false;
  {
    // State stays locked from reading the settings to replacing them, so two overlapping calls
    // cannot overwrite each other's list.
    auto state = shared->lock_open();
    if (!state) co_return std::unexpected(state.error());
    Settings copy = shared->settings();
    added = relays_missing_from(*parsed, copy.relays);
    removed = relays_missing_from(copy.relays, *parsed);
    // Going from no relays to some, or from some to none, takes a full rebind. Otherwise only the
    // difference is applied: from A, B to B, C, relay C is added and A removed.
    whole = copy.relays.empty() || parsed->empty();
    copy.relays = std::move(*parsed);
    shared->replace_settings(std::move(copy));
  }
  // The same URLs in another order or spelling need no network change, but the new texts are
  // already stored for `relay_states`.
  if (added.empty() && removed.empty()) co_return Outcome{};
  if (whole) co_return co_await rebind_shared(shared);
  auto [sender, receiver] = common::async::make_oneshot<Outcome>();
  asio::co_spawn(shared->runtime, relay_update_task(shared, std::move(added), std::move(removed), std::move(sender)),
                 asio::detached);
  co_return co_await receive(std::move(receiver));
}

std::vector<RelayState> Endpoint::relay_states() const {
  std::shared_ptr<p2p::Endpoint> endpoint;
  {
    auto state = shared_->lock();
    endpoint = state->endpoint;
  }
  const auto statuses = endpoint ? endpoint->relay_statuses() : std::vector<p2p::RelayStatus>{};
  const Settings settings = shared_->settings();
  std::vector<RelayState> out;
  for (const auto& [text, url] : settings.relays) {
    // A configured relay without a matching status is reported as not connected and without a
    // refusal. The result follows the order of the settings, not of the statuses.
    RelayState state{text, false, std::nullopt};
    for (const auto& status : statuses) {
      if (status.url != url) continue;
      state.connected = status.state == p2p::RelayStatus::State::Connected;
      if (status.state == p2p::RelayStatus::State::Disconnected) state.refusal = status.denied_reason;
      break;
    }
    out.push_back(std::move(state));
  }
  return out;
}

std::vector<p2p::RelayUrl> relays_missing_from(const RelayList& first, const RelayList& second) {
  std::vector<p2p::RelayUrl> out;
  for (const auto& [text, url] : first) {
    bool found = false;
    for (const auto& [other_text, other] : second) found = found || other == url;
    if (!found) out.push_back(url);
  }
  return out;
}

asio::awaitable<void> wait_port_free(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Waiting makes sense only while the port is taken; any other failure would not go away.
    const auto free = platform::net::udp_ipv4_port_free(port);
    if (!free || *free) co_return;
    const auto now = std::chrono::steady_clock::now();
    // The deadline is tested after the probe, so the port is tried at least once even with a limit
    // of zero.
    if (now >= deadline) co_return;
    // The last pause is cut to the time left: with 2 ms remaining it waits 2 ms, not 5.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(5), deadline - now));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace tovanik::transport::endpoint
