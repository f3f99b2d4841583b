// CPU cost of one sample of a 200-process tree by the resource monitor, side by side with one run of
// `ps -e -o pid,ppid,rss,vsz,time` on the same machine state. Both report CPU time per operation as
// manual time (the sampler's thread CPU time; ps's user plus system time from wait4).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "platform/proc/process_reader.h"
#include "resource-monitor/sampler.h"

extern char** environ;

namespace {

using namespace tovanik::monitor;

constexpr int kTreeSize = 200;

// Real clocks, but no spacing wait: the benchmark measures the work of a sample, not its pause.
class NoWaitClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t wall_us() const override { return system_.wall_us(); }
  void sleep_for(std::chrono::steady_clock::duration) override {}

 private:
  SystemClock system_;
};

// The benchmark process is the root; 199 children wait in pause() until the benchmark ends.
struct Tree {
  std::vector<pid_t> children;
  Tree() {
    for (int i = 1; i < kTreeSize; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::pause();
        ::_exit(0);
      }
      if (pid > 0) children.push_back(pid);
    }
  }
  ~Tree() {
    for (pid_t pid : children) ::kill(pid, SIGKILL);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

double thread_cpu_seconds() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_MonitorSampleOfTree(benchmark::State& state) {
  tree();
  auto reader = platform::proc::make_system_process_reader();
  NoWaitClock clock;
  SamplerState sampler(*reader, clock, static_cast<std::uint32_t>(::getpid()));
  MonitorConfig config;
  config.root_pid = static_cast<std::uint32_t>(::getpid());
  (void)collect_processes(sampler, config);
  std::size_t entries = 0;
  for (auto _ : state) {
    double start = thread_cpu_seconds();
    auto snapshot = take_sample(sampler, config, std::nullopt);
    state.SetIterationTime(thread_cpu_seconds() - start);
    entries = snapshot.processes.size();
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["tree"] = static_cast<double>(entries);
}
BENCHMARK(BM_MonitorSampleOfTree)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PsRun(benchmark::State& state) {
  tree();
  const char* argv[] = {"ps", "-e", "-o", "pid,ppid,rss,vsz,time", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "ps", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("cannot run ps");
      break;
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    state.SetIterationTime(cpu);
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_PsRun)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
