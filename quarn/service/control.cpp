/*
 * Turns the control records (hello, reply, service list, endpoint) into JSON text and back, and
 * checks a client's hello. On the way out, an encoder drives a JsonOut through nested begin, key,
 * value and end calls, and a path that is not UTF-8 turns the whole result into an error. On the
 * way in, a line is cut from the buffered reader, parsed into a tree, and decoded by read_
 * functions that share one Decoding, which holds the first failure. The write and read functions
 * mirror each other by hand, so a member added to one side has to be added to the other. The name
 * tables serve both directions and tie the enumerator order to the wire names.
 */
#include "quarn/service/control.h"

#include <fmt/format.h>

#include "common/jsonl/escape.h"
#include "common/jsonl/json_messages.h"
#include "common/jsonl/json_tree.h"
#include "common/utf8/utf8.h"

namespace quarn_service {
namespace {

using common::jsonl::JsonNode;
using K = JsonNode::Kind;

// ---------------------------------------------------------------- writing

// Writes one JSON text into `out`. A path that is not UTF-8 cannot be written: it marks the text as failed
// (`invalid_path`), and what was written must be thrown away.
class JsonOut {
 public:
  explicit JsonOut(bool pretty) : pretty_(pretty) {}

  bool invalid_path = false;

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // A key takes the comma and indentation for the whole pair, then sets after_key_ so that the
  // value that follows adds neither. Each key must therefore be followed by exactly one value or
  // container.
  void key(std::string_view k) {
    element();
    common::jsonl::append_json_string(out, k);
    out += pretty_ ? ": " : ":";
    after_key_ = true;
  }
  void text(std::string_view s) {
    element();
    // Invalid UTF-8 is replaced rather than refused here, so text that must survive a round trip
    // byte for byte has to go through path instead.
    common::jsonl::append_json_string(out, common::utf8::is_valid(s) ? std::string(s) : common::utf8::to_lossy(s));
  }
  void path(std::string_view s) {
    if (!common::utf8::is_valid(s)) {
      invalid_path = true;
      // A null still takes the value's place, which clears after_key_ and keeps the nesting calls
      // of the caller consistent. The caller can run on to its end, and render looks at
      // invalid_path once.
      return null();
    }
    element();
    common::jsonl::append_json_string(out, s);
  }
  void number(std::uint64_t v) {
    element();
    out += fmt::format("{}", v);
  }
  void boolean(bool v) {
    element();
    out += v ? "true" : "false";
  }
  void null() {
    element();
    out += "null";
  }

  std::string out;

 private:
  // Separator and indentation before a value or a key (a value right after its key needs neither).
  void element() {
    // For {"a":1,"b":2}: key a finds the flag in first_ true and writes no comma, its value
    // returns here, key b finds the flag false and writes the comma, and its value returns here
    // again.
    if (after_key_) {
      after_key_ = false;
      return;
    }
    // The outermost value has no container around it, so it gets no separator and no line break.
    if (first_.empty()) return;
    if (!first_.back()) out += ',';
    first_.back() = false;
    newline(first_.size());
  }
  void open(char c) {
    // The container counts as an element of its parent, so this must run before its own flag is
    // pushed; afterwards the comma would be decided by the wrong level.
    element();
    out += c;
    first_.push_back(true);
  }
  void close(char c) {
    // Needs a matching open, since back and pop_back on an empty stack are undefined. An empty
    // container closes on the same line, as [] or {}, even in pretty mode; otherwise the bracket
    // is indented at the parent's depth, which is the stack size after the pop.
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) newline(first_.size());
    out += c;
  }
  void newline(std::size_t depth) {
    if (!pretty_) return;
    out += '\n';
    out.append(2 * depth, ' ');
  }

