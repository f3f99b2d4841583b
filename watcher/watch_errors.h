// How system and folder-watching errors become error events and standard-error texts.
//
// Error codes are names of error numbers, looked up by symbol (never by number, which differs between
// systems), plus "ENOTDIR" for a request naming something other than a folder and "WATCH_LIMIT" when the
// system's limit on watched folders is reached.
#pragma once

#include "platform/fswatch/fswatch.h"
#include "watcher/state.h"

#include <optional>
#include <string>
#include <string_view>

namespace tovanik::watcher {

// A failure of a system call made by the watcher itself (canonicalising or reading a folder).
struct SystemError {
  std::optional<int> errnum;  // absent for errors found before any system call
  std::string description;    // used when there is no number
  bool not_found = false;     // the not-found kind, for errors without a number
};

// A path as text: invalid UTF-8 sequences become U+FFFD.
std::string path_text(std::string_view path);

std::optional<std::string> errno_code(const SystemError& error);
std::optional<std::string> errno_code(int errnum);

// "{description} (os error {n})", or the description alone when there is no number.
std::string system_error_text(const SystemError& error);
std::string system_error_text(int errnum);

// The text for the error's kind, then " about [\"/x\", \"/y\"]" when it names paths.
std::string library_error_text(const platform::fswatch::Error& error);

// Ends the subscription with the error event that fits the library error.
void watch_error_event(WatcherState& state, uint64_t id, const platform::fswatch::Error& error,
                       std::string_view folder);

}  // namespace tovanik::watcher
