/*
 * Runs the monitor on one main thread that alternates between periodic samples and commands from
 * the queue. run_monitor writes the hello, starts the reader thread and lets MonitorLoop work
 * until shutdown, end of input or a failed write. The loop waits on the queue no longer than until
 * the next sample is due, so one wait serves both timing and input. Write failures are passed up
 * as WriteResult, and monitor_main turns them into the exit status.
 */
#include "resource-monitor/monitor.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/process/this_process.h"
#include "resource-monitor/command_reader.h"
#include "resource-monitor/monitor_config.h"
#include "resource-monitor/sampler.h"
#include "resource-monitor/snapshot_history.h"

namespace tovanik::monitor {
namespace {

// Upper limit of a wait when no sample is scheduled; running out merely starts another pass.
constexpr auto kIdleWait = std::chrono::seconds(60);

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Holds all state between commands and is used by one thread, so its members need no lock. The
// environment, output and queue are held by reference and must outlive it.
class MonitorLoop {
 public:
  MonitorLoop(const MonitorEnvironment& env, OutputStream& out, CommandQueue& queue)
      : env_(env), out_(out), queue_(queue), sampler_(*env.reader, *env.clock, env.hello.pid) {}

  // Returns success on Shutdown or a closed queue, and otherwise the first failed write.
  WriteResult run() {
    while (true) {
      Clock::Instant now = env_.clock->now();
      std::optional<Clock::Instant> deadline;
      if (next_sample_at_) {
        // A due sample goes before the next queued command, so a steady flow of commands can't
        // hold sampling back.
        if (*next_sample_at_ <= now) {
          next_sample_at_.reset();
          if (auto r = periodic_sample(); !r) return r;
          continue;
        }
        deadline = *next_sample_at_;
      } else {
        deadline = now + kIdleWait;
      }
      auto received = queue_.receive(deadline);
      if (std::holds_alternative<CommandQueue::Closed>(received)) return {};
      if (std::holds_alternative<CommandQueue::Timeout>(received)) continue;
      auto& input = std::get<MonitorInput>(received);
      if (auto* text = std::get_if<ReaderText>(&input)) {
        if (auto r = write_error(out_, "invalid-command", text->text, true); !r) return r;
        continue;
      }
      const Command& command = std::get<Command>(input);
      // The version is checked before the command is looked at, so even a Shutdown with another
      // version is answered with an error and the loop goes on.
      if (std::uint32_t version = command_version(command); version != kProtocolVersion) {
        auto message = "unsupported protocol version " + std::to_string(version) + "; expected " +
                       std::to_string(kProtocolVersion);
        if (auto r = write_error(out_, "protocol-mismatch", message, false); !r) return r;
        continue;
      }
      if (std::holds_alternative<command::Shutdown>(command)) return {};
      // Overload resolution picks the handler, so a command type added to the variant won't
      // compile until it has one.
      if (auto r = std::visit([this](const auto& c) { return handle(c); }, command); !r) return r;
    }
  }

 private:
  // Needs a config with a sample interval; the handlers keep next_sample_at_ empty otherwise. The
  // sample goes into the history even when streaming is off.
  WriteResult periodic_sample() {
    ResourceSnapshot snapshot = take_sample(sampler_, *config_, std::nullopt);
    history_.push(snapshot);
    if (streaming_) {
      if (auto r = write_snapshot(out_, snapshot); !r) return r;
      out_.end_line();
      if (auto r = out_.status(); !r) return r;
    }
    // Counts from the end of the sample, not from when it was due, so slow samples don't pile up.
    // With a 500 ms interval, a sample due at 1000 and finished at 1080 is followed by one at
    // 1580.
    next_sample_at_ = env_.clock->now() + *config_->sample_interval;
    return {};
  }

  WriteResult not_configured(std::string_view message) {
    return write_error(out_, "not-configured", message, true);
  }

  // Replaces the whole config and may come again later; the history and the streaming switch are
  // kept.
  WriteResult handle(const command::Configure& c) {
    MonitorConfig config;
    config.root_pid = c.root_pid;
    config.sample_interval = sample_interval_from_ms(c.sample_interval_ms);
    config.external_processes = external_process_map(c.external_processes);
    config_ = std::move(config);
    // Gives the first sample its CPU baseline and the start of its 200 ms spacing.
    (void)collect_processes(sampler_, *config_);
    if (config_->sample_interval) {
      // Due at once: the next pass of run samples before it takes another command.
      next_sample_at_ = env_.clock->now();
    } else {
      next_sample_at_.reset();
    }
    return {};
  }