  bool pretty_;
  // True between a key and its value.
  bool after_key_ = false;
  // One flag per open container, innermost last, true until that container gets its first element.
  // Its size is the current nesting depth.
  std::vector<bool> first_;
};

void write_texts(JsonOut& j, const std::vector<std::string>& texts) {
  j.begin_array();
  for (const auto& t : texts) j.text(t);
  j.end_array();
}

void write_options(JsonOut& j, const IndexOptions& o) {
  j.begin_object();
  // The comma operator evaluates left to right, so the key is always written before its value. The
  // same form is used in the writers below.
  j.key("warmup"), j.boolean(o.warmup);
  j.key("content_indexing"), j.boolean(o.content_indexing);
  j.key("watch"), j.boolean(o.watch);
  j.key("follow_symlinks"), j.boolean(o.follow_symlinks);
  j.key("max_cached_files");
  // An absent optional is written as null, not left out; read_options treats null and a missing
  // member alike.
  o.max_cached_files ? j.number(*o.max_cached_files) : j.null();
  j.key("frecency_db");
  o.frecency_db ? j.text(*o.frecency_db) : j.null();
  j.key("enable_home_scan"), j.boolean(o.enable_home_scan);
  j.key("enable_root_scan"), j.boolean(o.enable_root_scan);
  j.key("extra_ignore"), write_texts(j, o.extra_ignore);
  j.key("disable_git"), j.boolean(o.disable_git);
  j.key("disable_ignore_files"), j.boolean(o.disable_ignore_files);
  j.end_object();
}

// These five tables are indexed by the enum value when writing, and the position found by
// read_name is cast back to the enum when reading. Their order must match the enumerators in the
// header: Request::Kind::Watch is 2 and kRequestNames[2] is "watch". A new enumerator without a
// name here would index past the end.
constexpr std::string_view kRequestNames[] = {"session", "program", "watch", "status", "stop"};
constexpr std::string_view kReplyNames[] = {"ready", "status", "stopped", "error"};
constexpr std::string_view kIndexStates[] = {"scanning", "ready"};
constexpr std::string_view kWatcherStates[] = {"disabled", "starting", "ready", "failed", "stopped"};
constexpr std::string_view kSessionKinds[] = {"mcp", "program", "watch"};

void write_request(JsonOut& j, const Request& r) {
  j.begin_object();
  j.key("request"), j.text(kRequestNames[static_cast<int>(r.kind)]);
  // Status and Stop carry nothing but the tag, as in {"request":"status"}, and read_request
  // returns early for the same two kinds.
  if (r.kind == Request::Kind::Session || r.kind == Request::Kind::Program || r.kind == Request::Kind::Watch) {
    j.key("scope"), j.path(r.scope);
    j.key("options"), write_options(j, r.options);
  }
  if (r.kind == Request::Kind::Watch) {
    j.key("subscription");
    j.begin_object();
    j.key("pattern"), j.text(r.subscription.pattern);
    j.key("ignore"), write_texts(j, r.subscription.ignore);
    j.key("repository"), j.boolean(r.subscription.repository);
    j.key("refs"), j.boolean(r.subscription.refs);
    j.end_object();
  }
  j.end_object();
}

void write_service_error(JsonOut& j, const ServiceError& e) {
  using EK = ServiceError::Kind;
  j.begin_object();
  j.key("kind"), j.text(ServiceError::kind_name(e.kind));
  // The members written for each kind must match the switch in read_service_error. Kinds that
  // reach the default have no members besides the tag.
  switch (e.kind) {
    case EK::Protocol: j.key("service"), j.number(e.service), j.key("client"), j.number(e.client); break;
    case EK::InvalidRequest: j.key("reason"), j.text(e.reason); break;
    case EK::Busy: j.key("sessions"), j.number(e.sessions); break;
    case EK::Scope: j.key("path"), j.path(e.path), j.key("reason"), j.text(e.reason); break;
    case EK::ScopeRefused: j.key("path"), j.path(e.path); break;
    // The path field travels under the name "root" for this kind, and the reader puts it back into
    // path.
    case EK::Index: j.key("root"), j.path(e.path), j.key("reason"), j.text(e.reason); break;
    default: break;
  }
  j.end_object();
}

// The status members, inside an object the caller opened.
void write_status_members(JsonOut& j, const ServiceStatus& s) {
  // Writes no braces because the members sit directly beside others: next to the "reply" tag in a
  // status reply, and next to "endpoint" in a service listing. None of these names may clash with
  // the names used there.
  j.key("pid"), j.number(s.pid);
  j.key("build"), j.text(s.build);
  j.key("protocol"), j.number(s.protocol);
  // Written from its own field, not computed from the length of the array that follows.
  j.key("index_count"), j.number(s.index_count);
  j.key("indexes");
  j.begin_array();
  for (const auto& i : s.indexes) {
    j.begin_object();
    j.key("id"), j.text(i.id);
    j.key("root"), j.path(i.root);
    j.key("repository");
    i.repository ? j.path(*i.repository) : j.null();
    j.key("options"), write_options(j, i.options);
    j.key("state"), j.text(kIndexStates[static_cast<int>(i.state)]);
    j.key("watcher"), j.text(kWatcherStates[static_cast<int>(i.watcher)]);
    j.end_object();
  }
  j.end_array();
  j.key("sessions");
  j.begin_array();
  for (const auto& x : s.sessions) {
    j.begin_object();
    j.key("kind"), j.text(kSessionKinds[static_cast<int>(x.kind)]);
    j.key("scope"), j.path(x.scope);
    j.key("index"), j.text(x.index);
    j.key("root"), j.path(x.root);
    j.end_object();
  }
  j.end_array();
}

// Runs the whole fill before looking for a bad path, so writers need no error handling of their
// own. On failure the partial text dies with the local JsonOut.
template <class Fill>
std::expected<std::string, IoError> render(bool pretty, Fill&& fill) {
  JsonOut j(pretty);
  fill(j);
  if (j.invalid_path) return std::unexpected(IoError::custom("path contains invalid UTF-8 characters", EINVAL));
  // The move is needed because a member of a local object is not moved implicitly on return;
  // without it the whole text would be copied.
  return std::move(j.out);
}

// ---------------------------------------------------------------- reading

using DK = DecodeError::Kind;

// The decoding of one parsed JSON text into a record. It keeps the first failure and lets the decoder run
// on to its end: a read that fails gives an empty value and a missing member reads as null, so no step
// needs a check of its own (the tree is parsed already, so running on is bounded by the line).
class Decoding {
 public:
  bool ok() const { return !error_; }
  // Call this only when ok() is false, since it dereferences the stored error.
  DecodeError take_error() { return std::move(*error_); }
  void fail(DK kind, std::string text) {
    // The first failure wins. Later ones are often mere consequences, such as the type error from
    // reading kAbsent after "missing field" was recorded.
    if (!error_) error_ = DecodeError{kind, std::move(text)};
  }
  void fail_type(const JsonNode& n, std::string_view expected) {
    // The check avoids building a description that fail would throw away.
    if (ok()) fail(DK::Type, fmt::format("invalid type: {}, expected {}", common::jsonl::describe_json(n), expected));
  }

