// Control lines: the one JSON line each side writes when a service connection opens (the client's Hello,
// the service's Reply), and the records they carry.
//
// Framing: one compact JSON text, then a line feed. `read_line_limited` takes bytes up to and including
// the first line feed, at most limit + 1 bytes (so a line of exactly `limit` bytes plus its line feed is
// read); more gives TooLarge, end of stream before a line feed gives Closed, later bytes stay buffered for
// the protocol that follows. Limits: 65,536 bytes for a hello (read by the service), 67,108,864 for a
// reply (read by the client).
// Decoding is strict: one JSON value, then only space, tab, line feed or carriage return (a NUL byte
// anywhere is refused); members in any order, unknown members skipped, a member given twice refused,
// required members required, a tag ("request", "reply", "kind") found anywhere in its object; unsigned
// 32-bit members take only integers 0..4,294,967,295. A `ServiceError` kind this build does not know reads
// as Unknown; no other enum has a catch-all. A decoding failure is a DecodeError whose text ends with the
// place ("missing field `options` at line 1 column 42"); read_message reports it as Malformed.
// Writing: members in declaration order, tags first, absent optionals as null; paths that are not UTF-8
// fail with "path contains invalid UTF-8 characters" and nothing is written; other text is written
// lossily. A line is written with one whole-buffer write.
// Thread-safety: values and pure functions; a reader per connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/service/decode_error.h"
#include "quarn/service/service_error.h"
#include "quarn/service/stream_io.h"

namespace quarn_service {

inline constexpr std::uint32_t PROTOCOL = 7;
inline constexpr std::size_t kHelloLineLimit = 65'536;
inline constexpr std::size_t kReplyLineLimit = 67'108'864;

struct MessageError {
  enum class Kind : std::uint8_t { Closed, TooLarge, Malformed, Io };
  Kind kind = Kind::Closed;
  std::uint64_t limit = 0;  // TooLarge
  std::string reason{};     // Malformed: the JSON reader's text
  IoError io{};             // Io
  std::string display() const;
};

struct IndexOptions {
  bool warmup = true;
  bool content_indexing = true;
  bool watch = true;
  bool follow_symlinks = false;
  std::optional<std::uint64_t> max_cached_files{};
  std::optional<std::string> frecency_db{};
  bool enable_home_scan = false;
  bool enable_root_scan = false;
  std::vector<std::string> extra_ignore{};
  bool disable_git = false;
  bool disable_ignore_files = false;
  bool operator==(const IndexOptions&) const = default;
};

struct WatchRequest {
  std::string pattern{};
  std::vector<std::string> ignore{};
  bool repository = false;
  bool refs = false;
  bool operator==(const WatchRequest&) const = default;
};

struct Request {
  enum class Kind : std::uint8_t { Session, Program, Watch, Status, Stop };
  Kind kind = Kind::Status;
  std::string scope{};          // Session, Program, Watch
  IndexOptions options{};       // Session, Program, Watch
  WatchRequest subscription{};  // Watch
  bool operator==(const Request&) const = default;
};

struct HelloHeader {
  std::string token{};
  std::uint32_t protocol = 0;
};

struct Hello {
  std::string token{};
  std::uint32_t protocol = PROTOCOL;
  Request request{};
  bool operator==(const Hello&) const = default;
};

enum class IndexState : std::uint8_t { Scanning, Ready };
enum class IndexWatcherState : std::uint8_t { Disabled, Starting, Ready, Failed, Stopped };
enum class SessionKind : std::uint8_t { Mcp, Program, Watch };

struct IndexStatus {
  std::string id{};
  std::string root{};
  std::optional<std::string> repository{};
  IndexOptions options{};
  IndexState state = IndexState::Scanning;
  IndexWatcherState watcher = IndexWatcherState::Disabled;
  bool operator==(const IndexStatus&) const = default;
};

struct SessionStatus {
  SessionKind kind = SessionKind::Mcp;
  std::string scope{};
  std::string index{};
  std::string root{};
  bool operator==(const SessionStatus&) const = default;
};

struct ServiceStatus {
  std::uint32_t pid = 0;
  std::string build{};
  std::uint32_t protocol = PROTOCOL;
  std::uint64_t index_count = 0;
  std::vector<IndexStatus> indexes{};
  std::vector<SessionStatus> sessions{};
  bool operator==(const ServiceStatus&) const = default;
};

struct Reply {
  enum class Kind : std::uint8_t { Ready, Status, Stopped, Error };
  Kind kind = Kind::Ready;
  std::vector<std::string> warnings{};  // Ready
  ServiceStatus status{};               // Status
  ServiceError error{};                 // Error
  bool operator==(const Reply&) const = default;
};

// One entry of the --service-status / --service-stop listing.
struct ServiceListEntry {
  std::string endpoint{};
  bool current = false;
  bool stopped = false;
  std::optional<std::string> error{};
  std::optional<ServiceStatus> status{};
};

// The endpoint file a running service leaves in the service directory: its socket path, the token a
// hello must carry, its protocol, build fingerprint and process id. Written as one compact JSON object in
// this member order, without a line end; read with the strict rules above (members in any order, unknown
// ones skipped, each of the five required once, protocol and pid unsigned 32-bit).
struct Endpoint {
  std::string name{};
  std::string token{};
  std::uint32_t protocol = PROTOCOL;
  std::string build{};
  std::uint32_t pid = 0;
  bool operator==(const Endpoint&) const = default;
};

std::string encode_endpoint(const Endpoint& endpoint);
std::expected<Endpoint, DecodeError> decode_endpoint(std::string_view text);

// Framing.
std::expected<std::string, MessageError> read_line_limited(BufferedReader& reader, std::size_t limit);

// Encoding: the line including its line feed.
std::expected<std::string, IoError> encode_message(const Hello& hello);
std::expected<std::string, IoError> encode_message(const Reply& reply);
std::expected<void, IoError> write_message(int fd, const Hello& hello);
std::expected<void, IoError> write_message(int fd, const Reply& reply);

// Decoding one line (line feed included or not).
std::expected<HelloHeader, DecodeError> decode_hello_header(std::string_view line);
std::expected<Hello, DecodeError> decode_hello(std::string_view line);
std::expected<Reply, DecodeError> decode_reply(std::string_view line);

// read_line_limited, then decoding as T (Hello, HelloHeader or Reply); decoding failures are Malformed.
template <class T>
std::expected<T, MessageError> read_message(BufferedReader& reader, std::size_t limit);

// The service's side of the hello, in the order that keeps a wrong token or protocol from hiding behind
// a request this build cannot decode: line errors (TooLarge: "invalid_request" with the message text;
// Closed, Io: no reply), then the header (undecodable: "invalid_request" with the reader's text), the
// token (constant-time comparison: "unauthorized"), the protocol ("protocol" with 7 and the client's
// number), and last the whole hello ("invalid_request" with the reader's text).
struct HelloVerdict {
  std::optional<Hello> hello{};  // accepted
  std::optional<Reply> reply{};  // refused: send this, then end the connection (neither: end silently)
};
HelloVerdict check_hello(const std::expected<std::string, MessageError>& line, std::string_view service_token);

// The listing document ({"services": [...]}, two-space indentation, no final line end).
std::expected<std::string, IoError> render_service_list(const std::vector<ServiceListEntry>& entries);

}  // namespace quarn_service
