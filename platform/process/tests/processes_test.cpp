// Starting real children: what the child is given, how a failed start reports and cleans up, waiting, and
// collecting a child in the background.
#include "platform/process/processes.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/temp_tree.h"
#include "platform/process/fault_injection.h"

namespace platform::process {
namespace {

namespace fs = std::filesystem;

// The iterator's own descriptor is counted too. It is the same in each call, so two counts can be
// compared, but one alone is not exact.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Reads to the end of the stream and does not ask for a size, since files under /proc report 0. A
// file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The environment is left empty, so a script that runs outside programs needs a PATH set by its
// test.
Command shell(std::string script) { return Command{"/bin/sh", {"sh", "-c", std::move(script)}, {}}; }

TEST(Spawn, TheChildGetsItsStreamsSessionDirectoryAndEnvironmentOnly) {
  common::testing::TempTree tree("platform-process");
  const fs::path out = tree.path("out");
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 0);
  // A descriptor the parent opened without close-on-exec must not reach the program.
  const int leaked = ::fcntl(out_fd, F_DUPFD, 100);
  // F_DUPFD takes the lowest free number from 100 up and leaves close-on-exec off the copy,
  // although `out_fd` has it. A high number also stays clear of descriptors the shell opens for
  // itself.
  ASSERT_GE(leaked, 100);
  // `$$` stays the shell's own pid inside the command substitutions, so each line describes the
  // spawned child. Field 6 of its stat file is the session id.
  Command c = shell(
      "echo \"cwd=$(pwd)\"; echo \"in=$(readlink /proc/$$/fd/0)\"; echo \"out=$(readlink /proc/$$/fd/1)\";"
      "echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$\"; echo \"A=$A B=${B-unset}\";"
      "if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then echo leaked; fi; echo end >&2");
  // PATH is there for readlink and cut. B is left out so that the script prints its fallback,
  // "unset".
  c.environment = {"A=one two", "PATH=/usr/bin:/bin"};
  c.standard_error = out_fd;
  // Both streams are copies of one descriptor and share its file offset, so "end" lands after the
  // earlier lines and does not overwrite them.
  c.standard_output = out_fd;  // stdin stays on the null device
  c.working_directory = "/";
  c.new_session = true;
  auto pid = system().spawn(c);
  ::close(out_fd);
  ::close(leaked);
  ASSERT_TRUE(pid) << pid.error();
  // A raw status of 0 is an exit with code 0; the comparison covers each field, `raw` included.
  EXPECT_EQ(system().wait(*pid), ExitStatus::from_wait_status(0));
  const std::string text = read_file(out);
  EXPECT_NE(text.find("cwd=/\n"), std::string::npos) << text;
  EXPECT_NE(text.find("in=/dev/null\n"), std::string::npos) << text;
  EXPECT_NE(text.find("out=" + out.string() + "\n"), std::string::npos) << text;
  // setsid makes the child the leader of its session, so the session id equals the pid that
  // `spawn` returned.
  EXPECT_NE(text.find("sid=" + std::to_string(*pid) + " pid=" + std::to_string(*pid) + "\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("A=one two B=unset\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("leaked"), std::string::npos) << text;
  EXPECT_NE(text.find("end\n"), std::string::npos) << text;
}

// Every failed start reports its step's errno, leaves no descriptor open and no child behind.
TEST(Spawn, FailuresReportTheErrnoAndLeaveNothing) {
  common::testing::TempTree tree("platform-process");
  const fs::path plain = tree.path("plain");
  std::ofstream(plain) << "#!/bin/sh\n";
  // With no execute bit set for anyone, Linux refuses to run the file even for root, so EACCES
  // does not depend on who runs the test.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  FaultInjectingProcesses faults;
  struct Case {
    const char* what;
    std::string program;
    // Null where the real exec fails by itself; otherwise the setter that plants `error` at one
    // step.
    void (FaultInjectingProcesses::*fail)(int);
    int error;
  } cases[] = {
      {"missing program", tree.path("missing").string(), nullptr, ENOENT},
      {"program without execute permission", plain.string(), nullptr, EACCES},
      {"no descriptor for the report pipe", "/bin/true", &FaultInjectingProcesses::fail_pipe, EMFILE},
      {"no null device", "/bin/true", &FaultInjectingProcesses::fail_open_null, ENFILE},
      {"no process", "/bin/true", &FaultInjectingProcesses::fail_fork, EAGAIN},
      {"exec refused in the child", "/bin/true", &FaultInjectingProcesses::fail_exec, ETXTBSY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fail) (faults.*c.fail)(c.error);
    // Counted before the spawn, so that a pipe end or null descriptor left open on a failure path
    // shows as a difference.
    const std::size_t before = open_descriptors();
    auto pid = faults.spawn(Command{c.program, {c.program}, {}});
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error(), c.error);
    EXPECT_EQ(open_descriptors(), before);
    errno = 0;
    // Asks about any child at all: 0 would mean one still running and a positive id one that
    // nobody had collected. It therefore relies on earlier tests having collected theirs.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a failed child was left uncollected";
    // The object is shared by the cases, and a fault left at an early step would hide the later
    // ones.
    if (c.fail) (faults.*c.fail)(0);
  }
  // The count goes up before the pipe fault is looked at, so the case whose pipe fails is counted
  // as well.
  EXPECT_EQ(faults.spawns(), std::size(cases));
  // With the faults cleared the same object must start a real child, which shows that the failures
  // left nothing behind in it.
  auto pid = faults.spawn(Command{"/bin/true", {"true"}, {}});
  ASSERT_TRUE(pid);
  EXPECT_EQ(faults.wait(*pid)->code, 0);
}

TEST(Wait, ExitCodesSignalsAndARunningChild) {
  auto exited = system().spawn(shell("exit 3"));
  ASSERT_TRUE(exited);
  const ExitStatus three = *system().wait(*exited);
  EXPECT_EQ(three.kind, ExitStatus::Kind::Exited);
  EXPECT_EQ(three.code, 3);
  EXPECT_EQ(system().wait(*exited).error(), ECHILD) << "a collected child is gone";

  auto killed = system().spawn(shell("kill -9 $$"));
  ASSERT_TRUE(killed);
  const ExitStatus nine = *system().wait(*killed);
  EXPECT_EQ(nine.kind, ExitStatus::Kind::Signaled);
  EXPECT_EQ(nine.code, 9);
  // SIGKILL does not produce a core file, whatever the core limit is.
  EXPECT_FALSE(nine.core_dumped);
  EXPECT_EQ(signal_abbreviation(9), "KILL");
  EXPECT_EQ(signal_abbreviation(12345), std::nullopt);

  // A child blocked on its standard input runs until the parent lets go of the pipe.
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  Command c = shell("read line; exit 5");
  // Only the read end is handed over. The write end is close-on-exec, so the child holds no copy
  // that would keep its own input open.
  c.standard_input = gate[0];
  auto running = system().spawn(c);
  ::close(gate[0]);
  ASSERT_TRUE(running);
  // The outer result says that the call worked; the empty inner one says that the child has not
  // ended.
  const auto still = system().try_wait(*running);
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still);
  ::close(gate[1]);
  // Closing the last write end gives `read` the end of its input, and the script goes on to exit
  // 5.
  EXPECT_EQ(system().wait(*running)->code, 5);
}

