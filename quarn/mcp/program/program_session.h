// The program session: the rest of a program connection after its "ready" reply.
//
// Contract
// - Frames in (4-byte big-endian length, MessagePack `ProgramRequest`), one `ProgramReply` frame out per
//   request, strictly one request at a time in arrival order; requests the client pipelined are read from
//   the bytes already buffered.
// - End of input before a frame ends the session with success; an announced length above 16,777,216
//   bytes is answered Error `Invalid` "frame of {} bytes exceeds the limit" and ends the session; a body
//   that is no request is answered Error `Invalid` "malformed frame: {}" and the session goes on; a read
//   or write failure ends it with that error.
// - While a request is served the session watches for the client's end (`client_closed`): it then sets
//   the request's abort flag (a running grep stops at its next check), writes no reply and ends with
//   success. Searches, progress, rescans, repository look-ups and changed-path reports run on the
//   blocking pool; a task that fails answers Error `Failed` with its text.
// - `WaitReady` waits at most an hour (its `timeout_ms`, capped) for the index to be ready and idle,
//   polled every 20 ms. `Progress` never waits for the picker's lock: while a writer holds it, the count
//   computed last for this index (or the scan's running count) answers.
// Thread-safety: one session per connection; it runs on a strand of its own.
#pragma once

#include <expected>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quarn/core/error/error.h"
#include "quarn/mcp/service/index_registry.h"

namespace quarn_mcp::program {

asio::awaitable<std::expected<void, quarn_search::IoError>> serve_program_session(std::shared_ptr<SessionRecord> record,
                                                                                  SessionStream stream,
                                                                                  asio::any_io_executor blocking);

}  // namespace quarn_mcp::program
