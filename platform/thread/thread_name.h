// Naming the calling thread as the kernel shows it (/proc/<pid>/task/<tid>/comm).
//
// Contract: Linux keeps at most 15 bytes of a thread name. One rule everywhere: a longer name is cut to its
// first 15 bytes (`os_thread_name`), so "quarn-index-writer" shows as "quarn-index-wri". Setting a name
// never fails visibly; the result tells whether the kernel took it.
// Thread-safety: affects only the calling thread.
#pragma once

#include <string>
#include <string_view>

namespace platform::thread {

inline constexpr std::size_t kMaxNameBytes = 15;

std::string os_thread_name(std::string_view name);
bool set_current_thread_name(std::string_view name);
std::string current_thread_name();

}  // namespace platform::thread