  WriteResult handle(const command::SetExternalProcesses& c) {
    if (!config_) return not_configured("configure must be sent before external processes");
    config_->external_processes = external_process_map(c.processes);
    return {};
  }

  WriteResult handle(const command::SetSampleInterval& c) {
    if (!config_) return not_configured("configure must be sent before changing the sample interval");
    config_->sample_interval = sample_interval_from_ms(c.sample_interval_ms);
    if (config_->sample_interval) {
      // The next sample is a full new interval away, replacing whatever time was set before,
      // whereas Configure samples at once.
      next_sample_at_ = env_.clock->now() + *config_->sample_interval;
    } else {
      next_sample_at_.reset();
    }
    return {};
  }

  // Works before configure too. It affects periodic samples alone; sampleNow is answered either
  // way.
  WriteResult handle(const command::SetStreaming& c) {
    streaming_ = c.enabled;
    return {};
  }

  WriteResult handle(const command::SampleNow& c) {
    if (!config_) return not_configured("configure must be sent before sampling");
    ResourceSnapshot snapshot = take_sample(sampler_, *config_, c.request_id);
    // Requested samples join the history as well, but leave the periodic schedule as it is.
    history_.push(snapshot);
    if (auto r = write_snapshot(out_, snapshot); !r) return r;
    out_.end_line();
    return out_.status();
  }

  // Needs no config, because neither kind of row depends on one.
  WriteResult handle(const command::ProcessTable& c) {
    if (c.identities) {
      auto rows = env_.identity_rows();
      return write_process_table(out_, c.request_id, std::span<const ProcessIdentityRow>(rows));
    }
    auto rows = read_process_list_rows(*env_.reader);
    return write_process_table(out_, c.request_id, std::span<const ProcessListRow>(rows));
  }

  WriteResult handle(const command::ReadHistory& c) {
    if (!config_) return not_configured("configure must be sent before reading history");
    auto selected = history_.select_window(c.window_ms, wall_ms(*env_.clock));
    return write_history_reply(out_, c.request_id, selected);
  }

  // run returns before dispatching a Shutdown; this overload is there because the visit must cover
  // every alternative.
  WriteResult handle(const command::Shutdown&) { return {}; }

  const MonitorEnvironment& env_;
  OutputStream& out_;
  CommandQueue& queue_;
  SamplerState sampler_;
  SnapshotHistory history_;
  std::optional<MonitorConfig> config_;
  bool streaming_ = false;
  // Empty when there is no config or no sample interval; periodic_sample relies on this.
  std::optional<Clock::Instant> next_sample_at_;
};

}  // namespace

WriteResult run_monitor(const MonitorEnvironment& env) {
  OutputStream out(env.output_fd);
  // The reader is not running yet, so the hello is the first line whatever waits on the input.
  if (auto r = write_hello(out, env.hello); !r) return r;

  auto queue = std::make_shared<CommandQueue>(kCommandQueueCapacity);
  std::optional<CommandReaderThread> reader;
  try {
    reader.emplace(env.input_fd, queue);
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  MonitorLoop loop(env, out, *queue);
  // Kept across the cleanup below, so a write failure in the loop is still what the caller gets.
  WriteResult result = loop.run();
  queue->close_receiver();  // a reader blocked on a full queue gives up
  out.flush();              // on a normal end a failure here is ignored
  // Lines after a shutdown may still be arriving; the reader must be done with them before the
  // program's static objects are destroyed on the way out.
  reader.reset();
  return result;
}

// `env` holds plain pointers to the process reader and the clock, both locals here that outlive
// run_monitor. A shutdown or the end of input gives exit status 0, a failed write 1.
int monitor_main() {
  // A host that closed our output shows up as a failed write, not as a signal.
  platform::process::ignore_broken_pipe();
  auto reader = platform::proc::make_system_process_reader();
  SystemClock clock;
  MonitorEnvironment env;
  env.input_fd = 0;   // standard input
  env.output_fd = 1;  // standard output
  env.reader = reader.get();
  env.clock = &clock;
  env.hello = HelloInfo{static_cast<std::uint32_t>(platform::process::current_id()), "linux",
#if defined(__x86_64__)
                        "x86_64"
#elif defined(__aarch64__)
                        "aarch64"
#else
                        "unknown"
#endif
  };
  WriteResult result = run_monitor(env);
  if (!result) {
    const std::error_code& error = result.error();
    std::fprintf(stderr, "Error: failed writing to standard output: %s (os error %d)\n", error.message().c_str(),
                 error.value());
    return 1;
  }
  return 0;
}

}  // namespace tovanik::monitor