 private:
  std::optional<DecodeError> error_;
};

// What a missing required member reads as once its absence is recorded.
const JsonNode kAbsent{};

// The members of one object, checked for names given twice.
class Members {
 public:
  // Checks the whole object on construction, before any member is read, so a duplicate is reported
  // ahead of a missing or mistyped member of the same object. Names the decoder does not know are
  // compared too.
  Members(Decoding& d, const JsonNode& n, std::string_view expecting) : d_(d), node_(n) {
    if (n.kind != K::Object) d.fail_type(n, expecting);
    const auto& m = n.members;
    for (std::size_t a = 0; a < m.size(); ++a) {
      // Compares each pair once: four members take six comparisons. The cost grows with the square
      // of the member count.
      for (std::size_t b = a + 1; b < m.size(); ++b) {
        if (m[a].first == m[b].first) d.fail(DK::Field, fmt::format("duplicate field `{}`", m[a].first));
      }
    }
  }
  // Records no failure for an absent name, which makes it the lookup for optional members; need is
  // the one for required members.
  const JsonNode* find(std::string_view name) const {
    for (const auto& [k, v] : node_.members) {
      if (k == name) return &v;
    }
    return nullptr;
  }
  const JsonNode& need(std::string_view name) const {
    if (const JsonNode* v = find(name)) return *v;
    d_.fail(DK::Field, fmt::format("missing field `{}`", name));
    // A shared static node, so the returned reference stays valid and callers can read from it
    // without a check.
    return kAbsent;
  }

