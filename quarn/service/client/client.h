// The finding half of the service client: reading a build's endpoint file, connecting to the socket it
// names, checking that the peer is this user, saying hello and sorting the reply.
//
// Contract
// - `read_endpoint` opens the file as a private regular file of the user ("Cannot open {dir}/{name}: ..."
//   otherwise) and decodes it strictly; a decoding failure is an IoError with the JSON reader's text.
// - `connect_and_hello` connects (socket paths over 104 bytes or holding NUL fail at once), checks the peer
//   (`verify_peer`: its failure is the `io` kind of failure), writes the hello with the endpoint's token
//   and protocol 7, and reads one reply line of at most 67,108,864 bytes. For every request but `watch` the
//   reply must arrive within `reply_wait` (30 s), else the failure text is "deadline has elapsed". On any
//   failure the socket is closed. The connection keeps the reader that read the reply: bytes the service
//   sent behind the reply line are in its buffer.
// - `try_endpoint` never fails: every outcome is an `Attempt` (Connected, NotReady with a reason, Failed
//   with a ClientError), sorted as the front end needs it: unauthorized, shutting_down and
//   registry_unavailable replies, unreachable services and unreadable endpoint files are NotReady; other
//   error replies are Failed(Service); stopped or status replies are Failed(UnexpectedReply).
// - `owner_is_free`: true when no process holds the build's owner lock ("owner-{id}.lock", created when
//   missing). `try_lock_file`: free (with the locked file held, when it exists) or busy; never creates.
// Everything here blocks the calling thread; none of it keeps state between calls.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/service/client/client_error.h"
#include "quarn/service/control.h"
#include "quarn/service/namespace.h"
#include "quarn/service/service_files.h"
#include "quarn/service/stream_io.h"
#include "platform/io/unique_fd.h"

namespace quarn_service {

using platform::io::UniqueFd;

inline constexpr std::chrono::seconds kReplyWait{30};

// One connected, peer-checked socket to the service. Dropping it shuts the sending direction down, then
// closes the socket.
class ServiceConnection {
 public:
  explicit ServiceConnection(UniqueFd socket) : socket_(std::move(socket)), reader_(socket_.get()) {}
  ServiceConnection(ServiceConnection&&) noexcept = default;
  ServiceConnection& operator=(ServiceConnection&&) noexcept = default;
  ~ServiceConnection();

  int fd() const { return socket_.get(); }
  BufferedReader& reader() { return reader_; }

 private:
  UniqueFd socket_;
  BufferedReader reader_;
};

struct HelloFailure {
  bool io = false;           // the peer check refused the peer (`error`); otherwise `reason` says why
  std::string reason{};
  quarn_search::IoError error{};
};

struct HelloExchange {
  ServiceConnection connection;
  Reply reply;
};

struct Attempt {
  enum class Kind : std::uint8_t { Connected, NotReady, Failed };
  Kind kind = Kind::NotReady;
  std::optional<ServiceConnection> connection{};  // Connected
  std::vector<std::string> warnings{};            // Connected
  std::string reason{};                           // NotReady
  std::optional<ClientError> error{};             // Failed
};

std::expected<Endpoint, quarn_search::IoError> read_endpoint(const Namespace& ns, std::string_view name);

std::expected<HelloExchange, HelloFailure> connect_and_hello(const Endpoint& endpoint, const Request& request,
                                                             std::chrono::milliseconds reply_wait = kReplyWait);

Attempt try_endpoint(const Namespace& ns, const ServiceFiles& files, std::string_view fingerprint,
                     const Request& request, std::chrono::milliseconds reply_wait = kReplyWait);

// `build_id`: the id that names the build's files ("owner-{id}.lock").
std::expected<bool, quarn_search::IoError> owner_is_free(const Namespace& ns, std::string_view build_id);

struct LockProbe {
  bool free = false;
  UniqueFd held{};  // the locked file, when one was found and locked
};
LockProbe try_lock_file(const Namespace& ns, std::string_view name);

}  // namespace quarn_service
