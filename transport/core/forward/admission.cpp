/*
 * Keeps the list of admitted connections and decides by peer key who may join, who is refused and
 * who must give way. Entries are appended in admission order, so a search from the front meets the
 * oldest first. admit returns either a refusal code or a seq, and Place later passes that seq to
 * remove. Nothing here locks except Place, so callers of the other methods must hold the
 * AdmissionCell mutex themselves.
 */
#include "transport/core/forward/admission.h"

#include <algorithm>

namespace tovanik::transport::forward {

Admission Admission::with_keys(KeySet stated, KeySet removed) {
  Admission out;
  out.stated_ = std::move(stated);
  out.removed_ = std::move(removed);
  return out;
}

void Admission::replace_oldest(const std::function<bool(const Admitted&)>& pick) {
  auto victim = std::find_if(admitted_.begin(), admitted_.end(),
                             [&](const Admitted& a) { return pick(a) && a.streams->load() == 0; });
  if (victim == admitted_.end()) victim = std::find_if(admitted_.begin(), admitted_.end(), pick);
  if (victim == admitted_.end()) return;
  // The entry is moved out and erased before close runs, so the list no longer holds it when the
  // callback is called.
  Admitted gone = std::move(*victim);
  admitted_.erase(victim);
  gone.close(kReplaced, kReplacedReason);
}

std::expected<std::uint64_t, std::uint64_t> Admission::admit(const p2p::PublicKey& key, Closer close,
                                                             StreamCounter streams) {
  const auto held = static_cast<std::size_t>(
      std::count_if(admitted_.begin(), admitted_.end(), [&](const Admitted& a) { return a.key == key; }));
  if (stated_.contains(key)) {
    if (held >= kStatedShare) replace_oldest([&](const Admitted& a) { return a.key == key; });
  } else {
    if (removed_.contains(key)) return std::unexpected(kRemoved);
    // With 2 entries held, a third from the same unstated key is refused instead of replacing one,
    // so a single unstated key cannot push out the others by reconnecting.
    if (held >= kUnstatedShare) return std::unexpected(kNoPlace);
    const auto unstated_held = static_cast<std::size_t>(
        std::count_if(admitted_.begin(), admitted_.end(), [&](const Admitted& a) { return unstated(a.key); }));
    if (unstated_held >= kUnstatedTotal) replace_oldest([&](const Admitted& a) { return unstated(a.key); });
  }
  const std::uint64_t seq = next_seq_++;
  admitted_.push_back(Admitted{key, std::move(close), std::move(streams), seq});
  return seq;
}

void Admission::set_keys(KeySet stated, KeySet removed) {
  stated_ = std::move(stated);
  removed_ = std::move(removed);
  std::vector<Admitted> gone;
  std::erase_if(admitted_, [&](Admitted& a) {
    // A key in both sets stays, because stated wins over removed here as it does in admit.
    if (!removed_.contains(a.key) || stated_.contains(a.key)) return false;
    gone.push_back(std::move(a));
    return true;
  });
  for (auto& a : gone) a.close(kRemoved, kRemovedReason);
}

void Admission::disconnect(const KeySet& keys) {
  std::vector<Admitted> gone;
  std::erase_if(admitted_, [&](Admitted& a) {
    if (!keys.contains(a.key)) return false;
    gone.push_back(std::move(a));
    return true;
  });
  for (auto& a : gone) a.close(kDisconnected, kDisconnectedReason);
}

void Admission::remove(std::uint64_t seq) {
  // Numbers from next_seq_ are not handed out twice, so a seq whose entry was already replaced or
  // disconnected matches nothing and the call has no effect.
  std::erase_if(admitted_, [&](const Admitted& a) { return a.seq == seq; });
}

Place::~Place() {
  std::lock_guard lock(cell_->mutex);
  cell_->admission.remove(seq_);
}

}  // namespace tovanik::transport::forward
