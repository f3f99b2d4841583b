// How a segmentation fault is reported (SIGPIPE and SIGINT: platform/process/this_process.h).
//
// - `report_segmentation_faults`: on SIGSEGV, `report` runs on the faulting thread (on its alternate
//   signal stack when it has one, platform/thread/alt_signal_stack.h, so a stack overflow can be reported
//   too); then the default action ends the process as the fault would have. `report` must be
//   async-signal-safe (no allocation, no lock: write(2) of prepared text).
//
// Thread safety: any thread; the dispositions are process-wide, set them once at start-up.
#pragma once

namespace platform::signals {

using FaultReport = void (*)() noexcept;
// False when the handler could not be installed (the fault then ends the process unreported).
bool report_segmentation_faults(FaultReport report) noexcept;

}  // namespace platform::signals