 private:
  // Both are references: the Decoding and the parsed tree must outlive this object.
  Decoding& d_;
  const JsonNode& node_;
};

std::string read_text(Decoding& d, const JsonNode& n) {
  if (n.kind == K::String) return n.string;
  d.fail_type(n, "a string");
  return {};
}

bool read_bool(Decoding& d, const JsonNode& n) {
  if (n.kind != K::Boolean) d.fail_type(n, "a boolean");
  // After a failure this value has no meaning, and decode_line discards the record that holds it.
  return n.boolean;
}

// Keeps two errors apart: an integer that does not fit is an "invalid value", and any other kind
// of node is an "invalid type". With the u32 limit, 4294967295 is accepted, 4294967296 is an
// invalid value, and a string is an invalid type.
std::uint64_t read_unsigned(Decoding& d, const JsonNode& n, std::string_view expected, std::uint64_t max) {
  if (n.kind == K::Unsigned && n.unsigned_ <= max) return n.unsigned_;
  if (n.kind == K::Unsigned || n.kind == K::Integer) {
    d.fail(DK::Value, fmt::format("invalid value: {}, expected {}", common::jsonl::describe_json(n), expected));
  } else {
    d.fail_type(n, expected);
  }
  return 0;
}

std::uint32_t read_u32(Decoding& d, const JsonNode& n) {
  // The cast loses nothing, because read_unsigned returns at most the given maximum, or 0 after a
  // failure.
  return static_cast<std::uint32_t>(read_unsigned(d, n, "u32", 0xffffffffu));
}
std::uint64_t read_u64(Decoding& d, const JsonNode& n) { return read_unsigned(d, n, "u64", UINT64_MAX); }

std::vector<std::string> read_texts(Decoding& d, const JsonNode& n) {
  std::vector<std::string> out;
  if (n.kind != K::Array) {
    d.fail_type(n, "a sequence");
    return out;
  }
  out.reserve(n.items.size());
  // An item that is not a string adds an empty string and records the failure, so the loop needs
  // no early exit.
  for (const auto& item : n.items) out.push_back(read_text(d, item));
  return out;
}

// The position of the name in `names`; 0 after a failure.
template <std::size_t N>
std::size_t read_name(Decoding& d, const JsonNode& n, const std::string_view (&names)[N]) {
  if (n.kind != K::String) {
    d.fail_type(n, "variant identifier");
    return 0;
  }
  // Names are compared exactly, including case.
  for (std::size_t k = 0; k < N; ++k) {
    if (names[k] == n.string) return k;
  }
  std::string list;
  // Builds the list for the message, for example `scanning`, `ready`. The separator is chosen
  // while the list still lacks the current name, so the first one gets none.
  for (const auto name : names) list += (list.empty() ? "" : ", ") + fmt::format("`{}`", name);
  d.fail(DK::Value, fmt::format("unknown variant `{}`, expected one of {}", n.string, list));
  return 0;
}

IndexOptions read_options(Decoding& d, const JsonNode& n) {
  const Members m(d, n, "struct IndexOptions");
  IndexOptions o;
  o.warmup = read_bool(d, m.need("warmup"));
  o.content_indexing = read_bool(d, m.need("content_indexing"));
  o.watch = read_bool(d, m.need("watch"));
  o.follow_symlinks = read_bool(d, m.need("follow_symlinks"));
  // Missing and null both leave the optional empty; any other value must be a proper number. The
  // same holds for frecency_db below.
  if (const auto* v = m.find("max_cached_files"); v && v->kind != K::Null) o.max_cached_files = read_u64(d, *v);
  if (const auto* v = m.find("frecency_db"); v && v->kind != K::Null) o.frecency_db = read_text(d, *v);
  o.enable_home_scan = read_bool(d, m.need("enable_home_scan"));
  o.enable_root_scan = read_bool(d, m.need("enable_root_scan"));
  o.extra_ignore = read_texts(d, m.need("extra_ignore"));
  o.disable_git = read_bool(d, m.need("disable_git"));
  o.disable_ignore_files = read_bool(d, m.need("disable_ignore_files"));
  return o;
}

Request read_request(Decoding& d, const JsonNode& n) {
  const Members m(d, n, "internally tagged enum Request");
  Request r;
  // An unknown tag yields 0, which is Session, so the code goes on to read scope and options.
  // Whatever fails there is ignored, as the tag's failure was recorded first.
  r.kind = static_cast<Request::Kind>(read_name(d, m.need("request"), kRequestNames));
  if (r.kind == Request::Kind::Status || r.kind == Request::Kind::Stop) return r;
  r.scope = read_text(d, m.need("scope"));
  r.options = read_options(d, m.need("options"));
  if (r.kind == Request::Kind::Watch) {
    // The nested object gets its own Members, and with it its own duplicate check. If it is
    // missing, this works on kAbsent and the first error stays "missing field".
    const Members s(d, m.need("subscription"), "struct WatchRequest");
    r.subscription.pattern = read_text(d, s.need("pattern"));
    r.subscription.ignore = read_texts(d, s.need("ignore"));
    r.subscription.repository = read_bool(d, s.need("repository"));
    r.subscription.refs = read_bool(d, s.need("refs"));
  }
  return r;
}

ServiceError read_service_error(Decoding& d, const JsonNode& n) {
  using EK = ServiceError::Kind;
  const Members m(d, n, "internally tagged enum ServiceError");
  const JsonNode& tag = m.need("kind");
  ServiceError e;
  // An unrecognised kind is not a failure, which is why read_name is not used here. It stays
  // Unknown, and its other members are left unread.
  e.kind = EK::Unknown;
  if (tag.kind != K::String) {
    d.fail_type(tag, "variant identifier");
    return e;
  }
  // Relies on Unknown being the last enumerator, with the known kinds numbered from 0 without
  // gaps. A kind placed after Unknown would never be recognised.
  for (int k = 0; k < static_cast<int>(EK::Unknown); ++k) {
    if (ServiceError::kind_name(static_cast<EK>(k)) == tag.string) e.kind = static_cast<EK>(k);
  }
  switch (e.kind) {
    case EK::Protocol: e.service = read_u32(d, m.need("service")), e.client = read_u32(d, m.need("client")); break;
    case EK::InvalidRequest: e.reason = read_text(d, m.need("reason")); break;
    case EK::Busy: e.sessions = read_u64(d, m.need("sessions")); break;
    case EK::Scope: e.path = read_text(d, m.need("path")), e.reason = read_text(d, m.need("reason")); break;
    case EK::ScopeRefused: e.path = read_text(d, m.need("path")); break;
    case EK::Index: e.path = read_text(d, m.need("root")), e.reason = read_text(d, m.need("reason")); break;
    default: break;
  }
  return e;
}

// Takes the Members of the reply object itself, because the status members lie beside the "reply"
// tag and not in an object of their own.
ServiceStatus read_status(Decoding& d, const Members& m) {
  ServiceStatus s;
  s.pid = read_u32(d, m.need("pid"));
  s.build = read_text(d, m.need("build"));
  s.protocol = read_u32(d, m.need("protocol"));
  s.index_count = read_u64(d, m.need("index_count"));
  const JsonNode& indexes = m.need("indexes");
  // No return is needed: the failure is recorded, and the loop simply runs over whatever items the
  // node has.
  if (indexes.kind != K::Array) d.fail_type(indexes, "a sequence");
  for (const auto& item : indexes.items) {
    const Members i(d, item, "struct IndexStatus");
    IndexStatus x;
    x.id = read_text(d, i.need("id"));
    x.root = read_text(d, i.need("root"));
    // The repository is optional: null or a missing member leaves it empty.
    if (const auto* v = i.find("repository"); v && v->kind != K::Null) x.repository = read_text(d, *v);
    x.options = read_options(d, i.need("options"));
    x.state = static_cast<IndexState>(read_name(d, i.need("state"), kIndexStates));
    x.watcher = static_cast<IndexWatcherState>(read_name(d, i.need("watcher"), kWatcherStates));
    s.indexes.push_back(std::move(x));
  }
  const JsonNode& sessions = m.need("sessions");
  if (sessions.kind != K::Array) d.fail_type(sessions, "a sequence");
  for (const auto& item : sessions.items) {
    const Members i(d, item, "struct SessionStatus");
    SessionStatus x;
    x.kind = static_cast<SessionKind>(read_name(d, i.need("kind"), kSessionKinds));
    x.scope = read_text(d, i.need("scope"));
    x.index = read_text(d, i.need("index"));
    x.root = read_text(d, i.need("root"));
    s.sessions.push_back(std::move(x));
  }
  return s;
}

Reply read_reply_node(Decoding& d, const JsonNode& n) {
  const Members m(d, n, "internally tagged enum Reply");
  Reply r;
  // After an unknown tag the kind is Ready, the first enumerator, and the switch harmlessly tries
  // to read warnings.
  r.kind = static_cast<Reply::Kind>(read_name(d, m.need("reply"), kReplyNames));
  switch (r.kind) {
    case Reply::Kind::Ready: r.warnings = read_texts(d, m.need("warnings")); break;
    case Reply::Kind::Status: r.status = read_status(d, m); break;
    case Reply::Kind::Error: r.error = read_service_error(d, m.need("error")); break;
    case Reply::Kind::Stopped: break;
  }
  return r;
}

DecodeError syntax_error(const common::jsonl::JsonSyntaxError& e) {
  // The line number is the constant 1; the column comes from the JSON reader.
  return {DK::Syntax, fmt::format("{} at line 1 column {}", common::jsonl::syntax_message(e.kind), e.column)};
}

// One JSON text from the start of the line, decoded by `decode`; then only JSON white space may follow.
template <class T, class Decode>
std::expected<T, DecodeError> decode_line(std::string_view line, Decode&& decode) {
  auto doc = common::jsonl::read_json(line);
  if (!doc) return std::unexpected(syntax_error(doc.error()));
  Decoding d;
  T value = decode(d, doc->root);
  if (!d.ok()) {
    DecodeError e = d.take_error();
    // The column is where the whole JSON value ends, not where the offending member stands,
    // because the tree is decoded after parsing has finished.
    e.text = fmt::format("{} at line 1 column {}", e.text, doc->end_column);
    return std::unexpected(std::move(e));
  }
  if (doc->trailing) return std::unexpected(syntax_error(*doc->trailing));
  return value;
}

}  // namespace

