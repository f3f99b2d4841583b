/*
 * Turns program replies and watch messages into MessagePack bytes, either as a bare body or as a
 * frame with a 4-byte length in front, and sends such frames over a descriptor. Each public
 * encoder hands frame() a callback that drives one short-lived Encoder over one string. The
 * Encoder writes array and map headers first and the values after them, so each announced count
 * has to match what follows. Failures inside the Encoder do not stop the writing; they are
 * remembered, and frame() checks them once at the end and drops the bytes. The two write functions
 * send only after the whole frame has been built.
 */
#include "quarn/service/program_reply.h"

#include <fmt/format.h>

#include "common/utf8/utf8.h"
#include "quarn/service/msgpack.h"
#include "quarn/service/stream_io.h"

namespace quarn_service {
namespace {

// Writes program replies and watch messages. A value that cannot be written (a path that is not UTF-8, a
// list longer than a MessagePack array announces) spends the encoder: it keeps the first such failure,
// `failure()` tells it, and what was written must be thrown away.
class Encoder {
 public:
  enum class Failure : std::uint8_t { None, InvalidPath, ListTooLong };

  // Output goes behind what `out` already holds, which is how frame() keeps its prefix room. `out`
  // must outlive the encoder and has its final size only once the encoder is destroyed.
  explicit Encoder(std::string& out) : w_(out) {}

  Failure failure() const { return failure_; }

  void text(std::string_view s) {
    if (msgpack::valid_utf8(s)) {
      w_.str(s);
    } else {
      w_.str(common::utf8::to_lossy(s));
    }
  }
  // Unlike text(), bad UTF-8 is not replaced here, since a changed path would name something else.
  // The nil only fills the slot so that writing can go on; the recorded failure makes frame()
  // discard the result.
  void path(std::string_view s) {
    if (msgpack::valid_utf8(s)) {
      w_.str(s);
    } else {
      spend(Failure::InvalidPath);
      w_.nil();
    }
  }
  void opt_text(const std::optional<std::string>& s) { s ? text(*s) : w_.nil(); }

  void variant(std::string_view name) { w_.map(1), w_.str(name); }

