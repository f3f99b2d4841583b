// A live index on a large tree: how long a change on disk takes to become findable, how long the in-place
// reconcile of its batch takes, and how long a full rescan of the same tree takes, in one process.
//
// Usage: bench_live_index DIR [CHANGES]
// DIR is indexed with the real watcher and change intake (content indexing off, as in bench_scan_tree).
// Changes happen in DIR/zz-live-bench (made fresh, removed at the end): CHANGES/3 file creations, then as
// many renames of those files, then as many deletions (each waited for before the next), a full rescan,
// then a burst of 1,000 new files over 50 folders. A change counts as findable once the index lists it
// (created or renamed-to path live, deleted or renamed-from path gone), checked after every applied batch;
// its latency runs from just before the change to the end of the reconcile that applied it. Reconcile
// times are the durations of the intake's `apply` calls.
// Prints one "name value" line per figure (milliseconds). A measuring tool for bench/live_vs_fd.sh.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_index.h"
#include "quarn/core/picker/writer/change_intake.h"
#include "quarn/core/live/background_watcher.h"

namespace {

using namespace quarn_search;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The process's change intake with the start and end of every `apply` recorded.
class TimedIntake final : public ChangeIntake {
 public:
  explicit TimedIntake(std::shared_ptr<ChangeIntake> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<PendingChanges> new_set(const std::string& base_path) override { return inner_->new_set(base_path); }
  void collect(PendingChanges& set, const std::shared_ptr<SharedPickerInner>& shared,
               std::vector<quarn_debouncer::StampedEvent> events, WriterRepository repository) override {
    inner_->collect(set, shared, std::move(events), repository);
  }
  std::optional<RescanReason> apply(const std::shared_ptr<SharedPickerInner>& shared, const FrecencyHandle& frecency,
                                    PickerMode mode, std::unique_ptr<PendingChanges> set, bool publish,
                                    WriterRepository repository) override {
    const auto start = Clock::now();
    auto reason = inner_->apply(shared, frecency, mode, std::move(set), publish, repository);
    const auto end = Clock::now();
    std::lock_guard l(mu);
    applies.push_back({start, end});
    cv.notify_all();
    return reason;
  }

  struct Apply {
    Clock::time_point start, end;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Apply> applies;

 private:
  std::shared_ptr<ChangeIntake> inner_;
};

// Live files appended after the last scan whose path starts with `prefix`, and whether `wanted` is among
// them (all changes of this program make appended entries).
struct TailView {
  std::size_t matching = 0;
  bool has_wanted = false;
};
TailView tail_view(const SharedFilePicker& shared, const std::string& prefix, const std::string& wanted) {
  TailView v;
  auto guard = shared.read();
  const IndexSnapshot& s = (*guard)->sync();
  std::string path;
  for (std::size_t i = s.base_file_count; i < s.files->len(); ++i) {
    const FileItem& f = s.files->get(i);
    if (f.is_deleted()) continue;
    simd_path::rebuild_into(f.path, s.view_for(f), path);
    if (path.starts_with(prefix)) ++v.matching;
    if (path == wanted) v.has_wanted = true;
  }
  return v;
}

struct Seen {
  double latency_ms = -1;    // change to the end of the apply after which it was seen
  double reconcile_ms = 0;   // the applies that ended between the change and then
  std::size_t applies = 0;
};

// Makes one change and waits (up to 30 s) until `visible` holds after an apply that ended after it.
template <class Change, class Visible>
Seen timed(TimedIntake& intake, Change&& change, Visible&& visible) {
  std::size_t first;
  {
    std::lock_guard l(intake.mu);
    first = intake.applies.size();
  }
  const auto t0 = Clock::now();
  change();
  std::unique_lock l(intake.mu);
  std::size_t checked = first;
  const auto limit = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (!intake.cv.wait_until(l, limit, [&] { return intake.applies.size() > checked; })) return {};
    checked = intake.applies.size();
    const auto end = intake.applies.back().end;
    l.unlock();
    const bool seen = visible();
    l.lock();
    if (seen) {
      Seen s;
      s.latency_ms = ms(end - t0);
      for (std::size_t i = first; i < checked; ++i) s.reconcile_ms += ms(intake.applies[i].end - intake.applies[i].start);
      s.applies = checked - first;
      return s;
    }
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [CHANGES]\n", argv[0]);
    return 2;
  }
  const fs::path base = fs::canonical(argv[1]);
  const int per_kind = std::max(1, (argc > 2 ? std::atoi(argv[2]) : 300) / 3);
  const std::string scratch_rel = "zz-live-bench";
  const fs::path scratch = base / scratch_rel;
  fs::remove_all(scratch);
  for (int d = 0; d < 50; ++d) fs::create_directories(scratch / fmt::format("d{}", d));

  parallelism::set_full_parallel_indexing(true);
  live::install_background_watcher();
  auto intake = std::make_shared<TimedIntake>(change_intake());
  set_change_intake(intake);
  FilePickerOptions options;
  options.base_path = base.string();
  options.watch = true;
  const auto scan0 = Clock::now();
  auto index = quarn_bench::index_directory(options);
  if (!index) return 1;
  const double initial_scan_ms = ms(Clock::now() - scan0);
  const SharedFilePicker& shared = index->shared;
  {
    auto guard = shared.read();
    std::printf("files %zu\n", (*guard)->sync().live_file_count);
  }
  std::printf("initial_scan_ms %.1f\n", initial_scan_ms);

  // The watcher starts after the scan: a first change, retried until seen, tells that it is live.
  auto rel = [&](const fs::path& p) { return fs::relative(p, base).string(); };
  bool live = false;
  for (int attempt = 0; attempt < 20 && !live; ++attempt) {
    const fs::path probe = scratch / fmt::format("probe{}", attempt);
    live = timed(*intake, [&] { write_file(probe, "probe\n"); },
                 [&] { return tail_view(shared, "", rel(probe)).has_wanted; })
               .latency_ms >= 0;
  }
  if (!live) {
    std::fprintf(stderr, "the watcher never reported a change\n");
    return 1;
  }

  std::vector<double> lat[3], rec[3];
  const char* kinds[3] = {"create", "rename", "delete"};
  auto file = [&](int i, const char* stem) {
    return scratch / fmt::format("d{}", i % 50) / fmt::format("{}{}.c", stem, i);
  };
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < per_kind; ++i) {
      Seen s;
      if (k == 0) {
        s = timed(*intake, [&] { write_file(file(i, "new"), "int x;\n"); },
                  [&] { return tail_view(shared, "", rel(file(i, "new"))).has_wanted; });
      } else if (k == 1) {
        s = timed(*intake, [&] { fs::rename(file(i, "new"), file(i, "moved")); },
                  [&] {
                    const TailView v = tail_view(shared, rel(file(i, "new")), rel(file(i, "moved")));
                    return v.has_wanted && v.matching == 0;
                  });
      } else {
        s = timed(*intake, [&] { fs::remove(file(i, "moved")); },
                  [&] { return tail_view(shared, rel(file(i, "moved")), "").matching == 0; });
      }
      if (s.latency_ms < 0) {
        std::fprintf(stderr, "%s %d was never seen\n", kinds[k], i);
        return 1;
      }
      lat[k].push_back(s.latency_ms);
      rec[k].push_back(s.reconcile_ms);
    }
  }
  std::vector<double> all_lat, all_rec;
  for (int k = 0; k < 3; ++k) {
    std::printf("%s_findable_p50_ms %.1f\n%s_findable_p99_ms %.1f\n", kinds[k], percentile(lat[k], 0.5), kinds[k],
                percentile(lat[k], 0.99));
    all_lat.insert(all_lat.end(), lat[k].begin(), lat[k].end());
    all_rec.insert(all_rec.end(), rec[k].begin(), rec[k].end());
  }
  std::printf("changes %zu\n", all_lat.size());
  std::printf("findable_p50_ms %.1f\nfindable_p99_ms %.1f\n", percentile(all_lat, 0.5), percentile(all_lat, 0.99));
  std::printf("reconcile_one_p50_ms %.3f\nreconcile_one_p99_ms %.3f\n", percentile(all_rec, 0.5),
              percentile(all_rec, 0.99));

  // A full rescan of the live index (the appended files are folded into the sorted list).
  const auto r0 = Clock::now();
  if (!shared.trigger_full_rescan_async()) return 1;
  index->jobs->wait_scans_ended(2);
  std::printf("full_rescan_ms %.1f\n", ms(Clock::now() - r0));

  // The burst: 1,000 new files over the 50 folders at once.
  const std::string burst_prefix = scratch_rel + "/";
  const Seen burst = timed(
      *intake,
      [&] {
        for (int i = 0; i < 1000; ++i) write_file(file(i, "burst"), "int y;\n");
      },
      [&] { return tail_view(shared, burst_prefix, "").matching >= 1000; });
  if (burst.latency_ms < 0) {
    std::fprintf(stderr, "the burst was never seen whole\n");
    return 1;
  }
  std::printf("burst_findable_ms %.1f\nburst_reconcile_ms %.1f\nburst_batches %zu\n", burst.latency_ms,
              burst.reconcile_ms, burst.applies);
  fs::remove_all(scratch);
  return 0;
}
