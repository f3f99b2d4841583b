/*
 * Turns an IndexKey into a finished SharedIndex record, and returns an error instead of a
 * half-built one. The order matters: the frecency slot is filled and the wake listener subscribed
 * before the picker is created, because the picker is handed that slot and starts working at once.
 * Only after that are the picker's signals and its watch setting copied into the record.
 */
#include "quarn/mcp/registry/bootstrap.h"

#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/random/uuid.h"
#include "common/utf8/utf8.h"
#include "platform/thread/detached.h"
#include "quarn/core/dbs/frecency.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/picker/file_picker.h"

namespace quarn_mcp::registry {

using quarn_service::ServiceError;

namespace {

constexpr const char* kTarget = "quarn_mcp::shared_index";
constexpr const char* kLmdbTarget = "quarn_search::dbs::lmdb";

// The run-once clean-up of a freshly opened store: purges its environment unless another opening did.
void start_gc_thread(std::shared_ptr<quarn_search::FrecencySlot> slot) {
  try {
    // The lambda owns a reference to the slot, so the detached thread can outlive the index that
    // started it.
    platform::thread::start_detached("quarn-lmdb-gc", [slot = std::move(slot)] {
      std::shared_lock lock(slot->mu);
      if (!slot->tracker) return;
      // The exchange returns the previous value: the first caller reads 0 and purges, and a later
      // one for the same environment reads 1 and leaves.
      if (slot->tracker->env()->purge_claimed().exchange(1) != 0) return;
      if (auto purged = slot->tracker->purge_stale_data(); !purged) {
        QLOG_DEBUG(kLmdbTarget, fmt::format("purge_stale_data failed: {}", purged.error().display()));
      }
    });
  } catch (const std::system_error& e) {
    // A thread that cannot start costs only the purge; the store stays open and in use.
    QLOG_DEBUG(kLmdbTarget, "failed to spawn quarn-lmdb-gc thread", {{"e", std::string(e.what())}});
  }
}

}  // namespace

std::expected<std::shared_ptr<SharedIndex>, ServiceError> bootstrap_index(const IndexKey& key,
                                                                          std::shared_ptr<WakeSignal> wake) {
  auto index = std::make_shared<SharedIndex>();
  index->options = key.options;
  index->root = key.root;
  index->repository = key.repository;
  index->frecency = std::make_shared<quarn_search::FrecencySlot>();

  if (const auto& db = key.options.frecency_db) {
    auto tracker = quarn_search::dbs::FrecencyTracker::open(*db);
    if (tracker) {
      {
        std::unique_lock lock(index->frecency->mu);
        index->frecency->tracker = std::make_shared<quarn_search::dbs::FrecencyTracker>(std::move(*tracker));
      }
      // Started after the exclusive lock is released, since the thread takes the same mutex in
      // shared mode.
      start_gc_thread(index->frecency);
    } else {
      const std::string error = tracker.error().display();
      QLOG_WARN(kTarget, "Frecency database unavailable; ranking without it", {{"error", error}, {"path", *db}});
      index->warnings.push_back(fmt::format("Warning: failed to open frecency database {}: {}", *db, error));
    }
  }

  // Subscribing before the picker exists means that changes reported during its first scan can
  // already raise the wake signal.
  index->wake_registration = index->picker.inner()->index_listeners->subscribe([wake] {
    if (wake) wake->raise();
  });

  if (!common::utf8::is_valid(key.root)) return std::unexpected(ServiceError::index(key.root, "path is not valid UTF-8"));

  quarn_search::FilePickerOptions options;
  // Without a limit in the key, cache_budget stays unset and the picker's own sizing applies.
  if (key.options.max_cached_files) {
    options.cache_budget = quarn_search::ContentCacheLimits{static_cast<std::size_t>(*key.options.max_cached_files),
                                                            268435456, 10485760};
  }
  options.base_path = key.root;
  options.git_recency = quarn_search::GitRecencyConfig{true, 10, 50};
  options.warmup = key.options.warmup;
  options.content_indexing = key.options.content_indexing;
  options.mode = quarn_search::PickerMode::Ai;
  options.watch = key.options.watch;
  options.follow_symlinks = key.options.follow_symlinks;
  options.enable_root_scan = key.options.enable_root_scan;
  options.enable_home_scan = key.options.enable_home_scan;
  quarn_search::IgnoreOptions ignore{key.options.extra_ignore, key.options.disable_git,
                                     key.options.disable_ignore_files};
  if (auto made = quarn_search::FilePicker::new_with_shared_state_and_ignore_options(
          index->picker, quarn_search::FrecencyHandle{index->frecency, false}, options, ignore);
      !made) {
    return std::unexpected(ServiceError::index(key.root, made.error().display()));
  }
  {
    auto guard = index->picker.read();
    // Two separate failures end here: the read lock was not obtained, or it was obtained but holds
    // no picker.
    if (!guard || !*guard) return std::unexpected(ServiceError::index(key.root, "file picker was not published"));
    index->status = (*guard)->signals();
    // Read back from the picker rather than from the key, so the record carries the setting the
    // picker really runs with.
    index->watch = (*guard)->options().watch;
  }

  auto uuid = common::random::uuid_v4();
  if (!uuid) return std::unexpected(ServiceError::index(key.root, quarn_search::IoError::from_errno(uuid.error()).display()));
  index->id = common::random::to_hyphenated(*uuid);
  return index;
}

}  // namespace quarn_mcp::registry
