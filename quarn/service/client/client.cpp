/*
 * Makes one attempt at reaching a running service and sorts what came of it. try_endpoint reads
 * the endpoint file and compares its build with the caller's before connect_and_hello opens the
 * socket, checks the peer, sends the hello and reads one reply. Failures travel up as values: a
 * HelloFailure with io set becomes Failed, and one without it becomes NotReady. The two lock
 * functions stand apart from this path and find out by a lock attempt whether a file is in use.
 */
#include "quarn/service/client/client.h"

#include <errno.h>

#include "platform/fs/fs.h"
#include "platform/net/stream_socket.h"
#include "platform/net/unix_socket.h"
#include "quarn/service/socket_place.h"

namespace quarn_service {

using quarn_search::IoError;

ServiceConnection::~ServiceConnection() {
  if (socket_) (void)platform::net::shut_down(socket_.get(), platform::net::Direction::send);
}

std::expected<Endpoint, IoError> read_endpoint(const Namespace& ns, std::string_view name) {
  auto file = ns.open_file(name, false);
  if (!file) return std::unexpected(std::move(file.error()));
  std::string text;
  char buf[4096];
  for (;;) {
    // A negative result is a negated errno and zero marks the end of the file; a short read just
    // adds its bytes and goes round again.
    const long n = ns.files().read(file->get(), buf, sizeof buf);
    if (n < 0) return std::unexpected(IoError::from_errno(static_cast<int>(-n)));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto endpoint = decode_endpoint(text);
  if (!endpoint) return std::unexpected(IoError::custom(std::move(endpoint.error().text), EINVAL));
  return std::move(*endpoint);
}

namespace {

HelloFailure reason(std::string text) {
  HelloFailure f;
  f.reason = std::move(text);
  return f;
}

std::expected<UniqueFd, HelloFailure> connect_socket(const std::string& path) {
  // The length check decides; the search for a NUL only picks the wording.
  if (!socket_path_fits(path)) {
    return std::unexpected(reason(path.find('\0') != std::string::npos ? "paths must not contain interior null bytes"
                                                                       : "path must be shorter than SUN_LEN"));
  }
  auto fd = platform::net::connect_unix(path);
  if (!fd) return std::unexpected(reason(IoError::from_errno(fd.error()).display()));
  return UniqueFd(*fd);
}

void set_receive_timeout(int fd, std::chrono::milliseconds wait) {
  (void)platform::net::set_receive_timeout(fd, wait);
}

}  // namespace

std::expected<HelloExchange, HelloFailure> connect_and_hello(const Endpoint& endpoint, const Request& request,
                                                             std::chrono::milliseconds reply_wait) {
  auto socket = connect_socket(endpoint.name);
  if (!socket) return std::unexpected(std::move(socket.error()));
  // The peer is checked before the hello is written because the hello carries the endpoint's
  // token.
  if (auto peer = verify_peer(socket->get()); !peer) {
    HelloFailure f;
    f.io = true;
    f.error = std::move(peer.error());
    return std::unexpected(std::move(f));
  }
  // From here the connection owns the socket, so each early return below closes it.
  ServiceConnection connection(std::move(*socket));
  Hello hello;
  hello.token = endpoint.token;
  hello.protocol = PROTOCOL;
  hello.request = request;
  if (auto written = write_message(connection.fd(), hello); !written) {
    return std::unexpected(reason(written.error().display()));
  }
  const bool bounded = request.kind != Request::Kind::Watch;
  if (bounded) set_receive_timeout(connection.fd(), reply_wait);
  auto reply = read_message<Reply>(connection.reader(), kReplyLineLimit);
  // The connection lives on after this exchange, so the limit is lifted again before the reply is
  // looked at, whether or not the read worked.
  if (bounded) set_receive_timeout(connection.fd(), std::chrono::milliseconds(0));
  if (!reply) {
    const auto& e = reply.error();
    // A receive that runs into the limit reports EAGAIN or EWOULDBLOCK. A watch sets no limit, so
    // its errors keep their own text.
    if (bounded && e.kind == MessageError::Kind::Io && (e.io.code == EAGAIN || e.io.code == EWOULDBLOCK)) {
      return std::unexpected(reason("deadline has elapsed"));
    }
    return std::unexpected(reason(e.display()));
  }
  return HelloExchange{std::move(connection), std::move(*reply)};
}

Attempt try_endpoint(const Namespace& ns, const ServiceFiles& files, std::string_view fingerprint,
                     const Request& request, std::chrono::milliseconds reply_wait) {
  Attempt a;
  // Both helpers fill the captured Attempt and move it out, so their result has to be returned at
  // once. The move is explicit because an Attempt holds a ServiceConnection, which cannot be
  // copied.
  auto not_ready = [&](std::string text) {
    a.kind = Attempt::Kind::NotReady;
    a.reason = std::move(text);
    return std::move(a);
  };
  auto failed = [&](ClientError e) {
    a.kind = Attempt::Kind::Failed;
    a.error = std::move(e);
    return std::move(a);
  };
  auto endpoint = read_endpoint(ns, files.endpoint_file());
  if (!endpoint) return not_ready(endpoint.error().display());
  if (endpoint->build != fingerprint) return not_ready("endpoint belongs to another build");
  auto exchange = connect_and_hello(*endpoint, request, reply_wait);
  if (!exchange) {
    if (exchange.error().io) return failed(ClientError::from_io(std::move(exchange.error().error)));
    return not_ready(std::move(exchange.error().reason));
  }
  Reply& reply = exchange->reply;
  switch (reply.kind) {
    case Reply::Kind::Ready:
      a.kind = Attempt::Kind::Connected;
      a.connection.emplace(std::move(exchange->connection));
      a.warnings = std::move(reply.warnings);
      return a;
    case Reply::Kind::Error:
      switch (reply.error.kind) {
        case ServiceError::Kind::Unauthorized:
        case ServiceError::Kind::ShuttingDown:
        case ServiceError::Kind::RegistryUnavailable: return not_ready(reply.error.display());
        default: return failed(ClientError::from_service(std::move(reply.error)));
      }
    case Reply::Kind::Stopped:
    case Reply::Kind::Status: break;
  }
  return failed(ClientError::unexpected_reply());
}

std::expected<bool, IoError> owner_is_free(const Namespace& ns, std::string_view build_id) {
  const std::string name = "owner-" + std::string(build_id) + ".lock";
  auto file = ns.open_file(name, true);
  if (!file) return std::unexpected(std::move(file.error()));
  const int r = ns.files().try_lock(file->get());
  // The locked file is local to this call, so true describes this moment and reserves nothing for
  // the caller.
  if (r == 0) return true;
  if (r == -EWOULDBLOCK) return false;
  return std::unexpected(ns.error("lock", name, IoError::from_errno(-r)));
}

LockProbe try_lock_file(const Namespace& ns, std::string_view name) {
  LockProbe probe;
  auto file = ns.open_file(name, false);
  if (!file) {
    // A missing file counts as free with nothing held. Any other open error counts as busy, and so
    // does a failed lock below, whatever its cause.
    probe.free = file.error().code == ENOENT;
    return probe;
  }
  if (ns.files().try_lock(file->get()) == 0) {
    probe.free = true;
    probe.held = std::move(*file);
  }
  return probe;
}

}  // namespace quarn_service
