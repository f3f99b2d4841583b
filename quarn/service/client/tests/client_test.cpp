// The client library's pure parts and its files: endpoint records, durations and error texts, the
// service's environment, argument list and descriptor limit, exit statuses and start-up output.
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/testing/temp_tree.h"
#include "quarn/service/client/client.h"
#include "quarn/service/client/spawn.h"

namespace quarn_service {
namespace {

namespace fs = std::filesystem;

TEST(EndpointRecord, EncodesCompactlyAndReadsStrictly) {
  Endpoint e{"/tmp/s/0123456789abcdef.sock", std::string(32, 'a'), 7, std::string(64, 'b'), 42};
  const std::string text = encode_endpoint(e);
  EXPECT_EQ(text, R"({"name":"/tmp/s/0123456789abcdef.sock","token":")" + std::string(32, 'a') +
                      R"(","protocol":7,"build":")" + std::string(64, 'b') + R"(","pid":42})");
  EXPECT_EQ(decode_endpoint(text), e);
  EXPECT_EQ(decode_endpoint(R"( {"pid":42,"build":")" + std::string(64, 'b') + R"(","x":[1],"protocol":7,"token":")" +
                            std::string(32, 'a') + R"(","name":"/tmp/s/0123456789abcdef.sock"} )" "\n"),
            e);
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value"},
      {R"({"name":"a","token":"t","protocol":7,"build":"b"})", "missing field `pid`"},
      {R"({"name":"a","name":"b","token":"t","protocol":7,"build":"b","pid":1})", "duplicate field `name`"},
      {R"({"name":"a","token":"t","protocol":4294967296,"build":"b","pid":1})", "expected u32"},
      {R"({"name":"a","token":"t","protocol":7,"build":"b","pid":-1})", "expected u32"},
      {R"({"name":"a","token":"t","protocol":7,"build":"b","pid":1}x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto d = decode_endpoint(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_NE(d.error().find(c.error), std::string::npos) << d.error();
  }
}

TEST(ClientErrorText, DurationsAndVariants) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* text;
  } durations[] = {{seconds(90), "90s"}, {milliseconds(1500), "1.5s"}, {milliseconds(250), "250ms"},
                   {microseconds(1500), "1.5ms"}, {nanoseconds(2500), "2.5µs"}, {nanoseconds(7), "7ns"}};
  for (const auto& c : durations) EXPECT_EQ(format_duration(c.d), c.text);
  EXPECT_EQ(ClientError::unavailable(seconds(90)).display(), "no shared service became available within 90s");
  EXPECT_EQ(ClientError::startup_failed("exit status: 3", "").display(), "shared service failed to start (exit status: 3)");
  EXPECT_EQ(ClientError::startup_failed("exit status: 3", "boom").display(),
            "shared service failed to start (exit status: 3): boom");
  EXPECT_EQ(ClientError::stop_refused(2).display(),
            "2 of the running services refused to stop; disconnect their clients first");
  EXPECT_EQ(ClientError::build_collision("r", "e").display(),
            "the service of build r owns this build's namespace files; use another service namespace for build e");
  EXPECT_EQ(ClientError::disconnected().display(), "shared service disconnected");
}

TEST(ServiceStart, EnvironmentAllowList) {
  const std::vector<std::string> env = {"HOME=/h", "PATH=/bin", "LANG=C", "LC_ALL=C", "XDG_STATE_HOME=/s",
                                        "QUARN_MCP_SERVICE_DIR=/d", "SHELL=/bin/sh", "TERM=xterm", "SSH_AUTH_SOCK=/a",
                                        "EDITOR=vi", "LC=short", "TZ=UTC", std::string("BAD\xff=1"), "MIMALLOC_VERBOSE=1"};
  EXPECT_EQ(filter_environment(env),
            (std::vector<std::string>{"HOME=/h", "PATH=/bin", "LANG=C", "LC_ALL=C", "XDG_STATE_HOME=/s",
                                      "QUARN_MCP_SERVICE_DIR=/d", "TZ=UTC", "MIMALLOC_VERBOSE=1"}));
}

