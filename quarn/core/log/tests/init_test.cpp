/*
 * Tests logging set-up and the crash hooks that come with it. Since init_tracing takes effect once
 * per process, one test calls it here and the others start the probe program as a child. They
 * judge the child by its wait status, its stderr and the run log whose path it prints on stdout.
 */
#include "quarn/core/log/init.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/testing/temp_tree.h"
#include "quarn/core/crash/crash_state.h"
#include "quarn/core/log/logger.h"

namespace quarn_search::log {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so it shows up as a failed search in the caller.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}


// status is the raw waitpid value, to be read with the W* macros; out holds the run log's path
// once set-up has succeeded.
struct ProbeRun {
  int status = 0;
  std::string out;
  std::string err;
};

// Output goes to files instead of pipes, so the child cannot stall on a full pipe while the parent
// only waits. The files are read after waitpid, when they are complete, and before the temporary
// tree goes away.
ProbeRun run_probe(const fs::path& log_path, const std::string& mode) {
  const common::testing::TempTree capture("log-init-probe");
  const fs::path out = capture.path("out"), err = capture.path("err");
  // The paths are built before the fork, leaving only system calls for the child: an allocation
  // there could hang on a lock that another thread held at the fork. Exit code 127 means the probe
  // could not be started.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execl(QUARN_CRASH_PROBE, QUARN_CRASH_PROBE, log_path.c_str(), mode.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ProbeRun r;
  ::waitpid(pid, &r.status, 0);
  r.out = slurp(out);
  r.err = slurp(err);
  // Without the newline that the probe prints after it, the path can be opened as it stands.
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

TEST(InitTracing, InProcessOnceWithPrivateModes) {
  const common::testing::TempTree tree("log-init");
  const fs::path dir = tree.path("inproc");
  const auto first = init_tracing(dir / "a" / "quarn_mcp.log", "debug");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // The start second cannot be known beforehand, so it is cut from the result, between the first
  // and last '+', and put back. From "quarn_mcp+1700000000+42.log" that takes 1700000000, while
  // directory, stem, pid and extension are checked independently. The temporary path itself must
  // contain no '+'.
  const std::string expected =
      (dir / "a" / fmt::format("quarn_mcp+{}+{}.log", first->substr(first->find('+') + 1, first->rfind('+') - first->find('+') - 1),
                               ::getpid()))
          .native();
  EXPECT_EQ(*first, expected);
  EXPECT_EQ(crash::log_path(), *first);
  EXPECT_GE(crash::crash_fd(), 0);

  // The mask drops the file type bits that st_mode also carries.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second call returns the first path and opens nothing new.
  const auto second = init_tracing(dir / "b" / "other.log", "trace");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(!fs::exists(dir / "b") || fs::is_empty(dir / "b"));

  // The pair also shows that the first call's "debug" is still in force: had the second call's
  // "trace" replaced it, the next event would reach the file.
  QLOG_DEBUG("quarn_search::test", "debug passes", {{"k", 1}});
  QLOG_TRACE("quarn_search::test", "trace filtered");
  // Lines are queued, so the file may be read only after the flush reports success.
  ASSERT_TRUE(flush_log(std::chrono::seconds(10)));
  const std::string text = slurp(*first);
  // The blank before INFO belongs to the five-column label, and 20 is the default, as no retain
  // count was passed.
  EXPECT_NE(text.find(fmt::format(" INFO quarn_search::log: QUARN tracing initialized: {} (pid={}, retain_runs=20)\n",
                                  *first, ::getpid())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("DEBUG quarn_search::test: debug passes k=1\n"), std::string::npos);
  EXPECT_EQ(text.find("trace filtered"), std::string::npos);
}

TEST(InitTracing, UncreatableDirectoryIsAnError) {
  const common::testing::TempTree tree("log-init");
  const fs::path dir = tree.path("blocked");
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so a regular file stands where a
  // directory is needed before the probe starts.
  std::ofstream(dir / "file") << "x";
  // A child process: this process has already set logging up.
  const ProbeRun r = run_probe(dir / "file" / "sub" / "q.log", "none");
  EXPECT_TRUE(WIFEXITED(r.status));
  // 65 is the probe's code for failed set-up; with a working set-up, mode "none" would match no
  // crash and exit 0.
  EXPECT_EQ(WEXITSTATUS(r.status), 65);
  EXPECT_NE(r.err.find("init failed: Not a directory (os error 20)"), std::string::npos) << r.err;
}

TEST(CrashHooks, SignalAndPanicBannersReachStderrAndRunLog) {
  struct Case {
    std::string mode;
    int signal;        // 0: exits with `exit_code`
    int exit_code;
    std::string banner_part;
  };
  // The three SIGSEGV cases differ in origin: a real fault, a signal sent by kill, and an
  // exhausted stack, on which a handler can run only with a stack of its own. The last case throws
  // an int, which has no what() text to show.
  const Case cases[] = {
      {"segv", SIGSEGV, 0, "SIGSEGV"},
      {"kill-segv", SIGSEGV, 0, "SIGSEGV"},
      {"overflow", SIGSEGV, 0, "SIGSEGV"},
      {"panic", 0, 101, "Message: probe panic\nLocation: "},
      {"thread-throw", 0, 101, "Message: escaped from a thread\nLocation: <unknown>"},
      {"throw-int", 0, 101, "Message: Unknown panic payload\n"},
  };
  const common::testing::TempTree tree("log-init");
  const fs::path dir = tree.path("crash");
  for (const auto& c : cases) {
    // All cases share one configured path; each run writes a file named after its own start second
    // and pid, so r.out tells which to read.
    const ProbeRun r = run_probe(dir / "q.log", c.mode);
    if (c.signal) {
      // Asserted first because WTERMSIG has a meaning only for a child killed by a signal. Dying
      // that way shows that the hook passes the signal on after its banner.
      ASSERT_TRUE(WIFSIGNALED(r.status)) << c.mode << " status " << r.status;
      EXPECT_EQ(WTERMSIG(r.status), c.signal) << c.mode;
    } else {
      ASSERT_TRUE(WIFEXITED(r.status)) << c.mode;
      EXPECT_EQ(WEXITSTATUS(r.status), c.exit_code) << c.mode;
    }
    EXPECT_NE(r.err.find(c.banner_part), std::string::npos) << c.mode << ": " << r.err;
    const std::string log = slurp(r.out);
    EXPECT_NE(log.find("QUARN tracing initialized"), std::string::npos) << c.mode;
    EXPECT_NE(log.find(c.banner_part), std::string::npos) << c.mode << ": " << log;
    if (c.signal) {
      // The banner is the last thing in both places.
      EXPECT_EQ(r.err.substr(r.err.size() - 4), "===\n") << c.mode;
      EXPECT_EQ(log.substr(log.size() - 4), "===\n") << c.mode;
    } else {
      EXPECT_NE(r.err.find("panicked at "), std::string::npos) << "default hook runs last: " << r.err;
    }
  }
}

}  // namespace
}  // namespace quarn_search::log
