// The six search requests of a program session, answered on the session's shared index.
//
// `execute_program_search` (blocking; run it on the blocking pool) takes the picker slot's read lock for
// its whole run, parses the query, runs the picker's search and builds the reply. Paths in the reply are
// relative to the session's directory: the index-relative path without the index's `relative_dir` in
// front (a result outside it is returned unchanged and logged). An index without a picker yet answers an
// empty result of the requested kind. Errors, each `Invalid` and each before any search: "not a search
// request", "the glob pattern is empty", "patterns must not be empty". A grep's `next_cursor` is present
// only when the search reports a further page (a non-zero next file offset); it names the index's id.
// Counts taken from the request (`limit`, `page_size`, context lines, matches per file) never size an
// allocation: memory follows the results found.
// Thread-safety: any number may run at once; `abort` may be set from any thread.
#pragma once

#include <atomic>
#include <memory>

#include "quarn/mcp/service/index_registry.h"
#include "quarn/service/program_reply.h"
#include "quarn/service/program_request.h"

namespace quarn_mcp::program {

quarn_service::ProgramReply execute_program_search(const SessionIndex& index, quarn_service::ProgramRequest request,
                                                   const std::shared_ptr<std::atomic<bool>>& abort);

}  // namespace quarn_mcp::program
