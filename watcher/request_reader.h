// The reader thread: turns request lines from standard input into request messages on the channel.
#pragma once

#include "watcher/channel.h"

#include <cstddef>
#include <functional>
#include <string_view>

namespace tovanik::watcher {

// Longest request line kept; a longer line is refused like any unusable line. A directory path is at most
// a few kilobytes, so this bound only stops a host that sends garbage without line feeds.
inline constexpr size_t kMaxRequestLine = 1 << 20;

inline constexpr std::string_view kComplaint = "the file watcher received a request it does not understand";

// Reads lines from `fd` until end of input or a read error, then sends the input-closed message. Refused
// lines draw the complaint through `diagnostic`. Returns early, silently, when the receiver is gone.
void read_requests(int fd, Channel& channel, const std::function<void(std::string_view)>& diagnostic,
                   size_t max_line = kMaxRequestLine);

}  // namespace tovanik::watcher
