// An alternate signal stack for the calling thread, so that a crash handler installed with SA_ONSTACK can
// still run when the thread dies of a stack overflow.
//
// Contract: `install_alt_signal_stack` gives the calling thread its own alternate stack once (later calls
// on the same thread do nothing); it is released when the thread exits. Returns false when the stack
// cannot be allocated or installed. Async-signal safety: not safe inside a handler; call at thread start.
#pragma once

namespace platform::thread {

bool install_alt_signal_stack();

}  // namespace platform::thread