  // The 8 must equal the number of values written below it. An absent git status is written as nil
  // rather than left out, because readers tell fields apart by position alone.
  void file(const FileHit& f) {
    w_.array(8);
    text(f.relative_path);
    text(f.file_name);
    f.git_status ? w_.uint(*f.git_status) : w_.nil();
    w_.uint(f.size);
    w_.uint(f.modified);
    w_.sint(f.access_frecency_score);
    w_.sint(f.modification_frecency_score);
    w_.boolean(f.is_binary);
  }
  void dir(const DirHit& d) {
    w_.array(3);
    text(d.relative_path);
    text(d.dir_name);
    w_.sint(d.max_access_frecency);
  }
  void score(const Score& s) {
    // Eleven integers, the exact-match flag and the match type make 13. A new score field needs
    // both a place in the loop's list and a higher count here.
    w_.array(13);
    for (const std::int32_t v : {s.total, s.base_score, s.filename_bonus, s.special_filename_bonus, s.frecency_boost,
                                 s.git_status_boost, s.git_recency_boost, s.distance_penalty, s.current_file_penalty,
                                 s.combo_match_boost, s.path_alignment_bonus}) {
      w_.sint(v);
    }
    w_.boolean(s.exact_match);
    text(s.match_type);
  }
  void scores(const std::vector<Score>& list) {
    w_.array(count(list.size()));
    for (const auto& s : list) score(s);
  }
  void location(const std::optional<Location>& l) {
    if (!l) return w_.nil();
    switch (l->kind) {
      case Location::Kind::Line:
        variant("Line");
        w_.sint(l->line);
        return;
      case Location::Kind::Position:
        variant("Position");
        pair(l->line, l->col);
        return;
      // Two nested pairs, start then end: 3:1 to 5:9 becomes {"Range": [[3, 1], [5, 9]]}.
      case Location::Kind::Range:
        variant("Range");
        w_.array(2);
        pair(l->line, l->col);
        pair(l->end_line, l->end_col);
        return;
    }
  }
  // Takes 64-bit values so that both signed 32-bit line numbers and unsigned 32-bit match ranges
  // pass through unchanged; a 32-bit signed parameter would turn 4294967295 into -1.
  void pair(std::int64_t a, std::int64_t b) {
    w_.array(2);
    w_.sint(a);
    w_.sint(b);
  }
  void texts(const std::vector<std::string>& list) {
    w_.array(count(list.size()));
    for (const auto& s : list) text(s);
  }
  void grep_hit(const GrepHit& h) {
    w_.array(10);
    w_.uint(h.file);
    w_.uint(h.line_number);
    w_.uint(h.col);
    w_.uint(h.byte_offset);
    text(h.line_content);
    w_.array(count(h.match_ranges.size()));
    for (const auto& [start, end] : h.match_ranges) pair(start, end);
    h.fuzzy_score ? w_.uint(*h.fuzzy_score) : w_.nil();
    w_.boolean(h.is_definition);
    texts(h.context_before);
    texts(h.context_after);
  }
  // Here the kind name is the first element of an array, not the key of a map as in
  // program_error(): Busy with 2 sessions becomes [name, 2], and a kind without payload becomes
  // [name].
  void service_error(const ServiceError& e) {
    using K = ServiceError::Kind;
    // Counts the kind name plus the payload values, so this choice and the switch below must be
    // changed together. Kinds that reach the switch's default need 1 here.
    const std::uint32_t n = e.kind == K::Protocol || e.kind == K::Scope || e.kind == K::Index ? 3
                            : e.kind == K::InvalidRequest || e.kind == K::Busy || e.kind == K::ScopeRefused ? 2
                                                                                                          : 1;
    w_.array(n);
    w_.str(ServiceError::kind_name(e.kind));
    switch (e.kind) {
      case K::Protocol: w_.uint(e.service), w_.uint(e.client); break;
      case K::InvalidRequest: text(e.reason); break;
      case K::Busy: w_.uint(e.sessions); break;
      case K::Scope:
      case K::Index: path(e.path), text(e.reason); break;
      case K::ScopeRefused: path(e.path); break;
      default: break;
    }
  }
  // Writes exactly one value, a bare name or a one-entry map, because reply() has just opened an
  // "Error" map that waits for it: {"Error": "Building"} or {"Error": {"Invalid": "..."}}.
  void program_error(const ProgramError& e) {
    using K = ProgramError::Kind;
    switch (e.kind) {
      case K::Building: return w_.str("Building");
      case K::Unstable: return w_.str("Unstable");
      case K::StaleCursor: return w_.str("StaleCursor");
      // The path must be UTF-8 or the whole reply fails to encode, whereas the Invalid and Failed
      // texts are repaired and still sent.
      case K::OutsideScope: variant("OutsideScope"), path(e.text); return;
      case K::Invalid: variant("Invalid"), text(e.text); return;
      case K::Service: variant("Service"), service_error(e.service); return;
      case K::Failed: variant("Failed"), text(e.text); return;
      case K::Unknown: return w_.str("Unknown");
    }
  }

