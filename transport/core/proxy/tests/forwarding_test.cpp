// The host side against real dialling endpoints of chosen keys: admission limits and close codes,
// key sets, the first-stream deadline, a target that refuses TCP, the forward call's errors, and the
// refusals and route the dialling side records.
#include "transport/core/proxy/tests/tunnel_fixture.h"

#include <expected>
#include <stdexcept>

#include <asio/use_awaitable.hpp>

#include "transport/core/forward/admission.h"
#include "transport/core/forward/forwarder.h"

namespace {

using namespace tovanik::transport;
using tovanik::transport::p2p::testing::eventually;
using tovanik::transport::p2p::testing::Runtime;
using tovanik::transport::testing::bind_endpoint;
using tovanik::transport::testing::EchoServer;
namespace fw = forward;

p2p::SecretKey secret(std::uint8_t n) { return *p2p::SecretKey::from_bytes(std::vector<std::uint8_t>(32, n)); }
std::string id_text(std::uint8_t n) { return secret(n).public_key().to_string(); }

// A host endpoint forwarding to `target`, and plain p2p endpoints that dial it with chosen keys.
struct Host {
  Host(Runtime& rt, const std::string& target, std::chrono::milliseconds first_stream = std::chrono::seconds(10))
      : rt(rt) {
    a = bind_endpoint(rt, 1);
    auto settings = a->shared()->settings();
    settings.first_stream = first_stream;
    a->shared()->replace_settings(std::move(settings));
    EXPECT_TRUE(a->forward(target).has_value());
  }
  ~Host() { rt.run(a->close()); }

  std::size_t admitted() {
    auto cell = a->shared()->lock()->admission;
    std::lock_guard lock(cell->mutex);
    return cell->admission.admitted().size();
  }
  std::uint64_t newest_seq() {
    auto cell = a->shared()->lock()->admission;
    std::lock_guard lock(cell->mutex);
    const auto& all = cell->admission.admitted();
    return all.empty() ? UINT64_MAX : all.back().seq;
  }
  p2p::PeerAddress address() {
    auto host = a->address();
    return *endpoint::parse_host(host.endpoint_id, {}, host.direct_addresses);
  }
  // Dials from a fresh endpoint with key `n`; the connection, or the connect's error.
  std::expected<p2p::Connection, p2p::P2pError> connect(std::uint8_t n) {
    p2p::EndpointOptions options;
    options.secret_key = secret(n);
    auto bound = rt.run(p2p::Endpoint::bind(rt.executor(), std::move(options)));
    if (!bound) return p2p::p2p_failure(bound.error().kind, "bind: " + bound.error().message);
    clients.push_back(*bound);
    return rt.run(clients.back()->connect(address(), std::string(fw::kAlpn)));
  }
  // Dials with key `n` where the host admits it; waits until the host has decided (admitted or closed it).
  p2p::Connection dial(std::uint8_t n) {
    const std::uint64_t before = newest_seq();
    auto connection = connect(n);
    if (!connection) throw std::runtime_error("the dial failed: " + connection.error().message);
    p2p::Connection c = *connection;
    EXPECT_TRUE(eventually([&] { return newest_seq() != before || c.close_reason().has_value(); }));
    return c;
  }
  // Dials with key `n` where the host refuses it: the code it closed the connection with. A close sent right
  // after the handshake can reach the dialler before its connect returns; the connect then fails with it.
  std::uint64_t refusal(std::uint8_t n, std::string* reason = nullptr);

