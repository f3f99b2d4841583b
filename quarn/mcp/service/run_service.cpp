/*
 * Brings one service process from its settings to a running accept loop and back down again, in a
 * single coroutine whose order carries the guarantees. Ownership is claimed before the socket's
 * name is touched, and the endpoint is published only once the socket listens, so a client that
 * can read the endpoint can also connect. ServiceState carries what sessions need, while
 * DiscoveryContext remembers what this process published, for the cleanup after the loop.
 */
#include "platform/io/io.h"
#include "quarn/mcp/service/run_service.h"

#include <errno.h>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/random/uuid.h"
#include "platform/process/this_process.h"
#include "common/utf8/utf8.h"
#include "quarn/core/bigram/content_indexer.h"
#include "quarn/core/live/background_watcher.h"
#include "quarn/mcp/program/session_servers.h"
#include "quarn/service/service_files.h"
#include "quarn/service/state_dir.h"

namespace quarn_mcp {

using quarn_search::IoError;
using quarn_service::Namespace;
using quarn_service::ServiceFiles;
using quarn_service::SocketPlace;
using platform::io::UniqueFd;

std::expected<std::filesystem::path, IoError> current_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  // Linux appends this suffix to the link's target once the file is unlinked, for example when an
  // upgrade renames a new executable over it. The path would then name nothing, or a different
  // build.
  if (exe.native().ends_with(" (deleted)")) {
    return std::unexpected(IoError::custom(fmt::format("the executable {} was replaced since it started", exe.string()), ENOENT));
  }
  return exe;
}

