/*
 * Serves one client connection: it reads length-prefixed request frames, answers them one at a
 * time and writes each reply before taking the next. FrameReader cuts frames out of the byte
 * stream, Session turns a request into a reply, and run_session joins them while client_left
 * watches the socket alongside. Work that may block becomes a job on the blocking pool; a job can
 * outlive the connection, so it holds copies or shared pointers and no reference to the session.
 * When the client leaves, an abort flag stops a running grep and a token ends the waits.
 */
#include "quarn/mcp/program/program_session.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "quarn/core/picker/shared_picker.h"
#include "quarn/mcp/program/blocking_task.h"
#include "quarn/mcp/program/changed_paths.h"
#include "quarn/mcp/program/client_watch.h"
#include "quarn/mcp/program/program_search.h"
#include "quarn/service/frame.h"

namespace quarn_mcp::program {

using quarn_search::IoError;
using quarn_service::FrameError;
using quarn_service::ProgramError;
using quarn_service::ProgramReply;
using quarn_service::ProgramRequest;
using Clock = std::chrono::steady_clock;
using Descriptor = asio::posix::stream_descriptor;
using Kind = ProgramRequest::Kind;
using common::async::CancellationToken;

namespace {

// Makes an operation return its error as a value instead of throwing, so a cancelled wait or a
// closed socket is handled by an ordinary test.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kPoll = std::chrono::milliseconds(20);
// One hour. The cap also keeps the sum of the current time and a huge client timeout within the
// clock's range.
constexpr std::uint64_t kMaxWaitMs = 3'600'000;
constexpr std::size_t kReadChunk = 8192;

// The bytes of a connection not yet taken as frames, and async reads into them.
class FrameReader {
 public:
  FrameReader(Descriptor& socket, std::string buffered) : socket_(socket), buffer_(std::move(buffered)) {}

  bool has_buffered() const { return start_ < buffer_.size(); }

  // The next frame: a request, or why there is none.
  asio::awaitable<std::expected<ProgramRequest, FrameError>> next() {
    for (;;) {
      // A view into buffer_, so its bytes must not be touched after consume or fill, both of which
      // may change the buffer.
      const std::string_view got = std::string_view(buffer_).substr(start_);
      if (got.size() >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(got.data());
        // Big-endian: the bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258. The top byte is widened first,
        // because 128 or more shifted by 24 does not fit an int.
        const std::uint64_t length = (std::uint64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        // Tested as soon as the header is there, before any wait for the body, so an announced
        // length above the limit never makes the buffer grow to hold it.
        if (length > quarn_service::kFrameReadLimit) {
          // Skips the header alone. The body is still in the stream, so the next frame's start is
          // unknown and the caller has to end the session.
          start_ += 4;
          co_return std::unexpected(FrameError::too_large(length));
        }
        if (got.size() >= 4 + length) {
          auto request = quarn_service::decode_program_request(got.substr(4, length));
          // Comes after decoding, which reads from the buffer this may clear, and before the error
          // test, so a malformed frame is gone too and the next call starts at a frame boundary.
          consume(4 + length);
          if (!request) co_return std::unexpected(FrameError::malformed(std::move(request.error())));
          co_return std::move(*request);
        }
      }
      auto more = co_await fill();
      if (!more) co_return std::unexpected(FrameError::io_error(std::move(more.error())));
      if (!*more) {
        // At end of input nothing was added, so the old size still counts. Fewer than 4 bytes is
        // taken as the client closing; a full header without its whole body is an error.
        if (got.size() < 4) co_return std::unexpected(FrameError::closed());
        co_return std::unexpected(FrameError::io_error(IoError::custom("unexpected end of file", EPIPE)));
      }
    }
  }

 private:
  void consume(std::size_t n) {
    start_ += n;
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    }
  }