std::string MessageError::display() const {
  switch (kind) {
    case Kind::Closed: return "connection closed";
    case Kind::TooLarge: return fmt::format("message exceeds {} bytes", limit);
    case Kind::Malformed: return fmt::format("malformed message: {}", reason);
    // Leaves the switch so that the stored IoError supplies the text.
    case Kind::Io: break;
  }
  return io.display();
}

std::expected<std::string, MessageError> read_line_limited(BufferedReader& reader, std::size_t limit) {
  std::string line;
  for (;;) {
    // Fills only when nothing is buffered, so a line that has already arrived is returned without
    // waiting for more input.
    if (reader.buffered().empty()) {
      const auto more = reader.fill();
      if (!more) {
        MessageError e;
        e.kind = MessageError::Kind::Io, e.io = more.error();
        return std::unexpected(std::move(e));
      }
      if (!*more) return std::unexpected(MessageError{});  // Closed, with or without a partial line
    }
    const std::string_view got = reader.buffered();
    // At this point the line holds at most limit bytes, so room is at least 1 and each pass takes
    // at least one byte; that also makes line.back() below valid. The limit must be less than the
    // largest size_t, or the addition wraps.
    const std::size_t room = limit + 1 - line.size();
    const std::size_t feed = got.substr(0, room).find('\n');
    // With limit 4, "abcd" plus line feed gives room 5 and a line feed at 4, so 5 bytes are taken
    // and accepted. "abcde" plus line feed shows no line feed within its first 5 bytes; those 5
    // are taken, 5 exceeds 4, and the result is TooLarge with the line feed still buffered.
    const std::size_t take = feed == std::string_view::npos ? std::min(room, got.size()) : feed + 1;
    // The bytes must be copied before consume, since got is a view into the reader's buffer.
    line.append(got.substr(0, take));
    reader.consume(take);
    // Must come before the size check: a line of exactly limit bytes has limit + 1 with its line
    // feed and is still allowed.
    if (line.back() == '\n') return line;
    if (line.size() > limit) {
      MessageError e;
      e.kind = MessageError::Kind::TooLarge, e.limit = limit;
      return std::unexpected(std::move(e));
    }
  }
}