// The background thread carries the given name, collects the child once it ends, and ends with it.
TEST(CollectInBackground, TheThreadCollectsTheChild) {
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  Command c = shell("read line");
  c.standard_input = gate[0];
  auto pid = system().spawn(c);
  ::close(gate[0]);
  ASSERT_TRUE(pid);
  // Linux keeps at most 15 characters of a thread's name, and "test-collector" has 14, so it
  // appears whole. The kernel ends the comm file with a newline.
  const auto named = [] {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      if (read_file(task.path() / "comm") == "test-collector\n") return true;
    }
    return false;
  };
  ASSERT_TRUE(system().collect_in_background(*pid, "test-collector"));
  ::close(gate[1]);
  // No event reaches this thread when another one collects a child: watch for the id to disappear.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Signal 0 still succeeds for a child that has ended but is not collected, so a failure here
  // proves the collection and not just the exit. The deadline turns a hang into a failed check.
  while ((::kill(*pid, 0) == 0 || named()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_NE(::kill(*pid, 0), 0) << "the child was not collected";
  EXPECT_FALSE(named()) << "the thread outlived its child";

  FaultInjectingProcesses faults;
  faults.fail_background(EAGAIN);
  // The fault is returned before any thread is started, so it does not matter that this pid is
  // already gone.
  EXPECT_EQ(faults.collect_in_background(*pid, "x").error(), EAGAIN);
}

TEST(DescriptorLimit, SoftLimitOrTheSystemMaximum) {
  const auto nr_open = [] { return std::int64_t{24'576}; };
  const auto broken = [] { return std::int64_t{0}; };
  EXPECT_EQ(descriptor_limit(RLIM_INFINITY, nr_open), 24'576u);
  EXPECT_EQ(descriptor_limit(9'223'372'036'854'775'807ull, nr_open), 24'576u);
  EXPECT_EQ(descriptor_limit(std::nullopt, nr_open), 24'576u);
  // The system maximum reads 0, which counts as unknown, so the fixed fallback applies.
  EXPECT_EQ(descriptor_limit(RLIM_INFINITY, broken), 1'048'576u);
  EXPECT_EQ(descriptor_limit(1024, nr_open), 1024u);
  // A finite limit is not replaced by the system maximum, only capped: 2^40 becomes 2^31-1.
  EXPECT_EQ(descriptor_limit(std::uint64_t{1} << 40, nr_open), 2'147'483'647u);
}

}  // namespace
}  // namespace platform::process
