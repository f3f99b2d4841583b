// A `Udp` for tests that fails chosen calls and passes every other call to the real one, and counts the
// calls it is given.
//
// `fail_send_segments(error, times)` fails the next `times` segmented sends (every one with the default)
// with `error` without sending; `fail_receive` does the same for receives (single or batched).
// `largest_segment` is the largest segment size a segmented send was given (0 before the first). Thread-safe:
// one mutex guards the faults and the counts, never held across a real call.
#pragma once

#include <cstddef>
#include <limits>
#include <mutex>

#include "platform/net/udp.h"

namespace platform::net {

class FaultInjectingUdp : public Udp {
 public:
  static constexpr std::size_t kAlways = std::numeric_limits<std::size_t>::max();

  void fail_send_segments(int error, std::size_t times = kAlways) { set(send_, error, times); }
  void fail_receive(int error, std::size_t times = kAlways) { set(receive_, error, times); }

  std::size_t send_segments_calls() const {
    std::lock_guard lock(mu_);
    return send_.calls;
  }
  std::size_t largest_segment() const {
    std::lock_guard lock(mu_);
    return largest_segment_;
  }
  std::size_t receive_calls() const {
    std::lock_guard lock(mu_);
    return receive_.calls;
  }

  long send_segments(int fd, const sockaddr* to, socklen_t to_length, std::span<const std::uint8_t> bytes,
                     std::size_t segment) noexcept override {
    if (const int error = take(send_, segment)) return -error;
    return Udp::send_segments(fd, to, to_length, bytes, segment);
  }
  long receive(int fd, std::span<std::uint8_t> into, sockaddr* from, socklen_t from_capacity,
               Received& out) noexcept override {
    if (const int error = take(receive_)) return -error;
    return Udp::receive(fd, into, from, from_capacity, out);
  }
  long receive_many(int fd, std::span<ReceiveSlot> slots) noexcept override {
    if (const int error = take(receive_)) return -error;
    return Udp::receive_many(fd, slots);
  }

 private:
  struct Fault {
    int error = 0;
    std::size_t left = 0;
    std::size_t calls = 0;
  };

  void set(Fault& f, int error, std::size_t times) {
    std::lock_guard lock(mu_);
    f.error = error;
    f.left = times;
  }
  int take(Fault& f, std::size_t segment = 0) noexcept {
    std::lock_guard lock(mu_);
    ++f.calls;
    if (segment > largest_segment_) largest_segment_ = segment;
    if (f.left == 0 || f.error == 0) return 0;
    if (f.left != kAlways) --f.left;
    return f.error;
  }

  mutable std::mutex mu_;
  Fault send_;
  Fault receive_;
  std::size_t largest_segment_ = 0;
};

}  // namespace platform::net
