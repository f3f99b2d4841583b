// The client library's pure parts and its files: endpoint records, durations and error texts, the
// service's environment and argument list, failed starts, exit statuses and start-up output.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/temp_tree.h"
#include "platform/fs/fault_injection.h"
#include "platform/fs/fs.h"
#include "platform/process/fault_injection.h"
#include "quarn/service/client/client.h"
#include "quarn/service/client/connect.h"
#include "quarn/service/client/spawn.h"

namespace quarn_service {
namespace {

namespace fs = std::filesystem;

// The written form is pinned byte for byte, key order included, because it is a file that separate
// processes exchange. Reading is looser about layout but strict about the fields it knows.
TEST(EndpointRecord, EncodesCompactlyAndReadsStrictly) {
  Endpoint e{"/tmp/s/0123456789abcdef.sock", std::string(32, 'a'), 7, std::string(64, 'b'), 42};
  const std::string text = encode_endpoint(e);
  EXPECT_EQ(text, R"({"name":"/tmp/s/0123456789abcdef.sock","token":")" + std::string(32, 'a') +
                      R"(","protocol":7,"build":")" + std::string(64, 'b') + R"(","pid":42})");
  EXPECT_EQ(decode_endpoint(text), e);
  // The same record with its keys reversed, an unknown key "x" holding an array, and white space
  // around the object still decodes to an equal value.
  EXPECT_EQ(decode_endpoint(R"( {"pid":42,"build":")" + std::string(64, 'b') + R"(","x":[1],"protocol":7,"token":")" +
                            std::string(32, 'a') + R"(","name":"/tmp/s/0123456789abcdef.sock"} )" "\n"),
            e);
  // Each text breaks one rule. 4294967296 is 2^32, one more than a u32 can hold, and -1 lies below
  // its range; both must be refused, not wrapped.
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
    // Matched as a substring, so the decoder's message may hold more than the part named in the
    // table.
    EXPECT_NE(d.error().text.find(c.error), std::string::npos) << d.error();
  }
}

// The unit is the largest one that gives at least 1: 1,500 µs becomes "1.5ms", while 250 ms stays
// "250ms" and does not turn into "0.25s".
TEST(ClientErrorText, DurationsAndVariants) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* text;
  } durations[] = {{seconds(90), "90s"}, {milliseconds(1500), "1.5s"}, {milliseconds(250), "250ms"},
                   {microseconds(1500), "1.5ms"}, {nanoseconds(2500), "2.5µs"}, {nanoseconds(7), "7ns"}};
  for (const auto& c : durations) EXPECT_EQ(format_duration(c.d), c.text);
  EXPECT_EQ(ClientError::unavailable(seconds(90)).display(), "no shared service became available within 90s");
  // With no captured output the colon is left out too, so the message does not end in an empty
  // detail.
  EXPECT_EQ(ClientError::startup_failed("exit status: 3", "").display(), "shared service failed to start (exit status: 3)");
  EXPECT_EQ(ClientError::startup_failed("exit status: 3", "boom").display(),
            "shared service failed to start (exit status: 3): boom");
  EXPECT_EQ(ClientError::stop_refused(2).display(),
            "2 of the running services refused to stop; disconnect their clients first");
  EXPECT_EQ(ClientError::build_collision("r", "e").display(),
            "the service of build r owns this build's namespace files; use another service namespace for build e");
  EXPECT_EQ(ClientError::disconnected().display(), "shared service disconnected");
}

// The result keeps the input's order. "LC=short" is dropped because the prefix is "LC_" with its
// underscore, and the entry with the byte 0xff because its name is not valid UTF-8.
TEST(ServiceStart, EnvironmentAllowList) {
  const std::vector<std::string> env = {"HOME=/h", "PATH=/bin", "LANG=C", "LC_ALL=C", "XDG_STATE_HOME=/s",
                                        "QUARN_MCP_SERVICE_DIR=/d", "SHELL=/bin/sh", "TERM=xterm", "SSH_AUTH_SOCK=/a",
                                        "EDITOR=vi", "LC=short", "TZ=UTC", std::string("BAD\xff=1"), "MIMALLOC_VERBOSE=1"};
  EXPECT_EQ(filter_environment(env),
            (std::vector<std::string>{"HOME=/h", "PATH=/bin", "LANG=C", "LC_ALL=C", "XDG_STATE_HOME=/s",
                                      "QUARN_MCP_SERVICE_DIR=/d", "TZ=UTC", "MIMALLOC_VERBOSE=1"}));
}

