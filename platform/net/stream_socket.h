// Controls on a connected stream socket: ending one or both directions, bounding a blocking receive.
//
// Failures are the errno (positive). Thread safety: stateless; any thread.
#pragma once

#include <chrono>
#include <expected>

namespace platform::net {

enum class Direction { send, receive, both };

// Ends `which` direction of the connection (shutdown(2)); a peer sees the end of its input once the
// sending side is shut, and a thread blocked receiving on a socket shut for receiving wakes.
std::expected<void, int> shut_down(int fd, Direction which) noexcept;

// Makes a blocking receive on `fd` give up with EAGAIN after `wait` (SO_RCVTIMEO); zero waits forever.
std::expected<void, int> set_receive_timeout(int fd, std::chrono::milliseconds wait) noexcept;

// Looks at the input without taking it or waiting: true when bytes wait, false when the peer ended its
// sending side with nothing left; EAGAIN when neither is the case yet.
std::expected<bool, int> input_waiting(int fd) noexcept;

}  // namespace platform::net