  // Reads what has arrived (waiting for some); false at end of input.
  asio::awaitable<std::expected<bool, IoError>> fill() {
    // Moves the unread rest to the front so the buffer does not grow over a long session: with
    // 9000 of 10000 bytes taken, 1000 stay and the read extends them to 9192.
    if (start_ != 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_.data() + old, kReadChunk), kTuple);
    // Cuts the buffer back to what arrived. This precedes the error tests, so a failed read leaves
    // no filler bytes that could pass for input.
    buffer_.resize(old + n);
    if (ec == asio::error::eof) co_return false;
    if (ec) co_return std::unexpected(IoError::from_errno(ec.value()));
    co_return true;
  }

  Descriptor& socket_;
  std::string buffer_;
  // Count of bytes at the front of buffer_ already taken; never beyond its size, and back to 0
  // once everything is consumed.
  std::size_t start_ = 0;
};

ProgramError error_of(ProgramError::Kind kind, std::string text = {}) {
  ProgramError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

ProgramError service_error(quarn_service::ServiceError s) {
  ProgramError e;
  e.kind = ProgramError::Kind::Service;
  e.service = std::move(s);
  return e;
}

ProgramError access_error(IndexAccessError e) {
  switch (e.kind) {
    case IndexAccessError::Kind::Building: return error_of(ProgramError::Kind::Building);
    case IndexAccessError::Kind::CoverageChanging: return error_of(ProgramError::Kind::Unstable);
    case IndexAccessError::Kind::Service: return service_error(std::move(e.service));
    // Leaves the switch for the general failure below, the one case that passes on the message
    // text.
    case IndexAccessError::Kind::Background: break;
  }
  return error_of(ProgramError::Kind::Failed, std::move(e.message));
}

// Busy: a scan runs, rescans wait or a walk is active; the first two are read again last, so work passing
// from one flag to another between the reads is seen.
bool busy(const quarn_search::ScanSignals& s) {
  const bool scanning = s.scanning->load(std::memory_order_acquire);
  const std::uint64_t pending = s.pending_rescans->load(std::memory_order_acquire);
  const bool walking = s.walk_active->load(std::memory_order_acquire);
  // If a waiting rescan turns into a running scan after scanning was read as false and before
  // pending is read, both first reads say idle; the second read of scanning catches it.
  return scanning || pending != 0 || walking || s.scanning->load(std::memory_order_acquire) ||
         s.pending_rescans->load(std::memory_order_acquire) != 0;
}

// The order of the readiness loop: pending rescans, walk, scanning, pending rescans again.
bool busy_for_wait(const quarn_search::ScanSignals& s) {
  const std::uint64_t pending = s.pending_rescans->load(std::memory_order_acquire);
  const bool walking = s.walk_active->load(std::memory_order_acquire);
  const bool scanning = s.scanning->load(std::memory_order_acquire);
  return pending != 0 || walking || scanning || s.pending_rescans->load(std::memory_order_acquire) != 0;
}

// An index without a ready callback counts as unsettled, just like one whose callback says no.
bool unsettled(const SessionIndex& index) { return !(index.ready && index.ready()) || busy(index.signals); }

// The last exact count, kept for moments when the picker is locked. It is shared by pointer,
// because a progress job may still run after its session has ended.
struct ProgressCache {
  std::mutex mu;
  std::optional<std::pair<std::string, std::uint64_t>> last;  // (index id, live file count)
};

// While work is under way the running scan counter is reported. Once settled, the exact count for
// the session's directory is preferred, then the cached one, then the counter again.
quarn_service::ProgressResult progress(const SessionIndex& index, ProgressCache& cache) {
  quarn_service::ProgressResult out;
  out.scanning = unsettled(index);
  const std::uint64_t found = index.signals.scanned_files->load(std::memory_order_acquire);
  if (out.scanning) {
    out.indexed_files = found;
  } else {
    std::lock_guard<std::mutex> lock(cache.mu);
    // Does not wait for a writer: if the last count was 1200 and the picker is locked now, 1200 is
    // reported again. The mutex is held throughout, so the cache is never read half written.
    auto guard = index.picker->picker.try_read();
    if (guard && *guard) {
      out.indexed_files = (*guard)->live_file_count_in(index.relative_dir);
      cache.last = {index.id, out.indexed_files};
    } else if (cache.last && cache.last->first == index.id) {
      out.indexed_files = cache.last->second;
    } else {
      out.indexed_files = found;
    }
  }
  out.watcher_ready = index.watch && index.signals.watcher_status->load(std::memory_order_acquire) == 3;
  // False only while an index with content indexing is unsettled; without content indexing there
  // is no warmup to wait for.
  out.warmup_complete = !(out.scanning && index.content_indexing);
  return out;
}

// Answers the requests of one connection. Kinds that need an index look it up afresh for each
// request, so a session follows its record when the index changes.
class Session {
 public:
  using Job = std::move_only_function<ProgramReply()>;

  Session(std::shared_ptr<SessionRecord> record, asio::any_io_executor blocking)
      : record_(std::move(record)), blocking_(std::move(blocking)), cache_(std::make_shared<ProgressCache>()) {}

  // The reply, or nothing once `closed` fired.
  asio::awaitable<std::optional<ProgramReply>> serve(ProgramRequest request, std::shared_ptr<std::atomic<bool>> abort,
                                                     CancellationToken closed) {
    // Returns nothing only when closed fired, which tells run_session to end without writing. A
    // failure is still a reply, so the connection survives it.
    switch (request.kind) {
      case Kind::SearchFiles:
      case Kind::SearchDirectories:
      case Kind::SearchMixed:
      case Kind::Glob:
      case Kind::Grep:
      case Kind::MultiGrep: co_return co_await search(std::move(request), std::move(abort), closed);
      case Kind::WaitReady:
        co_return co_await wait_ready(std::get<quarn_service::WaitReadyRequest>(request.payload).timeout_ms, closed);
      case Kind::IsScanning: {
        auto index = record_->current_index();
        if (!index) co_return service_error(quarn_service::ServiceError::registry_unavailable());
        // Answered in place, without a job, whereas Progress goes to the pool because it takes a
        // mutex and counts files under the picker's lock.
        co_return quarn_service::ScanningReply{unsettled(*index)};
      }
      case Kind::Progress: {
        auto index = record_->current_index();
        if (!index) co_return service_error(quarn_service::ServiceError::registry_unavailable());
        Job job = [index = std::move(*index), cache = cache_]() -> ProgramReply { return progress(index, *cache); };
        co_return co_await blocking(std::move(job), closed);
      }
      case Kind::Rescan: {
        auto index = record_->current_index();
        if (!index) co_return service_error(quarn_service::ServiceError::registry_unavailable());
        Job job = [index = std::move(*index)]() -> ProgramReply {
          // A successful trigger is answered with Done at once; the client learns of the scan's
          // end through WaitReady or IsScanning.
          auto sent = quarn_search::SharedFilePicker(index.picker).trigger_full_rescan_async();
          if (!sent) return service_error(quarn_service::ServiceError::index(index.root.string(), sent.error().display()));
          return quarn_service::DoneReply{};
        };
        co_return co_await blocking(std::move(job), closed);
      }
      case Kind::Repository: {
        Job job = [record = record_]() -> ProgramReply {
          auto found = record->refresh_repository();
          quarn_service::RepositoryReply r;
          // With no repository found, path stays unset and the reply still counts as a success.
          if (found) r.path = found->string();
          return r;
        };
        co_return co_await blocking(std::move(job), closed);
      }
      case Kind::Changed: {
        auto paths = std::move(std::get<quarn_service::ChangedRequest>(request.payload).paths);
        // An empty list is done before an index is asked for, so it succeeds even when none is
        // available.
        if (paths.empty()) co_return quarn_service::DoneReply{};
        auto index = record_->current_index();
        if (!index) co_return service_error(quarn_service::ServiceError::registry_unavailable());
        Job job = [record = record_, index = std::move(*index), paths = std::move(paths)]() -> ProgramReply {
          return apply_changed(*record, index, paths);
        };
        co_return co_await blocking(std::move(job), closed);
      }
      // Gets the plain Done below. The loop in run_session then reads on until the client ends its
      // side.
      case Kind::Close: break;
    }
    co_return quarn_service::DoneReply{};
  }

 private:
  // Lambdas are held in a named job before they reach a coroutine: a prvalue argument inside a co_await
  // expression is not reliably destroyed exactly once by this compiler.
  asio::awaitable<std::optional<ProgramReply>> blocking(Job job, CancellationToken closed) {
    auto outcome = co_await run_blocking(blocking_, std::move(job), closed);
    // The outer optional is empty when closed fired; the inner value holds either the job's reply
    // or the text of its failure.
    if (!outcome) co_return std::nullopt;
    if (!*outcome) co_return error_of(ProgramError::Kind::Failed, std::move(outcome->error()));
    co_return std::move(**outcome);
  }

  static ProgramReply apply_changed(SessionRecord& record, const SessionIndex& index,
                                    const std::vector<std::string>& paths) {
    auto resolved = resolve_reported_paths(record.scope(), paths, index.picker);
    // One refused path returns here, before the writer is told anything, so a list is never
    // applied in part.
    if (!resolved) return error_of(ProgramError::Kind::OutsideScope, std::move(resolved.error()));
    // `Done` waits for the writer's acknowledgement, so a search the client sends after it sees the
    // changes. A writer that refused the batch or is gone has nothing more to apply: `Done` all the same.
    (void)quarn_search::SharedFilePicker(index.picker).apply_reported_changes(*resolved);
    return quarn_service::DoneReply{};
  }

  asio::awaitable<std::optional<ProgramReply>> search(ProgramRequest request, std::shared_ptr<std::atomic<bool>> abort,
                                                      CancellationToken closed) {
    auto index = co_await record_->acquire_index(std::nullopt);
    // Tested before the index result, because the client may have left during the wait and an
    // error would then have no reader.
    if (closed.is_cancelled()) co_return std::nullopt;
    if (!index) co_return access_error(std::move(index.error()));
    // Points into request, so it must not be used once request is moved into the job below.
    const quarn_service::GrepOptions* options = nullptr;
    if (request.kind == Kind::Grep) options = &std::get<quarn_service::GrepRequest>(request.payload).options;
    if (request.kind == Kind::MultiGrep) options = &std::get<quarn_service::MultiGrepRequest>(request.payload).options;
    // A cursor's offset counts files in the index that produced it; in another index the same
    // number would land on a different file.
    if (options && options->cursor && options->cursor->index != index->id) {
      co_return error_of(ProgramError::Kind::StaleCursor);
    }
    // The job owns its index, request and share of the flag, since it may still run after the
    // connection is gone. run_session keeps its own share and can set the flag at any time.
    Job job = [index = std::move(*index), request = std::move(request), abort = std::move(abort)]() mutable {
      return execute_program_search(index, std::move(request), abort);
    };
    co_return co_await blocking(std::move(job), closed);
  }

  asio::awaitable<std::optional<ProgramReply>> wait_ready(std::uint64_t timeout_ms, CancellationToken closed) {
    // 5000 gives a deadline five seconds away, while 10,000,000 is cut to one hour. The same
    // deadline covers getting the index and the polling after it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kMaxWaitMs));
    auto index = co_await record_->acquire_index(deadline);
    if (closed.is_cancelled()) co_return std::nullopt;
    if (!index) {
      // Still building is the expected outcome of a wait that ran out, so it is answered with "not
      // ready" and not with an error.
      if (index.error().kind == IndexAccessError::Kind::Building) co_return quarn_service::ReadyReply{false};
      co_return access_error(std::move(index.error()));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      // Tested before the deadline, so a timeout of 0 still reports true for an idle index.
      if (!busy_for_wait(index->signals)) co_return quarn_service::ReadyReply{true};
      if (Clock::now() >= deadline) co_return quarn_service::ReadyReply{false};
      timer.expires_after(kPoll);
      co_await timer.async_wait(kTuple);
      // The timer's own error is ignored; this test is what ends the loop early. A sleep begun
      // just before the deadline can delay the answer by about 20 ms.
      if (closed.is_cancelled()) co_return std::nullopt;
    }
  }

  std::shared_ptr<SessionRecord> record_;
  asio::any_io_executor blocking_;
  std::shared_ptr<ProgressCache> cache_;
};

asio::awaitable<std::expected<void, IoError>> write_reply(Descriptor& socket, const ProgramReply& reply) {
  auto frame = quarn_service::encode_program_reply_frame(reply);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  // Writes the whole frame or fails. The frame is a local of this coroutine and so stays alive
  // across the wait.
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*frame), kTuple);
  if (ec) co_return std::unexpected(IoError::from_errno(ec.value()));
  co_return std::expected<void, IoError>();
}