std::expected<std::string, IoError> encode_message(const Hello& hello) {
  auto line = render(false, [&](JsonOut& j) {
    j.begin_object();
    j.key("token"), j.text(hello.token);
    j.key("protocol"), j.number(hello.protocol);
    j.key("request"), write_request(j, hello.request);
    j.end_object();
  });
  // A failed render has no text to append to, and its error is passed on unchanged.
  if (line) line->push_back('\n');
  return line;
}

std::expected<std::string, IoError> encode_message(const Reply& reply) {
  auto line = render(false, [&](JsonOut& j) {
    j.begin_object();
    j.key("reply"), j.text(kReplyNames[static_cast<int>(reply.kind)]);
    switch (reply.kind) {
      case Reply::Kind::Ready: j.key("warnings"), write_texts(j, reply.warnings); break;
      // Status members go straight into the reply object, while an error gets an object of its own
      // under "error", so its "kind" tag stays separate.
      case Reply::Kind::Status: write_status_members(j, reply.status); break;
      case Reply::Kind::Error: j.key("error"), write_service_error(j, reply.error); break;
      case Reply::Kind::Stopped: break;
    }
    j.end_object();
  });
  if (line) line->push_back('\n');
  return line;
}

std::expected<void, IoError> write_message(int fd, const Hello& hello) {
  const auto line = encode_message(hello);
  // Encoding is complete before the first byte is sent, so a bad path never leaves half a line on
  // the connection.
  if (!line) return std::unexpected(line.error());
  return send_all(fd, *line);
}

