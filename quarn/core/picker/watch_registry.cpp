/*
 * Keeps the watch subscriptions of an index under one mutex, together with the base path and a
 * generation number that rises when the base changes.
 */
#include "quarn/core/picker/watch_registry.h"

#include "common/path/path.h"

namespace quarn_search {

bool WatchRegistry::rebase(const std::filesystem::path& base) {
  std::lock_guard l(mu_);
  // Setting the same base again leaves the generation alone, so subscribers see no change.
  if (base_ && common::path::equal(base_->native(), base.native())) return false;
  base_ = base;
  ++generation_;
  for (auto& s : subs_) s->generation.store(generation_, std::memory_order_release);
  return true;
}

bool WatchRegistry::remove(std::uint64_t id) {
  // Declared outside the locked block, so that if this is the last reference, the subscription is
  // destroyed after the mutex is released.
  std::shared_ptr<WatchSub> removed;
  {
    std::lock_guard l(mu_);
    for (std::size_t i = 0; i < subs_.size(); ++i) {
      if (subs_[i]->id != id) continue;
      removed = std::move(subs_[i]);
      // The last entry fills the gap, so the order of subscriptions is not kept.
      subs_[i] = std::move(subs_.back());
      subs_.pop_back();
      removed->active.store(false, std::memory_order_release);
      break;
    }
  }
  return removed != nullptr;
}

std::shared_ptr<WatchSub> WatchRegistry::add(std::uint64_t id) {
  auto sub = std::make_shared<WatchSub>();
  sub->id = id;
  std::lock_guard l(mu_);
  // Read under the lock that `rebase` takes, so a new subscription cannot miss a change of
  // generation. Relaxed order is enough because no other thread has the object yet.
  sub->generation.store(generation_, std::memory_order_relaxed);
  subs_.push_back(sub);
  return sub;
}

std::optional<std::filesystem::path> WatchRegistry::base_path() const {
  std::lock_guard l(mu_);
  return base_;
}

std::uint64_t WatchRegistry::generation() const {
  std::lock_guard l(mu_);
  return generation_;
}

std::vector<std::shared_ptr<WatchSub>> WatchRegistry::subscriptions() const {
  std::lock_guard l(mu_);
  // Returns a copy, so callers can loop without the lock. It may still hold a subscription removed
  // since, which `active` shows.
  return subs_;
}

}  // namespace quarn_search
