// Test helpers for p2p streams: a seeded byte pattern, writing all of it and reading to the end.
// Both coroutines answer an empty text on success and the error's text otherwise.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "transport/core/p2p/endpoint.h"

namespace tovanik::transport::p2p::testing {

inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> out(size);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, size - i));
  }
  return out;
}

// Writes in 64 KiB pieces, finishes, and waits until the peer acknowledged everything.
inline asio::awaitable<std::string> send_all(SendStream& stream, const std::vector<std::uint8_t>& data) {
  constexpr std::size_t kPiece = 64 * 1024;
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    auto wrote = co_await stream.write_all(std::span(data).subspan(at, std::min(kPiece, data.size() - at)));
    if (!wrote) co_return wrote.error().message();
  }
  stream.finish();
  auto done = co_await stream.finished();
  if (!done) co_return done.error().message();
  co_return std::string();
}

inline asio::awaitable<std::string> read_all(RecvStream& stream, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n) co_return n.error().message();
    if (*n == 0) co_return std::string();
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

}  // namespace tovanik::transport::p2p::testing