std::expected<void, IoError> write_message(int fd, const Reply& reply) {
  const auto line = encode_message(reply);
  if (!line) return std::unexpected(line.error());
  return send_all(fd, *line);
}

// Reads just the token and protocol. The request counts as an unknown member and is skipped, so a
// client whose request has another shape can still be told that its token or protocol is wrong.
std::expected<HelloHeader, DecodeError> decode_hello_header(std::string_view line) {
  return decode_line<HelloHeader>(line, [](Decoding& d, const JsonNode& n) {
    const Members m(d, n, "struct HelloHeader");
    HelloHeader h;
    h.token = read_text(d, m.need("token"));
    h.protocol = read_u32(d, m.need("protocol"));
    return h;
  });
}

std::expected<Hello, DecodeError> decode_hello(std::string_view line) {
  return decode_line<Hello>(line, [](Decoding& d, const JsonNode& n) {
    const Members m(d, n, "struct Hello");
    Hello h;
    h.token = read_text(d, m.need("token"));
    h.protocol = read_u32(d, m.need("protocol"));
    h.request = read_request(d, m.need("request"));
    return h;
  });
}

std::expected<Reply, DecodeError> decode_reply(std::string_view line) {
  return decode_line<Reply>(line, read_reply_node);
}

namespace {
// By the time decoding fails the line has been consumed, so the reader stands at the bytes after
// it. Of the DecodeError only the text survives, as the reason.
template <class T, class Decode>
std::expected<T, MessageError> read_and_decode(BufferedReader& reader, std::size_t limit, Decode&& decode) {
  auto line = read_line_limited(reader, limit);
  if (!line) return std::unexpected(std::move(line.error()));
  auto value = decode(*line);
  if (!value) {
    MessageError e;
    e.kind = MessageError::Kind::Malformed, e.reason = std::move(value.error().text);
    return std::unexpected(std::move(e));
  }
  return std::move(*value);
}
}  // namespace

// The header declares the template without a body, so these three specialisations are the types
// that can be read; any other T would fail to link.
template <>
std::expected<Hello, MessageError> read_message<Hello>(BufferedReader& reader, std::size_t limit) {
  return read_and_decode<Hello>(reader, limit, decode_hello);
}
template <>
std::expected<HelloHeader, MessageError> read_message<HelloHeader>(BufferedReader& reader, std::size_t limit) {
  return read_and_decode<HelloHeader>(reader, limit, decode_hello_header);
}
template <>
std::expected<Reply, MessageError> read_message<Reply>(BufferedReader& reader, std::size_t limit) {
  return read_and_decode<Reply>(reader, limit, decode_reply);
}

