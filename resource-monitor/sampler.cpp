/*
 * Produces one resource snapshot per take_sample call. A persistent process list, kept in
 * SamplerState, is refreshed for CPU figures, and a walk over parent links from the root and the
 * matched external processes picks the pids to report. A second, temporary list then reads memory,
 * I/O and arguments for just those pids, and build_process_sample joins both views if they still
 * describe the same process. SamplerState also carries the sequence number and the last refresh
 * time from one call to the next.
 */
#include "resource-monitor/sampler.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "common/utf8/utf8.h"

namespace tovanik::monitor {
namespace {

// Converts seconds to milliseconds and saturates at UINT64_MAX instead of wrapping, so an
// overflowing start time cannot turn into a small one.
std::uint64_t times_1000(std::uint64_t v) {
  std::uint64_t r;
  return __builtin_mul_overflow(v, std::uint64_t{1000}, &r) ? UINT64_MAX : r;
}

platform::proc::RefreshTime refresh_time(const Clock& clock) { return {clock.now(), clock.wall_us()}; }

}  // namespace

// Keeps the configured pids that are running now and returns them with the observed start time,
// not the configured one. An entry without a start time matches on pid alone.
std::vector<ExternalProcess> match_external_processes(
    const std::unordered_map<std::uint32_t, std::optional<std::uint64_t>>& configured,
    const std::unordered_map<std::uint32_t, std::uint64_t>& start_ms_by_pid) {
  std::vector<ExternalProcess> matched;
  if (start_ms_by_pid.empty()) return matched;
  for (const auto& [pid, start] : configured) {
    auto it = start_ms_by_pid.find(pid);
    if (it == start_ms_by_pid.end()) continue;
    // Observed starts are whole seconds in milliseconds, so the configured value is rounded down
    // first: 1700000012345 becomes 1700000012000 and matches that start. A different second means
    // the pid was reused.
    if (start && *start / 1000 * 1000 != it->second) continue;
    matched.push_back({pid, it->second});
  }
  return matched;
}

CollectedProcesses collect_processes(SamplerState& state, const MonitorConfig& config) {
  // A table that cannot be listed keeps the previous list: the sample then reports what it had.
  (void)state.persistent.refresh_all({.cpu = true}, refresh_time(*state.clock));

  CollectedProcesses result;
  const auto& processes = state.persistent.processes();
  std::unordered_map<std::uint32_t, std::uint64_t> start_ms;
  std::unordered_map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint64_t>>> children;
  start_ms.reserve(processes.size());
  children.reserve(processes.size());
  for (const auto& [pid, p] : processes) {
    std::uint64_t start = times_1000(p.start_time_s);
    start_ms.emplace(pid, start);
    // Processes without a known parent are filed under 0, so they are reached only if pid 0 is
    // itself in the list and visited.
    children[p.parent.value_or(0)].emplace_back(pid, start);
  }

  result.matched_external = match_external_processes(config.external_processes, start_ms);
  std::vector<std::uint32_t> seeds;
  seeds.reserve(result.matched_external.size() + 1);
  for (const auto& e : result.matched_external) seeds.push_back(e.pid);
  seeds.push_back(config.root_pid);

  std::deque<std::pair<std::uint32_t, std::uint64_t>> queue;
  for (std::uint32_t seed : seeds) {
    // A seed that is not running is dropped here; if none is running, nothing is retained.
    if (auto it = start_ms.find(seed); it != start_ms.end()) queue.emplace_back(seed, it->second);
  }
  while (!queue.empty()) {
    auto [pid, start] = queue.front();
    queue.pop_front();
    // Also handles a root that is an external process too, or one that descends from another seed,
    // and ends any cycle in the parent links.
    if (!result.retained.insert(pid).second) continue;  // one start per pid: the pid marks the pair
    auto it = children.find(pid);
    if (it == children.end()) continue;
    for (const auto& child : it->second) {
      // A child older than its supposed parent points to a reused parent pid, so it is not
      // followed. Equal starts are accepted because the times have only one-second resolution.
      if (child.second >= start) queue.push_back(child);
    }
  }

  result.scanned_count = state.persistent.size();
  // Recorded after the refresh so that take_sample can space the next one from this point.
  state.last_cpu_refresh = state.clock->now();
  return result;
}

// Joins the two views of one pid. Returns nothing if either list lacks it, if the offset is
// unknown or if the start times disagree; take_sample then counts the pid as inaccessible.
std::optional<ProcessSample> build_process_sample(const platform::proc::ProcessList& persistent,
                                                  const platform::proc::ProcessList& fresh,
                                                  std::optional<__int128> start_offset_s, std::uint32_t pid) {
  const auto* old = persistent.find(pid);
  const auto* now = fresh.find(pid);
  if (old == nullptr || now == nullptr || !start_offset_s) return std::nullopt;
  // The offset is fresh minus persistent, measured on the monitor itself. If its own start reads
  // 1005 fresh and 1000 persistent, the offset is 5, and a process with persistent start 2000 must
  // read 2005 in the fresh list. The 128-bit type keeps negative differences of unsigned values
  // exact.
  if (static_cast<__int128>(now->start_time_s) - *start_offset_s != static_cast<__int128>(old->start_time_s)) {
    return std::nullopt;  // the pid now belongs to another process
  }
  ProcessSample s;
  s.pid = pid;
  s.ppid = old->parent.value_or(0);
  s.start_time_ms = times_1000(old->start_time_s);
  s.run_time_ms = times_1000(old->run_time_s);
  s.name = common::utf8::to_lossy(old->name);
  // Without arguments the command falls back to the name, taken before the name is shortened, so
  // that the command's own limit applies to it.
  if (now->arguments.empty()) {
    s.command = s.name;
  } else {
    for (std::size_t i = 0; i < now->arguments.size(); ++i) {
      if (i > 0) s.command += ' ';
      s.command += common::utf8::to_lossy(now->arguments[i]);
      if (s.command.size() > kCommandMaxBytes + 4) break;  // the rest would be cut anyway
    }
  }
  s.name.resize(common::utf8::cut(s.name, kNameMaxBytes).size());
  s.command.resize(common::utf8::cut(s.command, kCommandMaxBytes).size());
  s.status = platform::proc::status_word(old->status);
  s.status.resize(common::utf8::cut(s.status, kStatusMaxBytes).size());
  // CPU figures come from the persistent list, the only one refreshed with cpu set and kept
  // between samples; the memory and I/O values below come from the fresh read.
  s.cpu_percent = old->cpu_percent;
  s.cpu_time_ms = old->cpu_time_ms;
  s.resident_bytes = now->resident_bytes;
  s.virtual_bytes = now->virtual_bytes;
  s.io_read_bytes = now->read_bytes;
  s.io_write_bytes = now->written_bytes;
  return s;
}

ResourceSnapshot take_sample(SamplerState& state, const MonitorConfig& config,
                             std::optional<std::string> request_id) {
  Clock& clock = *state.clock;
  // Takes the time and clears it; collect_processes sets it again. The first sample has no earlier
  // refresh and does not wait.
  if (auto last = std::exchange(state.last_cpu_refresh, std::nullopt)) {
    auto now = clock.now();
    // A clock reading at or before the last one counts as no time elapsed, which gives the full
    // wait rather than a longer one.
    auto elapsed = now > *last ? now - *last : Clock::Instant::duration::zero();
    if (elapsed < kCpuRefreshSpacing) clock.sleep_for(kCpuRefreshSpacing - elapsed);
  }
  // Started after the wait, so the reported duration covers the collection but not the sleep.
  const auto collection_start = clock.now();
  CollectedProcesses collected = collect_processes(state, config);

  std::vector<ProcessSample> entries;
  if (!collected.retained.empty()) {
    std::vector<std::uint32_t> pids(collected.retained.begin(), collected.retained.end());
    // The monitor must be in the fresh list to compute the offset, even when it is not retained.
    // It then produces no entry, since the loop below visits only retained pids.
    if (!collected.retained.contains(state.own_pid)) pids.push_back(state.own_pid);
    platform::proc::ProcessList fresh(*state.reader);
    fresh.refresh_pids(pids, {.memory = true, .storage_io = true, .arguments = true,
                              .arguments_max_bytes = kCommandMaxBytes + 4},
                       refresh_time(clock));
    // Both lists read the monitor's own start; their difference corrects for a platform whose two
    // sources report starts differently.
    std::optional<__int128> offset;
    const auto* own_old = state.persistent.find(state.own_pid);
    const auto* own_new = fresh.find(state.own_pid);
    if (own_old != nullptr && own_new != nullptr) {
      offset = static_cast<__int128>(own_new->start_time_s) - static_cast<__int128>(own_old->start_time_s);
    }
    entries.reserve(collected.retained.size());
    for (std::uint32_t pid : collected.retained) {
      if (auto entry = build_process_sample(state.persistent, fresh, offset, pid)) entries.push_back(std::move(*entry));
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });

  // Stays at the maximum rather than wrapping to 0, so the sequence never goes backwards.
  if (state.sequence != UINT64_MAX) ++state.sequence;
  ResourceSnapshot snapshot;
  snapshot.sequence = state.sequence;
  snapshot.sampled_at_unix_ms = wall_ms(clock);
  auto end = clock.now();
  snapshot.collection_duration_micros =
      end > collection_start
          ? static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(end - collection_start).count())
          : 0;
  snapshot.scanned_process_count = collected.scanned_count;
  snapshot.retained_process_count = entries.size();
  // Retained pids that yielded no entry: 10 retained and 8 entries give 2. If the monitor's own
  // start is missing from either list, all of them are counted here.
  snapshot.inaccessible_process_count =
      collected.retained.size() > entries.size() ? collected.retained.size() - entries.size() : 0;
  snapshot.request_id = std::move(request_id);
  snapshot.external_processes = std::move(collected.matched_external);
  snapshot.processes = std::move(entries);
  return snapshot;
}

}  // namespace tovanik::monitor