  Runtime& rt;
  std::shared_ptr<endpoint::Endpoint> a;
  std::vector<std::shared_ptr<p2p::Endpoint>> clients;
};

// The code the host closed `c` with (0 while it is open), waiting for it to arrive (a failure bound only).
std::uint64_t closed_code(const p2p::Connection& c, std::string* reason = nullptr) {
  eventually([&] { return c.close_reason().has_value(); });
  auto why = c.close_reason();
  if (!why) return 0;
  if (reason) *reason = why->reason;
  return why->kind == p2p::ConnectionError::Kind::ApplicationClosed ? why->code : 1000;
}

std::uint64_t Host::refusal(std::uint8_t n, std::string* reason) {
  auto connection = connect(n);
  if (connection) return closed_code(*connection, reason);
  // The close as the connect's error: "closed by the peer with code N: reason".
  constexpr std::string_view kPeerClosed = "closed by the peer with code ";
  const std::string& text = connection.error().message;
  if (!text.starts_with(kPeerClosed)) {
    ADD_FAILURE() << "the dial failed: " << text;
    return 1000;
  }
  std::size_t used = 0;
  const std::uint64_t code = std::stoull(text.substr(kPeerClosed.size()), &used);
  const std::string rest = text.substr(kPeerClosed.size() + used);
  if (reason) *reason = rest.starts_with(": ") ? rest.substr(2) : std::string();
  return code;
}

// Opens a stream, writes a little and reads: "reset N" when the host reset it with code N.
asio::awaitable<std::string> stream_outcome(p2p::Connection c) {
  auto bi = co_await c.open_bi();
  if (!bi) co_return "open failed";
  const std::vector<std::uint8_t> data(3, 7);
  (void)co_await bi->send.write_all(data);
  std::vector<std::uint8_t> buf(16);
  auto n = co_await bi->recv.read_some(buf);
  if (n) co_return "read gave data or end";
  if (n.error().kind != p2p::StreamError::Kind::Reset) co_return n.error().message();
  std::string out = "reset ";
  out.append(std::to_string(n.error().code));
  co_return out;
}

bool stays_open(const p2p::Connection& c) {
  return !eventually([&] { return c.close_reason().has_value(); }, std::chrono::milliseconds(200));
}

TEST(Forwarding, AdmissionLimitsAndCloseCodes) {
  Runtime rt(4);
  EchoServer target(rt.executor());
  Host h(rt, target.address());
  std::string reason;

  // Unstated: 2 per key, a third gets code 1.
  auto u1 = h.dial(2);
  auto u2 = h.dial(2);
  EXPECT_EQ(h.refusal(2, &reason), fw::kNoPlace);
  EXPECT_EQ(reason, "this key holds its share of connections");
  EXPECT_TRUE(stays_open(u1));
  EXPECT_TRUE(stays_open(u2));

  // 8 unstated in all: the ninth key replaces the oldest idle one.
  std::vector<p2p::Connection> others;
  for (std::uint8_t k = 3; k <= 8; ++k) others.push_back(h.dial(k));
  EXPECT_EQ(h.admitted(), 8u);
  auto ninth = h.dial(9);
  EXPECT_EQ(closed_code(u1, &reason), fw::kReplaced);
  EXPECT_EQ(reason, "replaced by a newer connection");
  EXPECT_TRUE(stays_open(ninth));

  // Stated: 4 per key, the oldest idle goes; stated keys are outside the unstated total.
  auto bad = h.a->admit_keys({id_text(10), "not a key"}, {id_text(10), id_text(11), "nor this"});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(*bad, (std::vector<std::string>{"not a key", "nor this"}));
  std::vector<p2p::Connection> stated;
  for (int i = 0; i < 5; ++i) stated.push_back(h.dial(10));
  EXPECT_EQ(closed_code(stated[0]), fw::kReplaced);
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(stays_open(stated[static_cast<std::size_t>(i)]));
  // Removed and not stated: refused with code 4.
  EXPECT_EQ(h.refusal(11, &reason), fw::kRemoved);
  EXPECT_EQ(reason, "the device that stated this key was removed");

  // Moving key 10 to removed closes its connections now (code 4), and later ones too.
  ASSERT_TRUE(h.a->admit_keys({}, {id_text(10)}).has_value());
  for (int i = 1; i < 5; ++i) EXPECT_EQ(closed_code(stated[static_cast<std::size_t>(i)]), fw::kRemoved);
  EXPECT_EQ(h.refusal(10), fw::kRemoved);

  // disconnect: code 5; bad texts come back.
  auto left = h.a->disconnect({id_text(9), "zz"});
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, std::vector<std::string>{"zz"});
  EXPECT_EQ(closed_code(ninth, &reason), fw::kDisconnected);
  EXPECT_EQ(reason, "the device stated another key");
  EXPECT_TRUE(stays_open(u2));
}