HelloVerdict check_hello(const std::expected<std::string, MessageError>& line, std::string_view service_token) {
  // Builds a verdict with an error reply and no hello, so exactly one of the two is set on every
  // refusal.
  auto refuse = [](ServiceError e) {
    HelloVerdict v;
    v.reply.emplace();
    v.reply->kind = Reply::Kind::Error;
    v.reply->error = std::move(e);
    return v;
  };
  if (!line) {
    if (line.error().kind == MessageError::Kind::TooLarge) return refuse(ServiceError::invalid_request(line.error().display()));
    // An empty verdict: neither a hello nor a reply.
    return {};
  }
  const auto header = decode_hello_header(*line);
  if (!header) return refuse(ServiceError::invalid_request(std::move(header.error().text)));
  // Constant time over the service's token length, whatever the client sent.
  unsigned char diff = header->token.size() == service_token.size() ? 0 : 1;
  // Each byte is compared without stopping at the first difference, and |= can only set bits, so
  // no later match hides an earlier mismatch. For the service token "abc", a sent "abd" gives 0x64
  // ^ 0x63 = 7. A sent "abcd" matches in all three rounds but is refused by the 1 that diff starts
  // with for unequal lengths.
  for (std::size_t k = 0; k < service_token.size(); ++k) {
    const char sent = k < header->token.size() ? header->token[k] : 0;
    diff |= static_cast<unsigned char>(sent ^ service_token[k]);
  }
  if (diff != 0) return refuse(ServiceError::unauthorized());
  // The numbers must be equal; a newer client is refused just like an older one. A client with 6
  // gets a reply with service 7 and client 6.
  if (header->protocol != PROTOCOL) return refuse(ServiceError::protocol(PROTOCOL, header->protocol));
  // Parses the same line a second time. Token and protocol have already decoded, so what can still
  // fail here is the request.
  auto hello = decode_hello(*line);
  if (!hello) return refuse(ServiceError::invalid_request(std::move(hello.error().text)));
  HelloVerdict v;
  v.hello = std::move(*hello);
  return v;
}

std::expected<std::string, IoError> render_service_list(const std::vector<ServiceListEntry>& entries) {
  // The whole list is one document, so a single index or session path that is not UTF-8 makes the
  // entire listing fail. An empty list gives "services": [].
  return render(true, [&](JsonOut& j) {
    j.begin_object();
    j.key("services");
    j.begin_array();
    for (const auto& e : entries) {
      j.begin_object();
      j.key("endpoint"), j.text(e.endpoint);
      j.key("current"), j.boolean(e.current);
      // Unlike the null written for absent options, these three parts are left out when unset, so
      // a reader of the listing must expect them to be missing.
      if (e.stopped) j.key("stopped"), j.boolean(true);
      if (e.error) j.key("error"), j.text(*e.error);
      if (e.status) write_status_members(j, *e.status);
      j.end_object();
    }
    j.end_array();
    j.end_object();
  });
}

// Needs no error result: nothing here goes through path, so invalid_path cannot be set. Bytes in
// the name that are not UTF-8 are replaced, and the name read back then differs from the one
// given.
std::string encode_endpoint(const Endpoint& endpoint) {
  JsonOut j(false);
  j.begin_object();
  j.key("name"), j.text(endpoint.name);
  j.key("token"), j.text(endpoint.token);
  j.key("protocol"), j.number(endpoint.protocol);
  j.key("build"), j.text(endpoint.build);
  j.key("pid"), j.number(endpoint.pid);
  j.end_object();
  return std::move(j.out);
}

// The protocol is returned as read and not compared with PROTOCOL, so an endpoint written with
// another protocol number decodes normally.
std::expected<Endpoint, DecodeError> decode_endpoint(std::string_view text) {
  return decode_line<Endpoint>(text, [](Decoding& d, const JsonNode& n) {
    const Members m(d, n, "struct Endpoint");
    Endpoint e;
    e.name = read_text(d, m.need("name"));
    e.token = read_text(d, m.need("token"));
    e.protocol = read_u32(d, m.need("protocol"));
    e.build = read_text(d, m.need("build"));
    e.pid = read_u32(d, m.need("pid"));
    return e;
  });
}

}  // namespace quarn_service
