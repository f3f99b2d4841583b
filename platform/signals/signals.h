// The process's signal dispositions that the programs set at start-up.
//
// - `ignore_broken_pipe`: a write to a pipe or socket whose reader is gone fails with EPIPE instead of
//   killing the process (SIGPIPE ignored).
// - `report_segmentation_faults`: on SIGSEGV, `report` runs on the faulting thread (on its alternate
//   signal stack when it has one, platform/thread/alt_signal_stack.h, so a stack overflow can be reported
//   too); then the default action ends the process as the fault would have. `report` must be
//   async-signal-safe (no allocation, no lock: write(2) of prepared text).
//
// Thread safety: any thread; the dispositions are process-wide, set them once at start-up.
#pragma once

namespace platform::signals {

void ignore_broken_pipe() noexcept;

using FaultReport = void (*)() noexcept;
// False when the handler could not be installed (the fault then ends the process unreported).
bool report_segmentation_faults(FaultReport report) noexcept;

}  // namespace platform::signals
