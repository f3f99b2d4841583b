/*
 * Runs one client-side invocation: it opens the service directory, then either queries or stops
 * the services recorded there, or connects to a service and relays bytes until the session ends.
 * For a session, the flags become index options and launch settings before a connection is tried,
 * so a bad path fails without starting a service. Failures travel as typed errors and become plain
 * text only in the outermost function.
 */
#include "quarn/mcp/front_end.h"

#include <errno.h>

#include <cstdio>
#include <filesystem>

#include "common/utf8/utf8.h"
#include "platform/process/this_process.h"
#include "quarn/core/log/logger.h"
#include "quarn/mcp/relay.h"
#include "quarn/mcp/service/run_service.h"
#include "quarn/service/client/connect.h"
#include "quarn/service/state_dir.h"

namespace quarn_mcp {

namespace fs = std::filesystem;
using quarn_search::IoError;
using quarn_service::ClientError;
using quarn_service::Namespace;
using quarn_service::Reply;
using ServiceRequest = quarn_service::Request;
using quarn_service::ServiceError;

namespace {

// Resolves symlinks in the parent but keeps the last component as spelled, because the database
// may not exist yet and `fs::canonical` fails on a missing path. If /tmp/link points to /data,
// "/tmp/link/f.db" becomes "/data/f.db".
std::expected<std::string, IoError> normalize_frecency_db(const std::string& value) {
  if (value.empty()) return std::unexpected(IoError::custom("cannot make an empty path absolute", EINVAL));
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(value), ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  const fs::path name = p.filename();
  if (p.has_parent_path() && !name.empty() && name != "." && name != "..") {
    const fs::path parent = fs::canonical(p.parent_path(), ec);
    // When the parent cannot be resolved, the absolute path stands and the error is dropped.
    if (!ec) p = parent / name;
  }
  return common::utf8::to_lossy(p.native());
}

}  // namespace

std::expected<quarn_service::IndexOptions, IoError> index_options_from(const Args& args) {
  quarn_service::IndexOptions o;
  o.warmup = !args.no_warmup;
  // The positive flag wins over both negative ones: --content-indexing with --no-warmup gives
  // warmup false and content indexing true, while --no-warmup alone turns both off.
  o.content_indexing = args.content_indexing || (!args.no_content_indexing && !args.no_warmup);
  o.watch = !args.no_watch;
  o.follow_symlinks = args.follow_symlinks;
  o.max_cached_files = args.max_cached_files;
  if (args.frecency_db_path) {
    auto db = normalize_frecency_db(*args.frecency_db_path);
    if (!db) return std::unexpected(std::move(db.error()));
    o.frecency_db = std::move(*db);
  }
  o.enable_home_scan = args.enable_home_scan;
  o.enable_root_scan = args.enable_root_scan;
  return o;
}

// Sends the same request to each recorded endpoint and collects one entry per service. `out` is
// assigned only once the whole list is rendered, so an earlier error leaves it untouched.
std::expected<void, ClientError> run_service_command(const Namespace& ns, std::string_view fingerprint, bool stop,
                                                     std::string& out) {
  constexpr std::string_view kPrefix = "endpoint-", kSuffix = ".json";
  auto names = ns.list(kPrefix, kSuffix);
  if (!names) return std::unexpected(ClientError::from_namespace(std::move(names.error())));
  const auto own = quarn_service::ServiceFiles::for_build(fingerprint);
  ServiceRequest request;
  request.kind = stop ? ServiceRequest::Kind::Stop : ServiceRequest::Kind::Status;
  std::vector<quarn_service::ServiceListEntry> entries;
  std::uint64_t refused = 0;
  for (const auto& name : *names) {
    // Keeps the unsigned subtraction below from wrapping. The affixes take 9 and 5 characters, so
    // "endpoint-ab12.json" (18) yields the 4 characters "ab12".
    if (name.size() < kPrefix.size() + kSuffix.size()) continue;
    const std::string id = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    quarn_service::ServiceListEntry entry;
    entry.endpoint = name;
    entry.current = own && own->id() == id;
    // Set only when no reply was obtained. A service that answers with an error leaves it empty,
    // which keeps its endpoint file out of the removal step.
    std::optional<std::string> reason;
    if (auto endpoint = quarn_service::read_endpoint(ns, name)) {
      auto exchange = quarn_service::connect_and_hello(*endpoint, request);
      if (exchange) {
        Reply& reply = exchange->reply;
        switch (reply.kind) {
          case Reply::Kind::Status: entry.status = std::move(reply.status); break;
          case Reply::Kind::Stopped: entry.stopped = true; break;
          case Reply::Kind::Error:
            entry.error = reply.error.display();
            // Only busy services count as refusals; other error replies are listed but do not fail
            // the stop command.
            if (reply.error.kind == ServiceError::Kind::Busy) ++refused;
            break;
          // Readiness answers a session request, so it is an error as a reply to status or stop.
          case Reply::Kind::Ready: entry.error = ClientError::unexpected_reply().display(); break;
        }
      } else if (exchange.error().io) {
        // An error flagged as I/O ends the whole command, while other exchange errors only mark
        // this entry and the loop goes on.
        return std::unexpected(ClientError::from_io(std::move(exchange.error().error)));
      } else {
        reason = std::move(exchange.error().reason);
      }
    } else {
      reason = endpoint.error().display();
    }
    if (reason) {
      entry.error = "unreachable: " + *reason;
      // Failing to connect does not prove that the service is gone, so the file is removed only
      // when its owner lock is free. Otherwise the entry stays listed as unreachable.
      auto free = quarn_service::owner_is_free(ns, id);
      if (!free) return std::unexpected(ClientError::from_namespace(std::move(free.error())));
      if (*free) {
        if (auto removed = ns.remove_file(name); !removed) {
          return std::unexpected(ClientError::from_namespace(std::move(removed.error())));
        }
        entry.error = "removed stale endpoint: " + *reason;
      }
    }
    entries.push_back(std::move(entry));
  }
  auto text = quarn_service::render_service_list(entries);
  if (!text) return std::unexpected(ClientError::from_io(std::move(text.error())));
  out = *text + "\n";
  // Checked after `out` is filled, so the caller can still show which services refused.
  if (stop && refused != 0) return std::unexpected(ClientError::stop_refused(refused));
  return {};
}

std::expected<void, std::string> run_front_end(const Args& args, std::string_view fingerprint) {
  const auto dir = args.service_dir ? *args.service_dir : quarn_service::default_directory();
  auto ns = Namespace::open(dir);
  if (!ns) return std::unexpected(ns.error().display());
  if (args.service_status || args.service_stop) {
    std::string out;
    auto done = run_service_command(*ns, fingerprint, args.service_stop, out);
    // Printed before the result is examined, because a refused stop returns an error together with
    // a complete listing.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    if (!done) return std::unexpected(done.error().display());
    return {};
  }

  // Read before the connection work, which may take time. If the client died during that work and
  // the parent were read afterwards, the replacement parent would be recorded and its loss would
  // go unnoticed.
  const platform::process::Pid parent = platform::process::parent_id();
  std::error_code ec;
  // `fs::canonical` needs an existing path, so a missing base path fails here. Relative and
  // symlinked spellings of one directory give the same scope.
  const fs::path scope = fs::canonical(fs::path(args.base_path ? *args.base_path : "."), ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()).display());
  auto options = index_options_from(args);
  if (!options) return std::unexpected(options.error().display());
  auto executable = current_executable();
  if (!executable) return std::unexpected(executable.error().display());
  quarn_service::LaunchSettings launch;
  launch.executable = *executable;
  launch.log_file = args.log_file;
  launch.log_level = args.log_level;
  launch.idle_timeout_secs = args.idle_timeout_secs;
  launch.full_parallel_indexing = args.full_parallel_indexing;

  ServiceRequest request;
  request.kind = ServiceRequest::Kind::Session;
  request.scope = scope.string();
  request.options = std::move(*options);
  auto session = quarn_service::connect_service(*ns, fingerprint, request, launch);
  if (!session) return std::unexpected(session.error().display());
  // Warnings go to standard error, since standard output belongs to the relay from here on.
  for (const auto& w : session->warnings) std::fprintf(stderr, "%s\n", w.c_str());
  std::fflush(stderr);

  RelaySettings relay_settings;
  relay_settings.recorded_parent = parent;
  relay_settings.parent_id = [] { return platform::process::parent_id(); };
  relay_settings.idle_timeout_secs = args.idle_timeout_secs;
  relay_settings.interrupt_fd = platform::process::interrupt_descriptor().value_or(-1);
  if (relay_settings.interrupt_fd < 0) return {};
  auto ended = relay(session->connection, relay_settings);
  if (!ended) return std::unexpected(ended.error().display());
  return {};
}

}  // namespace quarn_mcp