// The endpoint file is read through the service directory's file system: a read that breaks off is the
// attempt's reason to wait, never a half-read record.
TEST(EndpointRecord, AFailedReadIsNotReady) {
  common::testing::TempTree tree("quarn-client");
  // Declared before the namespace that is given its address, so it is destroyed after it.
  platform::fs::FaultInjectingFileSystem files;
  auto ns = Namespace::open(tree.path("service"), &files);
  ASSERT_TRUE(ns.has_value()) << ns.error().display();
  const std::string fp(64, 'c');
  const auto names = ServiceFiles::for_build(fp);
  ASSERT_TRUE(names.has_value());
  const Endpoint e{(tree.path("s.sock")).native(), std::string(32, 'a'), 7, fp, 42};
  ASSERT_TRUE(ns->write_atomic(names->endpoint_file(), encode_endpoint(e)));
  // A good read first shows that the record itself is sound, so the failure below comes from the
  // injected fault alone.
  ASSERT_EQ(read_endpoint(*ns, names->endpoint_file()), e);

  files.fail_read(names->endpoint_file(), EIO, 10);
  const auto broken = read_endpoint(*ns, names->endpoint_file());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().display(), "Input/output error (os error 5)");
  Request status;
  // NotReady is the kind that makes connect_service log the reason and go on waiting; Failed would
  // end the call on what may be a passing read error.
  const Attempt a = try_endpoint(*ns, *names, fp, status);
  EXPECT_EQ(a.kind, Attempt::Kind::NotReady);
  EXPECT_EQ(a.reason, "Input/output error (os error 5)");
}

// Gives each test its own namespace in a fresh temporary tree. The namespace sits in an optional
// because it can only be opened once the path is known, and it is declared after the tree so that
// it is destroyed first.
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
  // Nine entries come before the log file: "--service", three flags with their values, and the log
  // level pair. The new flag therefore lands at index 9 and its path at 10.
  l.log_file = "rel/q.log";
  const auto args = *service_arguments(l, *ns_, fp);
  EXPECT_EQ(args[9], "--log-file");
  EXPECT_EQ(args[10], (fs::current_path() / "rel/q.log").string());
  // An optional that holds an empty path differs from an unset one: it was asked for and cannot be
  // resolved, so it is an error and not a missing flag.
  l.log_file = fs::path();
  EXPECT_EQ(service_arguments(l, *ns_, fp).error().display(), "cannot make an empty path absolute");
}

