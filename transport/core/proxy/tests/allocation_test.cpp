// Allocations of the data path: once a tunnel runs, carrying more bytes through it allocates no more
// buffers (the pipes' two buffers are made when their directions start, the QUIC streams' bytes
// live in blocks that the connection reuses).
#include "common/testing/counting_allocator.h"
#include "transport/core/proxy/tests/tunnel_fixture.h"

#include "transport/core/pipe/pipe.h"
#include "transport/core/proxy/connect_request.h"

namespace {

using tovanik::transport::testing::Client;
using tovanik::transport::testing::Tunnel;
namespace proxy = tovanik::transport::proxy;

// Allocations (all threads) counted while the bytes flow.
struct Counted {
  std::size_t all = 0;
  std::size_t buffers = 0;       // of 1 KiB or more, while the bytes flow
  std::size_t pipe_buffers = 0;  // of the pipes' buffer size up to twice that, while the tunnel opens and carries its first round
};

std::size_t pipe_buffer_class() {
  namespace pipe = tovanik::transport::pipe;
  return common::testing::allocations_of_at_least(pipe::kBufferSize) -
         common::testing::allocations_of_at_least(2 * pipe::kBufferSize);
}

// Sends `total` bytes through a fresh tunnel to the echo server in 64 KiB rounds and reads each round back.
Counted allocations_carrying(Tunnel& t, std::size_t total) {
  const std::size_t opening = pipe_buffer_class();
  Client c(t.proxy->port());
  c.send("CONNECT x:1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read(proxy::kEstablished.size()).bytes, proxy::kEstablished);
  const std::string round(64 * 1024, 'x');
  c.send(round);  // the first round starts both pipes' directions on both sides
  EXPECT_EQ(c.discard(round.size()), round.size());
  const std::size_t pipe_buffers = pipe_buffer_class() - opening;
  const std::size_t before = common::testing::allocations();
  const std::size_t before_buffers = common::testing::allocations_of_at_least(1024);
  for (std::size_t done = 0; done < total; done += round.size()) {
    c.send(round);
    if (c.discard(round.size()) != round.size()) {
      ADD_FAILURE() << "the echo stopped after " << done << " bytes";
      break;
    }
  }
  const Counted counted{common::testing::allocations() - before,
                        common::testing::allocations_of_at_least(1024) - before_buffers, pipe_buffers};
  c.shut_write();
  EXPECT_EQ(c.read().end, Client::End::Eof);
  return counted;
}

TEST(DataPathAllocations, BuffersDoNotGrowWithTheBytesCarried) {
  Tunnel t;
  allocations_carrying(t, 256 << 10);  // warms the connection, its block pool and the run time's caches
  const Counted small = allocations_carrying(t, 1 << 20);
  const Counted large = allocations_carrying(t, 8 << 20);
  // Copying the carried bytes into fresh buffers (per write or per packet) would take thousands of
  // allocations of 1 KiB or more for 8 MiB; the blocks of a connection are reused instead. Small ones
  // remain per operation (Asio's coroutine frames and handlers, mostly from its per-thread caches).
  EXPECT_LE(small.buffers, 16u);
  EXPECT_LE(large.buffers, 16u);
  // A tunnel is two pipes (the proxy's and the forwarder's), each with one buffer per direction
  // (measured: exactly 4; the margin is for an allocation of the run time or the QUIC library that
  // happens to fall in the same size class).
  for (const Counted& c : {small, large}) {
    EXPECT_GE(c.pipe_buffers, 4u);
    EXPECT_LE(c.pipe_buffers, 8u);
  }
  std::printf("carrying 1 MiB: %zu allocations (%zu of 1 KiB or more); 8 MiB: %zu (%zu)\n", small.all, small.buffers,
              large.all, large.buffers);
}

}  // namespace
