// The front end's parts: the session's IndexOptions from the flags, and the relay over a real socket pair
// with pipes, a regular file and /dev/null as standard streams, its ends (input, service, parent, idle,
// interrupt) and the bytes the service sent right behind its ready reply.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/temp_tree.h"
#include "quarn/mcp/front_end.h"
#include "quarn/mcp/relay.h"

namespace quarn_mcp {
namespace {

using quarn_service::ClientError;
using quarn_service::ServiceConnection;
using platform::io::UniqueFd;

TEST(FrontEnd, IndexOptionsFromFlags) {
  struct Case {
    const char* name;
    void (*set)(Args&);
    bool warmup, content, watch;
  } cases[] = {
      {"defaults", [](Args&) {}, true, true, true},
      {"--no-warmup", [](Args& a) { a.no_warmup = true; }, false, false, true},
      {"--no-warmup --content-indexing",
       [](Args& a) { a.no_warmup = true, a.content_indexing = true; }, false, true, true},
      {"--no-content-indexing", [](Args& a) { a.no_content_indexing = true; }, true, false, true},
      {"both content flags", [](Args& a) { a.no_content_indexing = true, a.content_indexing = true; }, true, true, true},
      {"--no-watch", [](Args& a) { a.no_watch = true; }, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args a;
    c.set(a);
    const auto o = *index_options_from(a);
    EXPECT_EQ(o.warmup, c.warmup);
    EXPECT_EQ(o.content_indexing, c.content);
    EXPECT_EQ(o.watch, c.watch);
    EXPECT_FALSE(o.frecency_db);
    EXPECT_TRUE(o.extra_ignore.empty());
  }
  Args a;
  a.follow_symlinks = a.enable_home_scan = a.enable_root_scan = true;
  a.max_cached_files = 12;
  a.frecency_db_path = "missing-dir/db";
  const auto o = *index_options_from(a);
  EXPECT_TRUE(o.follow_symlinks && o.enable_home_scan && o.enable_root_scan);
  EXPECT_EQ(o.max_cached_files, 12u);
  EXPECT_EQ(o.frecency_db, (std::filesystem::current_path() / "missing-dir/db").string());
  a.frecency_db_path = "";
  EXPECT_EQ(index_options_from(a).error().display(), "cannot make an empty path absolute");
}

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    connection_.emplace(UniqueFd(sv[0]));
    service_.reset(sv[1]);
    settings_.input_fd = in_.read.get();
    settings_.output_fd = out_.write.get();
    settings_.recorded_parent = 0;
  }
  std::optional<ServiceConnection> connection_;
  UniqueFd service_;
  Pipe in_, out_;
  RelaySettings settings_;
};

TEST_F(Relay, CopiesBothWaysAndEndsWithInput) {
  // Bytes the service sent behind its reply line already sit in the connection's reader.
  ASSERT_TRUE(quarn_service::send_all(service_.get(), "ready-line\nearly"));
  ASSERT_EQ(*connection_->reader().fill(), true);
  connection_->reader().consume(std::string_view("ready-line\n").size());
  std::thread service([&] {
    char buf[16];
    const ssize_t n = ::read(service_.get(), buf, sizeof buf);
    std::string echoed = "echo:" + std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    (void)quarn_service::send_all(service_.get(), echoed);
  });
  ASSERT_TRUE(quarn_service::send_all(in_.write.get(), "ping"));
  std::thread feeder([&] {
    // Input ends once the echo has come back.
    std::string seen;
    char c;
    while (seen.size() < std::string("earlyecho:ping").size() && ::read(out_.read.get(), &c, 1) == 1) seen += c;
    EXPECT_EQ(seen, "earlyecho:ping");
    in_.write.reset();
  });
  EXPECT_EQ(relay(*connection_, settings_), RelayEnd::InputEnded);
  service.join();
  feeder.join();
}

TEST_F(Relay, DirectionsDoNotWaitForEachOther) {
  // The service writes its whole answer before it reads, and the client writes its whole request before
  // it reads: each far more than the socket and the pipes buffer. Both arrive whole.
  const std::string answer(2 << 20, 'a');
  const std::string request(2 << 20, 'r');
  std::string got_request, got_answer;
  std::thread service([&] {
    EXPECT_TRUE(quarn_service::send_all(service_.get(), answer));
    char buf[65536];
    while (got_request.size() < request.size()) {
      const ssize_t n = ::read(service_.get(), buf, sizeof buf);
      if (n <= 0) break;
      got_request.append(buf, static_cast<std::size_t>(n));
    }
  });
  std::thread reader([&] {
    char buf[65536];
    while (got_answer.size() < answer.size()) {
      const ssize_t n = ::read(out_.read.get(), buf, sizeof buf);
      if (n <= 0) break;
      got_answer.append(buf, static_cast<std::size_t>(n));
    }
  });
  std::thread writer([&] {
    EXPECT_TRUE(quarn_service::send_all(in_.write.get(), request));
    reader.join();
    service.join();
    in_.write.reset();
  });
  EXPECT_EQ(relay(*connection_, settings_), RelayEnd::InputEnded);
  writer.join();
  EXPECT_TRUE(got_request == request) << got_request.size();
  EXPECT_TRUE(got_answer == answer) << got_answer.size();
}

TEST_F(Relay, ServiceCloseIsDisconnected) {
  service_.reset();
  const auto r = relay(*connection_, settings_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "shared service disconnected");
}

TEST_F(Relay, RegularFileAndNullDeviceAsStandardStreams) {
  const common::testing::TempTree tree("quarn-relay");
  const auto path = tree.file("input", "line one\nline two\n");
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  settings_.input_fd = file.get();
  settings_.output_fd = null.get();
  EXPECT_EQ(relay(*connection_, settings_), RelayEnd::InputEnded);
  connection_.reset();  // shuts the sending side down
  EXPECT_EQ(read_all(service_.get()), "line one\nline two\n");
}

TEST_F(Relay, ParentGoneAndInactivity) {
  // A watchable parent that changes: the relay ends after its grace, whatever the idle timeout says.
  int calls = 0;
  settings_.recorded_parent = 1234;
  settings_.parent_id = [&] { return ++calls < 3 ? 1234 : 1; };
  settings_.tick = std::chrono::milliseconds(5);
  settings_.parent_grace = std::chrono::milliseconds(10);
  settings_.idle_timeout_secs = 1;
  EXPECT_EQ(relay(*connection_, settings_), RelayEnd::ParentGone);
  EXPECT_EQ(calls, 3);

  // No watchable parent: inactivity ends it once the idle timeout has passed.
  settings_.recorded_parent = 1;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(relay(*connection_, settings_), RelayEnd::Inactive);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST_F(Relay, InterruptEndsIt) {
  Pipe interrupt;
  settings_.interrupt_fd = interrupt.read.get();
  ASSERT_EQ(::write(interrupt.write.get(), "x", 1), 1);
  EXPECT_EQ(relay(*connection_, settings_), RelayEnd::Interrupted);
}

}  // namespace
}  // namespace quarn_mcp
