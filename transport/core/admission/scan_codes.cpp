/*
 * Hands out showing exchanges one at a time and spaces them out. Under the registry's lock, show()
 * first settles the previous exchange, then caps and checks the pause, and only then makes the
 * side, the channel and the code. The pause lives in a cell that each shower also holds: showers
 * push it up when a scanner starts, while this code reads it and lowers it.
 */
#include "transport/core/admission/scan_codes.h"

#include "transport/core/admission/clock.h"
#include "transport/core/admission/scan_code.h"
#include "transport/core/admission/wire_limits.h"

namespace tovanik::transport::admission::scan {
namespace {

// not_before = min(not_before, at); returns the resulting value.
std::uint64_t lower(std::atomic<std::uint64_t>& cell, std::uint64_t at) {
  // A failed exchange reloads current, so a value raised meanwhile by a shower is compared afresh.
  // After a successful one current still holds the old value, hence the last comparison. With now
  // = 100000 the cap is 160000: a cell at 500000 becomes 160000, one at 130000 stays.
  std::uint64_t current = cell.load(std::memory_order_relaxed);
  while (current > at && !cell.compare_exchange_weak(current, at, std::memory_order_relaxed)) {
  }
  return current > at ? at : current;
}

}  // namespace

ScanCodes::ScanCodes(std::uint64_t now) : not_before_(std::make_shared<std::atomic<std::uint64_t>>(now)) {}

std::uint64_t ScanCodes::not_before() const { return not_before_->load(std::memory_order_relaxed); }

std::expected<ScanShower, AdmissionError> ScanCodes::show(const Presentation& presentation, ByteView rendezvous,
                                                          std::uint64_t now) {
  std::lock_guard lock(mutex_);
  if (current_ && !current_->lapse(now)) return std::unexpected(AdmissionError(AdmissionError::Kind::Busy));

  const std::uint64_t not_before = lower(*not_before_, saturating_add(now, kCheckLifeMs));
  if (now < not_before) return std::unexpected(AdmissionError::paused(not_before));
  if (rendezvous.size() > wire::kMaxRendezvousBytes)
    return std::unexpected(AdmissionError(AdmissionError::Kind::InvalidRendezvous));

  auto side = side::Side::create(wire::kScanFlow, presentation, now, kCodeLifeMs);
  if (!side) return std::unexpected(std::move(side.error()));
  ShowerChannel channel = ShowerChannel::open();
  Bytes code = wire::encode_scan_code(kind_number(presentation), channel.public_key(), rendezvous,
                                      saturating_add(now, kCodeLifeMs));
  ScanShower shower(Shower(std::move(*side), std::move(code), Bytes(rendezvous.begin(), rendezvous.end()),
                           not_before_, std::move(channel)));
  // Both handles share one exchange, so the next show() sees what the host did with it. A failed
  // show() never gets here and keeps the old handle.
  current_ = shower;
  return shower;
}

}  // namespace tovanik::transport::admission::scan