TEST(Forwarding, FirstStreamDeadlineAndARefusingTarget) {
  Runtime rt(4);
  // A target port with nothing listening.
  std::uint16_t closed_port = 0;
  {
    asio::ip::tcp::acceptor probe(rt.executor(), {asio::ip::address_v4::loopback(), 0});
    closed_port = probe.local_endpoint().port();
  }
  // The deadline must outlast dialling `busy` and opening its first stream on a loaded machine.
  Host h(rt, "127.0.0.1:" + std::to_string(closed_port), std::chrono::seconds(3));
  auto idle = h.dial(2);
  auto busy = h.dial(3);
  // Every stream is reset with code 1 (the target refuses), and the connection serves on.
  for (int i = 0; i < 2; ++i) {
    const std::string outcome = rt.run(stream_outcome(busy));
    EXPECT_EQ(outcome, "reset 1");
  }
  EXPECT_EQ(closed_code(idle), fw::kNoStream);
  EXPECT_TRUE(stays_open(busy));  // a stream once opened lifts the deadline for good
}

TEST(Forwarding, ForwardCallErrors) {
  Runtime rt(2);
  auto a = bind_endpoint(rt, 1);
  struct Bad {
    std::string target;
    std::string message_prefix;
  };
  const std::vector<Bad> bad = {
      {"localhost:80", "invalid forward target localhost:80: "},
      {"127.0.0.1", "invalid forward target 127.0.0.1: "},
      {"[::1]", "invalid forward target [::1]: "},
  };
  for (const auto& b : bad) {
    auto r = a->forward(b.target);
    ASSERT_FALSE(r.has_value()) << b.target;
    EXPECT_TRUE(r.error().message().starts_with(b.message_prefix)) << r.error().message();
    EXPECT_GT(r.error().message().size(), b.message_prefix.size());
  }
  EXPECT_TRUE(a->forward("[::1]:8080").has_value());
  EXPECT_EQ(a->forward("[::1]:8080").error().message(), "the endpoint already forwards");
  rt.run(a->close());
  auto b = bind_endpoint(rt, 2);
  rt.run(b->close());
  EXPECT_EQ(b->forward("127.0.0.1:1").error().message(), "the endpoint is closed");
  EXPECT_EQ(b->admit_keys({}, {}).error().message(), "the endpoint is closed");
  EXPECT_EQ(b->disconnect({}).error().message(), "the endpoint is closed");
}

TEST(Forwarding, ForwardDuringARebindStartsWithTheNewGeneration) {
  Runtime rt(4);
  EchoServer target(rt.executor());
  auto a = bind_endpoint(rt, 1);
  ASSERT_TRUE(rt.run(a->rebind()).has_value());
  ASSERT_TRUE(a->forward(target.address()).has_value());
  ASSERT_TRUE(a->admit_keys({id_text(4)}, {}).has_value());
  ASSERT_TRUE(rt.run(a->rebind()).has_value());
  // The key sets survived; the new generation forwards.
  auto b = bind_endpoint(rt, 4);
  auto host = a->address();
  auto opened = rt.run(b->shared()->open_stream(*endpoint::parse_host(host.endpoint_id, {}, host.direct_addresses),
                                                common::async::CancellationToken()));
  ASSERT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
  {
    auto cell = a->shared()->lock()->admission;
    std::lock_guard lock(cell->mutex);
    EXPECT_TRUE(cell->admission.stated().contains(secret(4).public_key()));
  }
  rt.run(b->close());
  rt.run(a->close());
}

std::size_t admitted(endpoint::Endpoint& host) {
  auto cell = host.shared()->lock()->admission;
  std::lock_guard lock(cell->mutex);
  return cell->admission.admitted().size();
}

