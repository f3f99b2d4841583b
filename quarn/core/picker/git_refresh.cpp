// The picker's git refreshes: the slow libgit2 work runs without the slot's lock; results are applied under
// the write lock only to the picker they were read for (same generation).
#include <memory>
#include <mutex>
#include <optional>

#include "common/path/path.h"
#include "common/utf8/utf8.h"
#include "quarn/core/index/split_relative.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/picker/shared_picker.h"

namespace quarn_search {

namespace {

constexpr std::string_view kTarget = "quarn_search::scm::git";

std::mutex g_pause_mu;
std::shared_ptr<const std::function<void()>> g_pause;

// The hook is copied under the mutex and called after its release, so it may block or be replaced
// meanwhile without holding up the setter.
void pause_for_test() {
  std::shared_ptr<const std::function<void()>> pause;
  {
    std::lock_guard lock(g_pause_mu);
    pause = g_pause;
  }
  if (pause) (*pause)();
}

// `path` under the alias's first path rewritten under its second (the canonical base); else unchanged.
std::filesystem::path through_alias(const RepositoryRecord& repo, const std::filesystem::path& path) {
  if (!repo.base_alias) return path;
  const auto& [from, to] = *repo.base_alias;
  auto rest = common::path::relative_to(path.native(), from.native());
  if (!rest) return path;
  // The empty case is separate because joining an empty path would add a trailing slash: /real
  // would turn into /real/.
  return rest->empty() ? to : to / *rest;
}

// Holds a strong handle to the shared state for as long as a refresh needs it, and forwards each
// request together with the frecency slot.
class PickerRefresher final : public StatusRefresher {
 public:
  PickerRefresher(SharedFilePicker picker, std::shared_ptr<FrecencySlot> frecency)
      : picker_(std::move(picker)), frecency_(std::move(frecency)) {}
  std::expected<void, Error> refresh_full() override { return picker_.refresh_git_status(frecency_.get()); }
  std::expected<void, Error> refresh_paths(std::vector<std::filesystem::path> paths) override {
    return picker_.update_git_status_for_paths(std::move(paths), frecency_.get());
  }

 private:
  SharedFilePicker picker_;
  std::shared_ptr<FrecencySlot> frecency_;
};

// Keeps only a weak reference, so a waiting status job does not keep the shared state alive. Once
// that state is gone, upgrade returns null and there is nothing left to refresh.
class PickerTarget final : public StatusTarget {
 public:
  PickerTarget(std::weak_ptr<SharedPickerInner> shared, std::shared_ptr<FrecencySlot> frecency)
      : shared_(std::move(shared)), frecency_(std::move(frecency)) {}
  std::unique_ptr<StatusRefresher> upgrade() override {
    auto strong = shared_.lock();
    if (!strong) return nullptr;
    return std::make_unique<PickerRefresher>(SharedFilePicker(std::move(strong)), frecency_);
  }