TEST(ServiceStart, DescriptorLimit) {
  const auto nr_open = [] { return std::int64_t{24'576}; };
  const auto broken = [] { return std::int64_t{0}; };
  EXPECT_EQ(descriptor_limit(RLIM_INFINITY, nr_open), 24'576u);
  EXPECT_EQ(descriptor_limit(std::nullopt, nr_open), 24'576u);
  EXPECT_EQ(descriptor_limit(RLIM_INFINITY, broken), 1'048'576u);
  EXPECT_EQ(descriptor_limit(1024, nr_open), 1024u);
  EXPECT_EQ(descriptor_limit(std::uint64_t{1} << 40, nr_open), 2'147'483'647u);
}

class ServiceFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tree_.path("service");
    ns_.emplace(std::move(*Namespace::open(dir_)));
  }
  common::testing::TempTree tree_{"quarn-client"};
  fs::path dir_;
  std::optional<Namespace> ns_;
};

TEST_F(ServiceFilesTest, ArgumentsInOrder) {
  LaunchSettings l;
  l.executable = "/bin/true";
  l.log_level = "debug";
  l.idle_timeout_secs = 5;
  l.full_parallel_indexing = true;
  const std::string fp(64, 'c');
  EXPECT_EQ(*service_arguments(l, *ns_, fp),
            (std::vector<std::string>{"--service", "--service-dir", ns_->path().string(), "--idle-timeout-secs", "5",
                                      "--service-build", fp, "--log-level", "debug", "--full-parallel-indexing=true"}));
  l.log_file = "rel/q.log";
  const auto args = *service_arguments(l, *ns_, fp);
  EXPECT_EQ(args[9], "--log-file");
  EXPECT_EQ(args[10], (fs::current_path() / "rel/q.log").string());
  l.log_file = fs::path();
  EXPECT_EQ(service_arguments(l, *ns_, fp).error().display(), "cannot make an empty path absolute");
}

TEST_F(ServiceFilesTest, StartupErrorIsTheTrimmedTail) {
  const auto files = *ServiceFiles::for_build(std::string(64, 'd'));
  EXPECT_EQ(startup_error(*ns_, files).rfind("service output unavailable: Cannot open ", 0), 0u);
  ASSERT_TRUE(ns_->write_atomic(files.stderr_file(), std::string(9'990, 'x') + " last words \n"));
  EXPECT_EQ(startup_error(*ns_, files), std::string(4'096 - 13, 'x') + " last words");
  ASSERT_TRUE(ns_->write_atomic(files.stderr_file(), " \n\t "));
  EXPECT_EQ(startup_error(*ns_, files), "");
  // A character cut by the window becomes one replacement character.
  ASSERT_TRUE(ns_->write_atomic(files.stderr_file(), "\xc3\xa9" + std::string(4'095, 'y')));
  EXPECT_EQ(startup_error(*ns_, files), "\xef\xbf\xbd" + std::string(4'095, 'y'));
}

TEST_F(ServiceFilesTest, LockProbes) {
  const auto files = *ServiceFiles::for_build(std::string(64, 'e'));
  EXPECT_TRUE(try_lock_file(*ns_, files.startup_lock_file()).free) << "a missing lock file is free";
  EXPECT_EQ(owner_is_free(*ns_, files.id()), true);
  auto held = ns_->open_file(files.owner_lock_file(), true);
  ASSERT_EQ(::flock(held->get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(owner_is_free(*ns_, files.id()), false);
  EXPECT_FALSE(try_lock_file(*ns_, files.owner_lock_file()).free);
  held->reset();
  EXPECT_TRUE(try_lock_file(*ns_, files.owner_lock_file()).free);
}

TEST(ServiceStart, ExitStatusTexts) {
  struct Case {
    const char* script;
    std::string text;
  } cases[] = {{"exit 3", "exit status: 3"}, {"kill -9 $$", "signal: 9 (SIGKILL)"}};
  for (const auto& c : cases) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", c.script, nullptr);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(exit_status_text(status), c.text);
  }
}

}  // namespace
}  // namespace quarn_service