TEST(Dialling, RefusalsRouteAndRedial) {
  Runtime rt(4);
  EchoServer target(rt.executor());
  auto a = bind_endpoint(rt, 1);
  ASSERT_TRUE(a->forward(target.address()).has_value());
  ASSERT_TRUE(a->admit_keys({}, {id_text(5)}).has_value());
  auto b = bind_endpoint(rt, 5);
  const auto host_text = a->address();
  const auto host = *endpoint::parse_host(host_text.endpoint_id, {}, host_text.direct_addresses);
  const std::string a_id = host_text.endpoint_id;

  EXPECT_EQ(b->route(a_id), std::nullopt);  // never dialled
  EXPECT_EQ(b->route("not a key"), std::nullopt);
  EXPECT_EQ(b->refusal("not a key"), std::nullopt);
  // Removed: the host closes the dialled connection with code 4.
  (void)rt.run(b->shared()->open_stream(host, common::async::CancellationToken()));
  EXPECT_TRUE(eventually([&] { return b->refusal(a_id) == endpoint::Refusal::Removed; }));
  // Stated now: the closed connection is replaced by a new dial at once (no failed attempt), which clears the refusal.
  ASSERT_TRUE(a->admit_keys({id_text(5)}, {}).has_value());
  auto opened = rt.run(b->shared()->open_stream(host, common::async::CancellationToken()));
  ASSERT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
  EXPECT_EQ(b->refusal(a_id), std::nullopt);
  EXPECT_TRUE(eventually([&] { return b->route(a_id) == p2p::Route::Direct; }));
  // Code 5 records nothing, and the next stream dials again without a failure.
  ASSERT_TRUE(eventually([&] { return admitted(*a) == 1; }));
  ASSERT_TRUE(a->disconnect({id_text(5)}).has_value());
  EXPECT_TRUE(eventually([&] { return !b->route(a_id).has_value(); }));
  EXPECT_EQ(b->refusal(a_id), std::nullopt);
  ASSERT_TRUE(rt.run(b->shared()->open_stream(host, common::async::CancellationToken())).has_value());

  // No place: a third endpoint of one unstated key.
  auto c1 = bind_endpoint(rt, 6);
  auto c2 = bind_endpoint(rt, 6);
  auto c3 = bind_endpoint(rt, 6);
  ASSERT_TRUE(eventually([&] { return admitted(*a) == 1; }));
  for (auto* c : {&c1, &c2}) {
    const std::size_t before = admitted(*a);
    ASSERT_TRUE(rt.run((*c)->shared()->open_stream(host, common::async::CancellationToken())));
    ASSERT_TRUE(eventually([&] { return admitted(*a) == before + 1; }));
  }
  (void)rt.run(c3->shared()->open_stream(host, common::async::CancellationToken()));
  EXPECT_TRUE(eventually([&] { return c3->refusal(a_id) == endpoint::Refusal::NoPlace; }));
  EXPECT_EQ(c1->refusal(a_id), std::nullopt);

  // After close: no stream, no route.
  rt.run(b->close());
  EXPECT_FALSE(rt.run(b->shared()->open_stream(host, common::async::CancellationToken())).has_value());
  EXPECT_EQ(b->route(a_id), std::nullopt);
  for (auto* c : {&c1, &c2, &c3}) rt.run((*c)->close());
  rt.run(a->close());
}

TEST(Dialling, RouteIsNoneDuringADial) {
  Runtime rt(4);
  auto b = bind_endpoint(rt, 2);
  // A host at an address where nobody answers: the dial takes until the handshake gives up.
  const auto gone = *endpoint::parse_host(id_text(1), {}, {"127.0.0.1:9"});
  auto done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(rt.executor(),
                 [](std::shared_ptr<endpoint::Shared> s, p2p::PeerAddress h,
                    std::shared_ptr<std::atomic<bool>> d) -> asio::awaitable<void> {
                   (void)co_await s->open_stream(h, common::async::CancellationToken());
                   d->store(true);
                 }(b->shared(), gone, done),
                 asio::detached);
  ASSERT_TRUE(eventually([&] { return b->shared()->lock()->hosts.contains(gone.id); }));
  EXPECT_EQ(b->route(id_text(1)), std::nullopt);
  rt.run(b->close());
  EXPECT_TRUE(eventually([&] { return done->load(); }));
}

}  // namespace
