// Change collection and the events written to standard output.
//
// Paths reported by the folder-watching layer become per-subscription pending changes (record_changes);
// at the end of a batch each subscription with a pending change gets one change event (take_change).
// Error events end a subscription (fail_subscription). All of this runs on the main thread.
#pragma once

#include "watcher/state.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovanik::watcher {

void record_changes(WatcherState& state, std::string_view path);
std::optional<WatchEvent> take_change(WatcherState& state, uint64_t id);
std::vector<uint64_t> folder_ids(const WatcherState& state, std::string_view folder);
ErrorEvent error_event(uint64_t id, std::optional<std::string> code, std::string_view message);
void fail_subscription(WatcherState& state, uint64_t id, std::optional<std::string> code, std::string_view message);

// Appends the event as one compact JSON object followed by a line feed.
void append_event_line(std::string& out, const WatchEvent& event);

}  // namespace tovanik::watcher