 private:
  std::weak_ptr<SharedPickerInner> shared_;
  std::shared_ptr<FrecencySlot> frecency_;
};

}  // namespace

void SharedFilePicker::set_git_refresh_pause_for_test(std::function<void()> pause) {
  std::lock_guard lock(g_pause_mu);
  g_pause = pause ? std::make_shared<const std::function<void()>>(std::move(pause)) : nullptr;
}

std::shared_ptr<StatusTarget> SharedFilePicker::status_target(std::shared_ptr<FrecencySlot> frecency) const {
  return std::make_shared<PickerTarget>(inner_, std::move(frecency));
}

std::size_t FilePicker::apply_git_recency(const RecencyScores& scores) {
  IndexSnapshot& s = *sync_;
  const std::size_t n = s.files->len();
  // Clearing first removes the scores of files that dropped out of the new set; an empty set
  // therefore resets every file.
  for (std::size_t i = 0; i < n; ++i) s.files->get_mut(i).git_recency = 0;
  std::size_t scored = 0;
  for (const auto& [rel, score] : scores) {
    const auto [dir, name] = index::split_relative(rel);
    std::optional<std::size_t> pos;
    if (const DirSearch d = s.find_base_dir_index(dir); d.found) {
      pos = s.find_base_file_index(static_cast<std::uint32_t>(d.position), name);
    }
    // As with statuses, a file missed by the directory search is looked up by its full relative
    // path, and a score without a file is not counted.
    if (!pos) pos = s.find_file_by_relative_path(rel);
    if (!pos) continue;
    s.files->get_mut(*pos).git_recency = static_cast<std::int16_t>(score);
    ++scored;
  }
  return scored;
}

// Works in three steps: copy what is needed under the read lock, query the repository with no lock
// held, then apply under the write lock. Readers are thus not blocked during the query, but the
// picker may be replaced in between, which the generation check catches.
std::expected<void, Error> SharedFilePicker::refresh_git_status(FrecencySlot* frecency) const {
  log::Span span(log::Level::Info, "refresh_git_status");
  std::optional<RepositoryRecord> repo;
  std::string base;
  std::uint64_t identity = 0;
  GitRecencyConfig recency_config;
  {
    auto guard = inner_->picker.read();
    if (!guard) return std::unexpected(Error::FilePickerMissing{});
    repo = guard->sync().repository;
    base = guard->base_path();
    identity = guard->generation();
    recency_config = guard->options().git_recency;
  }

  std::optional<GitStatusList> statuses;
  // Scores stay unset when the repository could not be read, so one failed refresh keeps the last ones.
  std::optional<RecencyScores> scores;
  if (!repo) {
    // Without a repository the scores are set but empty, so applying them resets old recency
    // values to 0.
    scores.emplace();
  } else if (auto ops = libgit2_status::open_repository(repo->work_tree); !ops) {
    QLOG_ERROR(kTarget, "Failed to open SCM workspace", {{"e", repo->work_tree}});
  } else {
    ops->wait_for_write();
    const std::filesystem::path recency_base = through_alias(*repo, base);
    // Only files below the base are applied: a base inside a larger work tree reads just its own part.
    std::optional<std::string> within;
    // For work tree /r and base /r/lib this gives "lib". When both are the same directory it stays
    // unset and the refresh is not narrowed.
    if (auto rel = common::path::relative_to(recency_base.native(), repo->work_tree.native()); rel && !rel->empty()) {
      within = std::move(*rel);
    }
    auto read = ops->full_refresh(within, recency_config, recency_base);
    // Status and recency are handled separately, so a failed status read is logged and the scores
    // can still be applied.
    if (read.status) {
      statuses = std::move(*read.status);
    } else {
      QLOG_ERROR(kTarget, "Failed to read SCM status", {{"e", read.status.error()}});
    }
    scores = std::move(read.recency);
  }

  pause_for_test();
  auto guard = inner_->picker.write();
  if (!guard) return std::unexpected(Error::FilePickerMissing{});
  // A different generation means that another picker was installed during the query. Its files are
  // not the ones these results describe, so they are dropped and the call still succeeds.
  if (guard->generation() != identity) return {};
  if (statuses) {
    // An error here returns before the recency step, which leaves the previous scores in place.
    if (auto r = guard->apply_git_statuses(*statuses, frecency); !r) return std::unexpected(r.error());
  }
  if (recency_config.enabled && scores) {
    const std::size_t scored = guard->apply_git_recency(*scores);
    QLOG_DEBUG(kTarget, "Git recency scores applied", {{"files_scored", scored}});
  }
  return {};
}

// The narrow form of the refresh: it updates statuses for the given paths and leaves recency
// scores alone. An empty list or a picker without a repository counts as success.
std::expected<void, Error> SharedFilePicker::update_git_status_for_paths(std::vector<std::filesystem::path> paths,
                                                                         FrecencySlot* frecency) const {
  if (paths.empty()) return {};
  std::optional<RepositoryRecord> repo;
  std::uint64_t identity = 0;
  {
    auto guard = inner_->picker.read();
    if (!guard) return std::unexpected(Error::FilePickerMissing{});
    repo = guard->sync().repository;
    identity = guard->generation();
  }
  if (!repo) return {};
  auto ops = libgit2_status::open_repository(repo->work_tree);
  if (!ops) return std::unexpected(last_git_error(-1));
  ops->wait_for_write();
  // Paths may arrive under the alias, so they are rewritten to the canonical form before the
  // repository is asked about them.
  for (auto& p : paths) p = through_alias(*repo, p);
  auto statuses = ops->status_for_paths(paths);
  // The repository is closed before the write lock is requested, so it is not kept open while
  // waiting for readers to finish.
  ops.reset();
  if (!statuses) return std::unexpected(statuses.error());

  pause_for_test();
  auto guard = inner_->picker.write();
  if (!guard) return std::unexpected(Error::FilePickerMissing{});
  if (guard->generation() != identity) return {};
  auto applied = guard->apply_git_statuses(*statuses, frecency);
  if (!applied) return std::unexpected(applied.error());
  return {};
}

}  // namespace quarn_search