  void reply(const FilesResult& r) {
    variant("Files");
    w_.array(5);
    w_.array(count(r.items.size()));
    for (const auto& f : r.items) file(f);
    scores(r.scores);
    w_.uint(r.total_matched);
    w_.uint(r.total_files);
    location(r.location);
  }
  void reply(const DirectoriesResult& r) {
    variant("Directories");
    w_.array(4);
    w_.array(count(r.items.size()));
    for (const auto& d : r.items) dir(d);
    scores(r.scores);
    w_.uint(r.total_matched);
    w_.uint(r.total_dirs);
  }
  void reply(const MixedResult& r) {
    variant("Mixed");
    w_.array(6);
    w_.array(count(r.items.size()));
    // Each item carries its own "File" or "Dir" tag, since the two records differ in length and
    // may alternate within the list.
    for (const auto& item : r.items) {
      if (const auto* f = std::get_if<FileHit>(&item)) {
        variant("File");
        file(*f);
      } else {
        variant("Dir");
        dir(std::get<DirHit>(item));
      }
    }
    scores(r.scores);
    w_.uint(r.total_matched);
    w_.uint(r.total_files);
    w_.uint(r.total_dirs);
    location(r.location);
  }
  void reply(const GrepResult& r) {
    // A guess from the counts alone (no pass over the texts), so a big reply grows once or not at all.
    w_.reserve(64 + 64 * r.files.size() + 160 * r.matches.size());
    variant("Grep");
    w_.array(7);
    w_.array(count(r.files.size()));
    for (const auto& f : r.files) file(f);
    w_.array(count(r.matches.size()));
    for (const auto& m : r.matches) grep_hit(m);
    w_.uint(r.total_files_searched);
    w_.uint(r.total_files);
    w_.uint(r.filtered_file_count);
    // The cursor is a nested [index, offset] pair. Its nil, like the one from opt_text() below,
    // keeps the array at the 7 values announced.
    if (r.next_cursor) {
      w_.array(2);
      text(r.next_cursor->index);
      w_.uint(r.next_cursor->offset);
    } else {
      w_.nil();
    }
    opt_text(r.regex_fallback_error);
  }
  void reply(const ReadyReply& r) { variant("Ready"), w_.boolean(r.ready); }
  void reply(const ScanningReply& r) { variant("Scanning"), w_.boolean(r.scanning); }
  void reply(const ProgressResult& r) {
    variant("Progress");
    w_.array(4);
    w_.uint(r.indexed_files);
    w_.boolean(r.scanning);
    w_.boolean(r.watcher_ready);
    w_.boolean(r.warmup_complete);
  }
  void reply(const DoneReply&) { w_.str("Done"); }
  void reply(const RepositoryReply& r) {
    variant("Repository");
    // No path still yields a reply, {"Repository": nil}; only a path that is not UTF-8 makes the
    // encoding fail.
    r.path ? path(*r.path) : w_.nil();
  }
  void reply(const ProgramError& e) { variant("Error"), program_error(e); }

  // An empty event list is valid and is written as {"Events": []}. One event path that is not
  // UTF-8, old or new, fails the whole message, not just that event.
  void watch(const WatchMessage& m) {
    if (const auto* events = std::get_if<std::vector<WatchEvent>>(&m.value)) {
      variant("Events");
      w_.array(count(events->size()));
      for (const auto& e : *events) {
        w_.array(3);
        path(e.path);
        w_.str(kWatchKinds[static_cast<std::size_t>(e.kind)]);
        e.from ? path(*e.from) : w_.nil();
      }
    } else {
      variant("Failed");
      service_error(std::get<ServiceError>(m.value));
    }
  }