TEST_F(ServiceFilesTest, StartupErrorIsTheTrimmedTail) {
  const auto files = *ServiceFiles::for_build(std::string(64, 'd'));
  // The file is opened without being created here, so before any start the failure to open it
  // becomes the text.
  EXPECT_EQ(startup_error(*ns_, files).rfind("service output unavailable: Cannot open ", 0), 0u);
  // The file has 9,990 + 13 = 10,003 bytes, so the window starts at 5,907. It holds 4,083 x's and
  // the 13 bytes of the ending, whose last two, a space and a newline, are trimmed.
  ASSERT_TRUE(ns_->write_atomic(files.stderr_file(), std::string(9'990, 'x') + " last words \n"));
  EXPECT_EQ(startup_error(*ns_, files), std::string(4'096 - 13, 'x') + " last words");
  ASSERT_TRUE(ns_->write_atomic(files.stderr_file(), " \n\t "));
  // Output of white space alone counts as none, which lets the startup error text drop its colon.
  EXPECT_EQ(startup_error(*ns_, files), "");
  // A character cut by the window becomes one replacement character.
  ASSERT_TRUE(ns_->write_atomic(files.stderr_file(), "\xc3\xa9" + std::string(4'095, 'y')));
  // The file has 4,097 bytes, so the window starts at offset 1, on the second byte of the two-byte
  // character. That lone byte decodes to U+FFFD, written here as its three UTF-8 bytes.
  EXPECT_EQ(startup_error(*ns_, files), "\xef\xbf\xbd" + std::string(4'095, 'y'));
}

TEST_F(ServiceFilesTest, LockProbes) {
  const auto files = *ServiceFiles::for_build(std::string(64, 'e'));
  EXPECT_TRUE(try_lock_file(*ns_, files.startup_lock_file()).free) << "a missing lock file is free";
  EXPECT_EQ(owner_is_free(*ns_, files.id()), true);
  auto held = ns_->open_file(files.owner_lock_file(), true);
  // The lock is taken in this same process through another descriptor, and the probes below must
  // still see it as held. A lock that belonged to the process instead of the open file would look
  // free to them.
  ASSERT_EQ(platform::fs::system().try_lock(held->get()), 0);
  EXPECT_EQ(owner_is_free(*ns_, files.id()), false);
  EXPECT_FALSE(try_lock_file(*ns_, files.owner_lock_file()).free);
  // Closing the descriptor is enough to release the lock, and a service that dies gives up its
  // ownership in the same way.
  held->reset();
  EXPECT_TRUE(try_lock_file(*ns_, files.owner_lock_file()).free);
}

// A start whose program cannot run fails with the system's text, directly and through connect_service,
// and leaves no child behind.
TEST_F(ServiceFilesTest, ExecFailuresKeepTheirTexts) {
  const fs::path plain = tree_.path("plain-file");
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  // Without any execute bit the exec is refused with EACCES, even for root.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    fs::path executable;
    const char* text;
  } cases[] = {{tree_.path("missing"), "No such file or directory (os error 2)"},
               {plain, "Permission denied (os error 13)"}};
  const std::string fp(64, 'f');
  for (const auto& c : cases) {
    LaunchSettings l;
    l.executable = c.executable;
    auto started = spawn_service(l, *ns_, fp);
    ASSERT_FALSE(started) << c.executable;
    EXPECT_EQ(started.error().display(), c.text);
    // Neither error is ETXTBSY, so connect_service returns it from its first start without
    // retrying. The 20 seconds are only an upper bound and are not waited out.
    auto session = connect_service(*ns_, fp, Request{}, l, std::chrono::seconds(20));
    ASSERT_FALSE(session) << c.executable;
    EXPECT_EQ(session.error().display(), c.text);
  }
}

// Failures of the start's own steps reach the caller as the system's text; the stderr file is closed.
TEST_F(ServiceFilesTest, SpawnStepFailuresKeepTheirTexts) {
  platform::process::FaultInjectingProcesses processes;
  LaunchSettings l;
  l.executable = "/bin/true";
  l.processes = &processes;
  const std::string fp(64, 'a');
  struct Case {
    // A pointer to the member that arms the fault: an errno value turns it on, and 0 at the end of
    // each round turns it off so that the cases do not mix.
    void (platform::process::FaultInjectingProcesses::*fail)(int);
    int error;
    const char* text;
  } cases[] = {
      {&platform::process::FaultInjectingProcesses::fail_pipe, EMFILE, "Too many open files (os error 24)"},
      {&platform::process::FaultInjectingProcesses::fail_fork, EAGAIN, "Resource temporarily unavailable (os error 11)"},
      {&platform::process::FaultInjectingProcesses::fail_exec, ETXTBSY, "Text file busy (os error 26)"},
  };
  // Each case starts twice, once directly and once through connect_service, which makes 6 starts.
  // Only ETXTBSY adds retries, 20 of them at 25 ms, or about half a second, well within the
  // deadline. The total is 26.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    (processes.*c.fail)(c.error);
    auto started = spawn_service(l, *ns_, fp);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), c.text);
    auto session = connect_service(*ns_, fp, Request{}, l, std::chrono::seconds(20));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().display(), c.text);
    (processes.*c.fail)(0);
  }
  // Text-file-busy is tried again: 20 retries after the first attempt, then its error stands.
  EXPECT_EQ(processes.spawns(), 2u + 2u + 2u + 20u);
  // An empty log path fails before any child is tried.
  l.log_file = fs::path();
  // The path is rejected while the arguments are built, which comes before the call that starts a
  // process, so the count stays at 26.
  EXPECT_EQ(spawn_service(l, *ns_, fp).error().display(), "cannot make an empty path absolute");
  EXPECT_EQ(processes.spawns(), 26u);
}

// Dropping the handle: a child that has exited is collected on the spot; a running one goes to a collector
// thread; when no thread can be started, the child is let go uncollected.
TEST(ServiceStart, DroppingTheHandleCollectsTheChild) {
  platform::process::FaultInjectingProcesses processes;
  // Signal 0 only tests whether the pid exists, and a zombie still does, so this turns true only
  // after the child has been collected. It polls because the collector thread works at its own
  // pace.
  const auto gone = [](platform::process::Pid pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ::kill(pid, 0) != 0;
  };
  auto exited = processes.spawn({"/bin/sh", {"sh", "-c", "exit 0"}, {}});
  ASSERT_TRUE(exited);
  siginfo_t info{};
  // Waiting here makes sure the destructor finds an exited child. WNOWAIT leaves the exit status
  // in place, so the collecting is still the destructor's to do.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*exited), &info, WEXITED | WNOWAIT), 0);  // ended, not collected
  { Started s(*exited, processes); }
  // No background request was made, so the destructor's own check must have collected the child.
  EXPECT_EQ(processes.collections(), 0u);
  EXPECT_TRUE(gone(*exited));

  // Starts a shell that blocks on reading a line until the caller closes the returned write end.
  // The pipe is close-on-exec so that the shell does not keep a write end of its own, which would
  // hold back the end of input for good.
  const auto running = [&](int& gate_write) {
    int gate[2];
    EXPECT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    platform::process::Command c{"/bin/sh", {"sh", "-c", "read line"}, {}};
    c.standard_input = gate[0];
    auto pid = processes.spawn(c);
    ::close(gate[0]);
    gate_write = gate[1];
    return pid.value();
  };
  int gate = -1;
  const auto collected = running(gate);
  { Started s(collected, processes); }
  // The child is still blocked on the gate at this point, so the destructor had to hand it over
  // instead of collecting it.
  EXPECT_EQ(processes.collections(), 1u);
  ::close(gate);
  EXPECT_TRUE(gone(collected));

  // From here on the collector cannot be started. The destructor only logs that, as it has no
  // caller to return an error to.
  processes.fail_background(EAGAIN);
  const auto let_go = running(gate);
  { Started s(let_go, processes); }
  // The refused request is counted as well, which shows that the destructor did try.
  EXPECT_EQ(processes.collections(), 2u);
  ::close(gate);
  // The wait can succeed only if the child is still uncollected, and it also cleans up the child
  // that the test leaves behind.
  EXPECT_TRUE(processes.wait(let_go)) << "nothing else collects a child let go";
}

TEST(ServiceStart, ExitStatusTexts) {
  struct Case {
    const char* script;
    std::string text;
  } cases[] = {{"exit 3", "exit status: 3"}, {"kill -9 $$", "signal: 9 (SIGKILL)"}};
  // Uses the system's real processes, so the texts are checked against statuses that came from
  // actual exits. In the second script the shell kills itself, as $$ is its own pid.
  auto& processes = platform::process::system();
  for (const auto& c : cases) {
    auto pid = processes.spawn({"/bin/sh", {"sh", "-c", c.script}, {}});
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_EQ(exit_status_text(*processes.wait(*pid)), c.text);
  }
  // Built by hand because whether a real crash writes a core depends on the machine's limits and
  // settings.
  platform::process::ExitStatus dumped;
  dumped.kind = platform::process::ExitStatus::Kind::Signaled;
  dumped.code = 6;
  dumped.core_dumped = true;
  EXPECT_EQ(exit_status_text(dumped), "signal: 6 (SIGABRT) (core dumped)");
}

}  // namespace
}  // namespace quarn_service
