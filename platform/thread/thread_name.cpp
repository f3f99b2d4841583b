/*
 * Cuts names to the kernel's limit before setting them, and reads the calling thread's name back.
 */
#include "platform/thread/thread_name.h"

#include <pthread.h>

namespace platform::thread {

std::string os_thread_name(std::string_view name) {
  return std::string(name.substr(0, std::min(name.size(), kMaxNameBytes)));
}

bool set_current_thread_name(std::string_view name) {
  // pthread_setname_np rejects longer names instead of cutting them, and needs a terminated
  // string.
  const std::string cut = os_thread_name(name);
  return ::pthread_setname_np(::pthread_self(), cut.c_str()) == 0;
}

std::string current_thread_name() {
  char buf[32] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace platform::thread
