// The polling view of a CancellationToken, for code that checks for cancellation between steps without
// taking a lock or registering a callback (search workers, walks over many files).
//
// Contract: `cancel_flag(token)` returns a flag that is raised once the token is cancelled (directly or
// through an ancestor): already raised when the token already is, otherwise by the cancelling thread before
// `cancel()` returns (release order). Whoever cancels or waits keeps the token; code that only polls is handed
// the flag. Each call registers one callback for the node's life, so take the flag once per job.
// Thread-safety: any thread; the flag is read with acquire loads.
#pragma once

#include <atomic>
#include <memory>

#include "common/async/cancellation.h"

namespace common::async {

std::shared_ptr<const std::atomic<bool>> cancel_flag(const CancellationToken& token);

}  // namespace common::async
