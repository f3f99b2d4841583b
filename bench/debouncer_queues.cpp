// The debouncer's per-path queues under load: intake of raw events with 10k and 100k distinct paths
// pending, one tick collecting every due event (sorted by instant and path) from that many (all stamped
// with one instant, or one instant per read of the watcher), and ticks that find few or none of them due
// (the 25 ms wake-ups during a long burst).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quarn/debouncer/event_queues.h"

using quarn_debouncer::Event;
using quarn_debouncer::EventKind;
using quarn_debouncer::EventQueues;
using quarn_debouncer::Instant;

namespace {

constexpr auto kTimeout = std::chrono::milliseconds(50);

std::vector<Event> raw_events(std::size_t paths) {
  std::vector<Event> out;
  out.reserve(paths);
  for (std::size_t i = 0; i < paths; ++i) {
    out.push_back(Event{EventKind::modify_data(quarn_debouncer::DataChange::Any),
                        {"/tree/d" + std::to_string(i % 100) + "/f" + std::to_string(i)},
                        {}});
  }
  return out;
}

// Intake of one more event of an already pending path (the common case of a busy file) and of a new path,
// with `paths` queues held.
void BM_Intake(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto events = raw_events(n);
  EventQueues q(kTimeout);
  const Instant t0{};
  for (const auto& e : events) q.intake(e, t0);
  std::size_t i = 0;
  for (auto _ : state) {
    q.intake(events[i], t0 + std::chrono::microseconds(1));
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// One tick that finds every one of `paths` queues due and hands them over in order.
void BM_Tick(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto events = raw_events(n);
  const Instant t0{};
  for (auto _ : state) {
    state.PauseTiming();
    EventQueues q(kTimeout);
    for (const auto& e : events) q.intake(e, t0);
    state.ResumeTiming();
    auto due = q.collect_due(t0 + std::chrono::milliseconds(100));
    benchmark::DoNotOptimize(due);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

// The same tick after a burst as the watcher hands it over: one instant per read of 256 events, so paths
// tie only within a read.
void BM_TickAfterBurst(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto events = raw_events(n);
  const Instant t0{};
  for (auto _ : state) {
    state.PauseTiming();
    EventQueues q(kTimeout);
    for (std::size_t i = 0; i < n; ++i) q.intake(events[i], t0 + std::chrono::microseconds(i / 256));
    state.ResumeTiming();
    auto due = q.collect_due(t0 + std::chrono::milliseconds(100));
    benchmark::DoNotOptimize(due);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

// A removal arriving with `paths` queues pending, none of them below it (a file deleted during a burst
// elsewhere): each iteration removes another path and takes it back out at the next tick.
void BM_RemoveWithPending(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto events = raw_events(n);
  EventQueues q(kTimeout);
  const Instant t0{};
  for (const auto& e : events) q.intake(e, t0 + std::chrono::hours(24));
  Instant now = t0;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string gone = "/gone/f" + std::to_string(i++);
    q.intake(Event{EventKind::remove_of(quarn_debouncer::RemoveKind::File), {gone}, {}}, now);
    now += kTimeout;
    benchmark::DoNotOptimize(q.collect_due(now));
  }
}

// A tick with `paths` queues pending and none due yet (the 25 ms wake-ups during a long burst).
void BM_QuietTick(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto events = raw_events(n);
  EventQueues q(kTimeout);
  const Instant t0{};
  for (const auto& e : events) q.intake(e, t0);
  for (auto _ : state) {
    auto due = q.collect_due(t0 + std::chrono::milliseconds(10));
    benchmark::DoNotOptimize(due);
  }
}

// A tick with `paths` queues pending of which 10 fall due: each iteration takes 10 events of other paths
// and the tick after they aged, while the rest stays pending (stamped later than every tick).
void BM_FewDueTick(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto events = raw_events(n);
  constexpr std::size_t kDue = 10;
  std::vector<Event> fresh;
  for (std::size_t i = 0; i < kDue; ++i)
    fresh.push_back(Event{EventKind::modify_data(quarn_debouncer::DataChange::Any), {"/other/f" + std::to_string(i)}, {}});
  EventQueues q(kTimeout);
  const Instant t0{};
  for (const auto& e : events) q.intake(e, t0 + std::chrono::hours(24));
  Instant now = t0;
  std::size_t taken = 0;
  for (auto _ : state) {
    for (const auto& e : fresh) q.intake(e, now);
    now += kTimeout;
    auto due = q.collect_due(now);
    taken += due.size();
    benchmark::DoNotOptimize(due);
  }
  if (taken != kDue * state.iterations()) state.SkipWithError("a tick did not hand over exactly the due events");
  state.counters["pending"] = static_cast<double>(q.queued_paths());
}

}  // namespace

BENCHMARK(BM_Intake)->Arg(10000)->Arg(100000);
BENCHMARK(BM_Tick)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TickAfterBurst)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveWithPending)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuietTick)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FewDueTick)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
