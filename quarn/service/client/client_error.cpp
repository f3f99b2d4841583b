/*
 * Turns a ClientError into the text shown for it. display chooses the wording by kind, hands on
 * the text of a wrapped error where the kind has one, and writes waiting times through
 * format_duration, which takes the largest unit that gives a whole part of at least one.
 */
#include "quarn/service/client/client_error.h"

#include <fmt/format.h>

namespace quarn_service {

namespace {

// `value` units of 10^-`scale`, printed with the fraction's trailing zeros removed.
std::string decimal(std::uint64_t value, std::uint64_t unit, std::string_view suffix) {
  const std::uint64_t whole = value / unit;
  std::uint64_t frac = value % unit;
  std::string out = fmt::format("{}", whole);
  if (frac != 0) {
    std::string digits;
    // Emits one digit per decimal place, so zeros behind the point are kept: 1,050 ns with unit
    // 1,000 leaves 50, which gives "050", then "05" after trimming, and "1.05µs" in the end.
    for (std::uint64_t u = unit / 10; u > 0; u /= 10) {
      digits += static_cast<char>('0' + frac / u);
      frac %= u;
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += suffix;
  return out;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  // Negative durations become zero first; cast directly to unsigned they would print as huge
  // times.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count()));
  if (ns >= 1'000'000'000) return decimal(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return decimal(ns, 1'000'000, "ms");
  if (ns >= 1'000) return decimal(ns, 1'000, "µs");
  return fmt::format("{}ns", ns);
}

std::string ClientError::display() const {
  switch (kind) {
    case Kind::Io:
    case Kind::Namespace: return io.display();
    case Kind::Service: return service.display();
    case Kind::UnexpectedReply: return "unexpected reply from the shared service";
    case Kind::StartupFailed:
      return fmt::format("shared service failed to start ({}){}", status, detail.empty() ? "" : ": " + detail);
    case Kind::Unavailable: return fmt::format("no shared service became available within {}", format_duration(duration));
    case Kind::StopRefused:
      return fmt::format("{} of the running services refused to stop; disconnect their clients first", count);
    case Kind::Disconnected: return "shared service disconnected";
    case Kind::TimedOut: return fmt::format("the shared service did not answer within {}", format_duration(duration));
    case Kind::BuildCollision:
      return fmt::format(
          "the service of build {} owns this build's namespace files; use another service namespace for build {}",
          running, expected);
    case Kind::Program:
    case Kind::Frame: return text;
  }
  // Reached when kind matches none of the cases, and gives an empty text.
  return {};
}

}  // namespace quarn_service