// Owns the socket for the whole session; the reader, the watcher and the writer borrow it. Bytes
// already read from the connection come in through buffered and are served first.
asio::awaitable<std::expected<void, IoError>> run_session(std::shared_ptr<SessionRecord> record, Descriptor socket,
                                                          std::string buffered, asio::any_io_executor blocking) {
  using namespace asio::experimental::awaitable_operators;
  FrameReader reader(socket, std::move(buffered));
  Session session(std::move(record), std::move(blocking));
  for (;;) {
    auto request = co_await reader.next();
    if (!request) {
      const FrameError& e = request.error();
      switch (e.kind) {
        case FrameError::Kind::Closed: co_return std::expected<void, IoError>();
        case FrameError::Kind::TooLarge:
        case FrameError::Kind::Malformed: {
          const ProgramReply refusal = error_of(ProgramError::Kind::Invalid, e.display());
          if (auto w = co_await write_reply(socket, refusal); !w) co_return w;
          // After a malformed frame the stream is at the next boundary and the session goes on;
          // after an oversized header it is not, so the refusal is the last thing sent.
          if (e.kind == FrameError::Kind::TooLarge) co_return std::expected<void, IoError>();
          continue;
        }
        case FrameError::Kind::Io: co_return std::unexpected(e.io);
      }
    }
    // Made anew for each request, so a flag or token set for one can never stop the next.
    auto abort = std::make_shared<std::atomic<bool>>(false);
    CancellationToken closed;
    auto watch_close = [&]() -> asio::awaitable<void> {
      // Pipelined bytes make the socket's readability useless as a sign of the client leaving, so
      // the watcher is told about them beforehand.
      const bool buffered = reader.has_buffered();
      if (!co_await client_left(socket, buffered)) co_return;
      // The flag reaches a grep already running on a pool thread, and the token ends the
      // coroutine's wait for it. Both are needed, as neither does the other's part.
      abort->store(true, std::memory_order_release);
      closed.cancel();
    };
    // The side that finishes first cancels the other, and the wait ends when both have stopped. If
    // the reply wins, client_left sees the cancellation and returns false, so neither abort nor
    // closed is set.
    auto outcome = co_await (session.serve(std::move(*request), abort, closed) || watch_close());
    // Index 1 means the watcher won. The token is tested as well, since the client may leave just
    // as the reply is completed, and then nothing is written.
    if (outcome.index() == 1 || closed.is_cancelled()) co_return std::expected<void, IoError>();
    auto& reply = std::get<0>(outcome);
    if (!reply) co_return std::expected<void, IoError>();
    if (auto w = co_await write_reply(socket, *reply); !w) co_return w;
  }
}

}  // namespace

asio::awaitable<std::expected<void, IoError>> serve_program_session(std::shared_ptr<SessionRecord> record,
                                                                    SessionStream stream,
                                                                    asio::any_io_executor blocking) {
  // Serving a request and watching the socket run as two coroutines over the same reader, socket
  // and token. The strand keeps them from running at the same moment, even when several threads
  // drive the executor.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, run_session(std::move(record), std::move(stream.socket), std::move(stream.buffered), std::move(blocking)),
      asio::use_awaitable);
}

}  // namespace quarn_mcp::program
