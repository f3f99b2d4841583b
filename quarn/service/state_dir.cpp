/*
 * Chooses one base directory from environment variables through a replaceable lookup and appends
 * fixed components; the log file and service directory go through the same choice, so both share
 * one parent.
 */
#include "quarn/service/state_dir.h"

#include <cstdlib>

namespace quarn_service {
namespace {

const char* absolute(const char* v) { return v != nullptr && v[0] == '/' ? v : nullptr; }

}  // namespace

std::filesystem::path state_dir(const char* (*getenv_fn)(const char*)) {
  // The unary plus turns the captureless lambda into a plain function pointer, matching the other
  // arm.
  const auto get = getenv_fn ? getenv_fn : +[](const char* n) -> const char* { return std::getenv(n); };
  if (const char* xdg = absolute(get("XDG_STATE_HOME"))) return xdg;
  const char* base = absolute(get("HOME"));
  if (!base) base = absolute(get("USERPROFILE"));
  if (!base) base = absolute(get("TMPDIR"));
  if (!base) base = "/tmp";
  return std::filesystem::path(base) / ".local" / "state";
}

std::filesystem::path default_log_file(const char* (*getenv_fn)(const char*)) {
  return state_dir(getenv_fn) / "quarn" / "quarn_mcp.log";
}

std::filesystem::path default_directory(const char* (*getenv_fn)(const char*)) {
  return state_dir(getenv_fn) / "quarn" / "service";
}

}  // namespace quarn_service
