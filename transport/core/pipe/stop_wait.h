// Waiting for a cancellation token inside a race: `stopped(token)` completes when the token is
// cancelled, and also ends (quietly) when the surrounding operation cancels it, e.g. the losing side
// of `co_await (stopped(token) || work())`. A token's own `async_wait` cannot be withdrawn, so it
// cannot stand in such a race.
//
// The coroutine must run on a strand (or a one-thread executor): the token's callback posts the wake-up
// to the awaiting coroutine's executor, and that post must not run beside the wait it ends.
#pragma once

#include <asio/awaitable.hpp>

#include "common/async/cancellation.h"

namespace tovanik::transport::pipe {

asio::awaitable<void> stopped(common::async::CancellationToken token);

// A token cancelled as soon as either of two is (its registration lives as long as the result).
struct EitherStop {
  common::async::CancellationToken token;
  common::async::CancellationToken::Registration second;
};
EitherStop either(const common::async::CancellationToken& first, const common::async::CancellationToken& second);

}  // namespace tovanik::transport::pipe
