/*
 * Names one rescan cause and joins the names of a set, walking the bits from tag 0 upward and
 * casting each set bit's position back to an enumerator.
 */
#include "quarn/core/error/rescan_reason.h"

namespace quarn_search {

std::string_view display(RescanReason reason) {
  switch (reason) {
    case RescanReason::Explicit: return "explicit";
    case RescanReason::KernelEventLoss: return "kernel_event_loss";
    case RescanReason::IgnoreFileChanged: return "ignore_file_changed";
    case RescanReason::EventBatchOverflow: return "event_batch_overflow";
    case RescanReason::IndexUpdateRejected: return "index_update_rejected";
    case RescanReason::OverflowCapacity: return "overflow_capacity";
  }
  return "";
}

std::string RescanReasons::display() const {
  std::string out;
  // A reason with tag 6 would need a higher bound here to be listed.
  for (unsigned tag = 0; tag < 6; ++tag) {
    if (!(bits & (1u << tag))) continue;
    if (!out.empty()) out += ", ";
    out += quarn_search::display(static_cast<RescanReason>(tag));
  }
  return out;
}

}  // namespace quarn_search
