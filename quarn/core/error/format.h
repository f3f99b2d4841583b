// fmt formatters of the error types: `fmt::format("{}", error)` prints `display()`. Include this header only
// where an Error or RescanReasons is formatted with fmt, so that error.h stays free of fmt.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "quarn/core/error/error.h"
#include "quarn/core/error/rescan_reason.h"

template <>
struct fmt::formatter<quarn_search::Error> : fmt::formatter<std::string_view> {
  auto format(const quarn_search::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};

template <>
struct fmt::formatter<quarn_search::RescanReasons> : fmt::formatter<std::string_view> {
  auto format(const quarn_search::RescanReasons& r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.display(), ctx);
  }
};