 private:
  // Indexed by the numeric value of WatchEvent::Kind without a bounds check, so the names must
  // stay in the enum's order and a new kind needs its name at the same position.
  static constexpr std::string_view kWatchKinds[] = {"Created", "Modified", "Removed", "Renamed",
                                                     "Rescan",  "Repository", "Refs"};
  // A list longer than a MessagePack array can announce cannot be written.
  std::uint32_t count(std::size_t n) {
    if (n <= 0xffffffffu) return static_cast<std::uint32_t>(n);
    // The 0 is only a placeholder: callers still write all their elements after it, which leaves a
    // malformed body that frame() throws away.
    spend(Failure::ListTooLong);
    return 0;
  }
  // Later failures never replace the first, so the error reported is the one met earliest in
  // writing order.
  void spend(Failure f) {
    if (failure_ == Failure::None) failure_ = f;
  }
  msgpack::Writer w_;
  Failure failure_ = Failure::None;
};

// Runs `fill` into a buffer that starts with room for the length prefix, then fills the prefix in.
template <class Fill>
std::expected<std::string, IoError> frame(Fill&& fill, std::size_t prefix) {
  // `prefix` has to be 0 for a bare body or 4 for a frame, because the copy at the end always
  // writes four bytes when it is not 0.
  std::string out(prefix, '\0');
  // Declared outside the block because the encoder has to be gone before `out` is measured, and
  // its failure is needed after that.
  Encoder::Failure failure;
  {
    Encoder e(out);
    fill(e);
    failure = e.failure();
  }  // the writer cuts `out` to the bytes written
  switch (failure) {
    case Encoder::Failure::None: break;
    case Encoder::Failure::InvalidPath:
      return std::unexpected(IoError::custom("path contains invalid UTF-8 characters", EINVAL));
    case Encoder::Failure::ListTooLong: return std::unexpected(IoError::custom("list too long for one frame"));
  }
  if (prefix != 0) {
    // The length counts the body without the prefix: an `out` of 304 bytes announces 300, stored
    // as 00 00 01 2C.
    const auto p = frame_length_prefix(out.size() - prefix);
    if (!p) return std::unexpected(p.error());
    std::copy(p->begin(), p->end(), out.begin());
  }
  return out;
}

}  // namespace

std::expected<std::array<char, 4>, IoError> frame_length_prefix(std::uint64_t n) {
  if (n > 0xffffffffu) return std::unexpected(IoError::custom(fmt::format("frame of {} bytes is too large", n)));
  // Each cast keeps the low 8 bits of the shifted value, giving the most significant byte first
  // whatever the host's byte order.
  return std::array<char, 4>{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                             static_cast<char>(n)};
}

std::string ProgramError::display() const {
  switch (kind) {
    case Kind::Building: return "the index is still building; retry shortly";
    case Kind::Unstable: return "the index coverage is changing; retry shortly";
    case Kind::StaleCursor:
      return "the cursor belongs to an index this session no longer uses; search again without it";
    // A path that would make the encoding fail can still be shown here, with its bad bytes
    // replaced.
    case Kind::OutsideScope: return fmt::format("{} is outside the session's directory", common::utf8::to_lossy(text));
    case Kind::Invalid: return fmt::format("invalid request: {}", text);
    case Kind::Service: return service.display();
    case Kind::Failed: return text;
    case Kind::Unknown: break;
  }
  return "the service reported an error this client does not know";
}

std::expected<std::string, IoError> encode_program_reply(const ProgramReply& reply) {
  // std::visit picks the reply() overload for the alternative held, so a type added to
  // ProgramReply without an overload does not compile. With prefix 0 the 32-bit limit on the body
  // size is not checked.
  return frame([&](Encoder& e) { std::visit([&](const auto& r) { e.reply(r); }, reply); }, 0);
}

std::expected<std::string, IoError> encode_watch_message(const WatchMessage& message) {
  return frame([&](Encoder& e) { e.watch(message); }, 0);
}

std::expected<std::string, IoError> encode_program_reply_frame(const ProgramReply& reply) {
  return frame([&](Encoder& e) { std::visit([&](const auto& r) { e.reply(r); }, reply); }, 4);
}

std::expected<std::string, IoError> encode_watch_event_frame(const WatchMessage& message) {
  return frame([&](Encoder& e) { e.watch(message); }, 4);
}

std::expected<void, IoError> write_program_reply_frame(int fd, const ProgramReply& reply) {
  // Encoding is finished before the first byte is sent, so the peer never receives a length whose
  // body then turns out not to be encodable.
  auto bytes = encode_program_reply_frame(reply);
  if (!bytes) return std::unexpected(bytes.error());
  return send_all(fd, *bytes);
}

std::expected<void, IoError> write_watch_event_frame(int fd, const WatchMessage& message) {
  auto bytes = encode_watch_event_frame(message);
  if (!bytes) return std::unexpected(bytes.error());
  return send_all(fd, *bytes);
}

}  // namespace quarn_service