asio::awaitable<std::expected<void, IoError>> run_service(ServiceSettings settings, asio::any_io_executor blocking) {
  // Refers into settings, which lives in the coroutine's frame, so it stays valid across the
  // co_await below as long as settings is not moved from.
  const std::string& fingerprint = settings.fingerprint;
  if (settings.service_build && *settings.service_build != fingerprint) {
    auto exe = current_executable();
    if (!exe) co_return std::unexpected(std::move(exe.error()));
    co_return std::unexpected(IoError::custom(
        fmt::format("{} is service build {}, but the client needs build {}; use the service executable of the "
                    "client's release",
                    exe->string(), fingerprint, *settings.service_build),
        EINVAL));
  }
  // Indexes this service creates follow their directories and build a content index after each scan
  // when their options ask for it.
  quarn_search::live::install_background_watcher();
  quarn_search::bigram::install_content_indexer();
  const auto dir = settings.service_dir ? *settings.service_dir : quarn_service::default_directory();
  auto opened = Namespace::open(dir);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto ns = std::make_shared<const Namespace>(std::move(*opened));
  const auto files = ServiceFiles::for_build(fingerprint);
  if (!files) co_return std::unexpected(IoError::custom("the build fingerprint has no build id", EINVAL));

  // Only opened here, not locked: the descriptor goes to the accept loop through ctx, and a stop
  // waits for the lock there.
  auto startup = ns->open_file(files->startup_lock_file(), true);
  if (!startup) co_return std::unexpected(std::move(startup.error()));
  auto owner = ns->open_file(files->owner_lock_file(), true);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  if (const auto locked = platform::io::lock_exclusive(owner->get(), false); !locked) {
    // EWOULDBLOCK means that another process holds the lock, and gets its own text; other errors
    // name the lock file. The lock lasts as long as the descriptor in owner, so an early return
    // gives it up.
    if (locked.error() == EWOULDBLOCK) {
      co_return std::unexpected(IoError::custom("Another service of this build owns the namespace", EWOULDBLOCK));
    }
    co_return std::unexpected(ns->error("lock", files->owner_lock_file(), IoError::from_errno(locked.error())));
  }

  auto placed = SocketPlace::open(*ns, *files);
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  auto place = std::make_shared<SocketPlace>(std::move(*placed));
  const std::string socket_name = common::utf8::to_lossy(place->path(*ns).native());
  if (socket_name.find('\0') != std::string::npos) {
    co_return std::unexpected(IoError::custom("filesystem paths cannot contain interior nuls", EINVAL));
  }
  const Namespace& socket_dir = place->runtime() ? *place->runtime() : *ns;
  // The owner lock is held, so whatever lies at the socket's name is stale; removed relative to the
  // opened directory, never through a path.
  (void)socket_dir.remove_file(place->name());
  // Hundreds of clients may connect at once (a build fanning out tools): the backlog is the kernel's
  // largest, so connects queue rather than fail with EAGAIN while the accept loop catches up.
  auto listener = place->listen(*ns, SOMAXCONN);
  if (!listener) {
    co_return std::unexpected(IoError::custom(
        fmt::format("Cannot listen on {}: {}; socket paths have a platform length limit", socket_name,
                    listener.error().display()),
        listener.error().code));
  }
  // Remembers which file this process bound, so the cleanup can tell its own socket from one later
  // put at the same name. The outer level is a failed lookup, the inner one a missing file.
  auto identity = socket_dir.file_id(place->name());
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  if (!*identity) {
    co_return std::unexpected(socket_dir.error("find", place->name(), IoError::from_errno(ENOENT)));
  }

  // A new token for each run, 32 hex digits, so a hello with the token of an earlier run is
  // refused as unauthorized.
  auto uuid = common::random::uuid_v4();
  if (!uuid) co_return std::unexpected(IoError::from_errno(uuid.error()));
  const std::string token = common::random::to_simple_hex(*uuid);
  quarn_service::Endpoint endpoint;
  endpoint.name = socket_name;
  endpoint.token = token;
  endpoint.build = fingerprint;
  endpoint.pid = static_cast<std::uint32_t>(platform::process::current_id());

  auto io = co_await asio::this_coro::executor;
  auto gate = SessionGate::create();
  auto loop = AcceptLoop::create(io, blocking, settings.timings);
  auto state = std::make_shared<ServiceState>();
  state->token = token;
  state->build = fingerprint;
  state->registry = settings.registry;
  state->gate = gate;
  state->bodies = settings.bodies;
  state->servers = settings.servers ? settings.servers : program::make_session_servers(blocking);
  state->io = io;
  state->hello_wait = settings.hello_wait;
  state->blocking = blocking;
  // The callbacks hold the loop weakly, so neither the state nor the gate keeps it alive. Once it
  // is gone, send_stop returns false and activity is ignored.
  std::weak_ptr<AcceptLoop> weak = loop;
  state->send_stop = [weak](StopRequest r) {
    auto l = weak.lock();
    return l && l->offer_stop(std::move(r));
  };
  gate->set_activity([weak] {
    if (auto l = weak.lock()) l->offer_activity();
  });
  auto discovery = std::make_shared<DiscoveryContext>();
  discovery->endpoint_file = files->endpoint_file();
  discovery->endpoint_record = quarn_service::encode_endpoint(endpoint);
  discovery->token = token;
  discovery->ns = ns;
  discovery->place = place;
  discovery->socket_id = **identity;

  ServiceContext ctx;
  if (settings.idle_timeout_secs != 0) ctx.idle_timeout = std::chrono::seconds(settings.idle_timeout_secs);
  ctx.state = state;
  ctx.discovery = discovery;
  ctx.startup_lock = std::move(*startup);

  std::expected<void, IoError> result;
  // Clients may connect from this write on; they wait in the backlog until the loop accepts. A
  // failed write is stored rather than returned, so that the cleanup below still removes the
  // socket.
  if (auto written = ns->write_atomic(discovery->endpoint_file, discovery->endpoint_record); !written) {
    result = std::unexpected(std::move(written.error()));
  } else {
    result = co_await loop->run(std::move(*listener), ctx);
  }

  remove_own_endpoint(*discovery);
  remove_own_socket(*discovery);
  listener->reset();
  // Passes that are still held keep the gate alive, so a session ending late must find no callback
  // to run.
  gate->set_activity({});
  // Released only after the own files are gone, and before the startup lock: a starter that waited
  // for the startup lock would otherwise find the owner lock taken and fail with "Another service
  // of this build owns the namespace".
  owner->reset();
  ctx.state.reset();
  ctx.discovery.reset();
  ctx.startup_lock.reset();
  ctx.held_startup_lock.reset();
  co_return result;
}

}  // namespace quarn_mcp
