/*
 * Translates the kernel's one-letter process state into a ProcessStatus, and a ProcessStatus into
 * the word shown for it. The two switches are separate: LockBlocked and Suspended have words but
 * no Linux letter leads to them.
 */
#include "platform/proc/process_status.h"

namespace platform::proc {

ProcessStatus status_from_linux_state(char state) {
  using K = ProcessStatusKind;
  switch (state) {
    case 'R': return {K::Run, 0};
    case 'S': return {K::Sleep, 0};
    case 'D': return {K::UninterruptibleDiskSleep, 0};
    case 'T': return {K::Stop, 0};
    case 't': return {K::Tracing, 0};
    case 'Z': return {K::Zombie, 0};
    case 'X':
    case 'x': return {K::Dead, 0};
    case 'K': return {K::Wakekill, 0};
    case 'W': return {K::Waking, 0};
    case 'P': return {K::Parked, 0};
    case 'I': return {K::Idle, 0};
    // The cast keeps a byte above 127 from being sign-extended into a huge code; '?' gives 63.
    default: return {K::Unknown, static_cast<unsigned char>(state)};
  }
}

std::string status_word(const ProcessStatus& status) {
  using K = ProcessStatusKind;
  switch (status.kind) {
    case K::Idle: return "Idle";
    case K::Run: return "Run";
    case K::Sleep: return "Sleep";
    case K::Stop: return "Stop";
    case K::Zombie: return "Zombie";
    case K::Tracing: return "Tracing";
    case K::Dead: return "Dead";
    case K::Wakekill: return "Wakekill";
    case K::Waking: return "Waking";
    case K::Parked: return "Parked";
    case K::LockBlocked: return "LockBlocked";
    case K::UninterruptibleDiskSleep: return "UninterruptibleDiskSleep";
    case K::Suspended: return "Suspended";
    // Listed instead of a default, so that a compiler that checks enum switches can point out a
    // kind without a word.
    case K::Unknown: break;
  }
  return "Unknown(" + std::to_string(status.unknown_code) + ")";
}

}  // namespace platform::proc
