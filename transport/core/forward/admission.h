// Admission: which incoming connections of one generation may stay, decided by the peer's key.
//
// Contract
// - A stated key holds at most 4 connections: a fifth replaces the key's oldest idle one (else its
//   oldest), closed with code 2. Stated keys have no total limit.
// - An unstated key (neither stated nor removed) holds at most 2 (a third is refused with code 1), and
//   unstated keys together at most 8: a ninth key's connection replaces the oldest idle unstated one
//   (else the oldest unstated), closed with code 2.
// - A removed key that is not stated is refused with code 4; stated wins over removed.
// - `set_keys` replaces both sets and closes (code 4) every entry whose key is now removed and not
//   stated; `disconnect` closes (code 5) every entry of the given keys.
// - Entries are in admission order; "idle" = the entry's stream counter reads 0. Refused connections
//   are closed by the caller and never entered. Which keys count as stated is read at each call.
// Not thread-safe: `AdmissionCell` holds one under a mutex, shared by a generation's tasks; `Place`
// removes its entry under that mutex when dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "transport/core/p2p/keys.h"

namespace tovanik::transport::forward {

using KeySet = std::set<p2p::PublicKey>;

// Application close codes of the host and their reasons.
enum CloseCode : std::uint64_t { kNoPlace = 1, kReplaced = 2, kNoStream = 3, kRemoved = 4, kDisconnected = 5 };
inline constexpr std::string_view kNoPlaceReason = "this key holds its share of connections";
inline constexpr std::string_view kReplacedReason = "replaced by a newer connection";
inline constexpr std::string_view kNoStreamReason = "no stream was opened";
inline constexpr std::string_view kRemovedReason = "the device that stated this key was removed";
inline constexpr std::string_view kDisconnectedReason = "the device stated another key";

inline constexpr std::size_t kStatedShare = 4;
inline constexpr std::size_t kUnstatedShare = 2;
inline constexpr std::size_t kUnstatedTotal = 8;

// Closes one admitted connection with a code and reason (thread-safe, immediate).
using Closer = std::function<void(std::uint64_t code, std::string_view reason)>;
using StreamCounter = std::shared_ptr<std::atomic<std::uint32_t>>;

struct Admitted {
  p2p::PublicKey key;
  Closer close;
  StreamCounter streams;
  std::uint64_t seq = 0;
};

class Admission {
 public:
  static Admission with_keys(KeySet stated, KeySet removed);

  // The entry's seq, or the refusal code (kNoPlace or kRemoved).
  std::expected<std::uint64_t, std::uint64_t> admit(const p2p::PublicKey& key, Closer close, StreamCounter streams);
  void set_keys(KeySet stated, KeySet removed);
  void disconnect(const KeySet& keys);
  void remove(std::uint64_t seq);

  const KeySet& stated() const { return stated_; }
  const KeySet& removed() const { return removed_; }
  const std::vector<Admitted>& admitted() const { return admitted_; }

 private:
  bool unstated(const p2p::PublicKey& key) const { return !stated_.contains(key) && !removed_.contains(key); }
  // Removes and closes (code 2) the oldest idle entry among those `pick` selects, else the oldest.
  void replace_oldest(const std::function<bool(const Admitted&)>& pick);

  std::vector<Admitted> admitted_;
  KeySet stated_;
  KeySet removed_;
  std::uint64_t next_seq_ = 0;
};

struct AdmissionCell {
  std::mutex mutex;
  Admission admission;
};

// The claim of one admitted connection: dropping it removes the entry (if still there).
class Place {
 public:
  Place(std::shared_ptr<AdmissionCell> cell, std::uint64_t seq) : cell_(std::move(cell)), seq_(seq) {}
  ~Place();
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  std::shared_ptr<AdmissionCell> cell_;
  std::uint64_t seq_;
};

}  // namespace tovanik::transport::forward
