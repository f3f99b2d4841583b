/*
 * Turns parsed arguments into one of three runs: a health report, the relaying front end or the
 * shared service. Database parent directories are created first, so the health report already sees
 * those that could be made. The report returns before logging starts, and the other two modes run
 * with or without a log file. Only the service branch suspends this coroutine; the front end runs
 * to its end inside a plain call.
 */
#include "quarn/mcp/async_main.h"

#include <cstdio>

#include <fmt/format.h>

#include "common/utf8/utf8.h"
#include "quarn/core/log/init.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/pool/parallelism.h"
#include "quarn/mcp/build_info.h"
#include "quarn/mcp/front_end.h"
#include "quarn/mcp/health_check.h"
#include "quarn/mcp/registry/registry.h"
#include "quarn/mcp/service/run_service.h"
#include "quarn/mcp/service/tool_bodies.h"
#include "common/path/path.h"
#include "quarn/service/state_dir.h"

namespace quarn_mcp {
namespace {

namespace fs = std::filesystem;

void create_parent_dirs(const std::optional<std::string>& db_path) {
  if (!db_path) return;
  if (const auto parent = common::path::parent(*db_path)) {
    std::error_code ignored;
    fs::create_directories(fs::path(*parent), ignored);
  }
}

// Uses standard error because in front-end mode standard output carries the relayed protocol
// bytes.
void warn(const std::string& text) {
  std::fputs(fmt::format("Warning: {}\n", text).c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

// `args` is held by value in the coroutine frame and survives suspension, whereas `run_time` is a
// reference that must outlive the coroutine.
asio::awaitable<MainResult> async_main(Args args, RunTime& run_time) {
  create_parent_dirs(args.frecency_db_path);
  create_parent_dirs(args.history_db_path);
  const fs::path log_file = args.log_file ? *args.log_file : quarn_service::default_log_file();

  if (args.healthcheck) {
    std::string report;
    auto result = run_health_check(args, log_file, report);
    std::fputs(report.c_str(), stdout);
    std::fflush(stdout);
    co_return result;
  }

  // An invalid path is never handed to `init_tracing`; its lossy form serves the message only.
  if (!common::utf8::is_valid(log_file.native())) {
    warn(fmt::format("--log-file is not valid UTF-8, file logging disabled: {}",
                     common::utf8::to_lossy(log_file.native())));
  } else if (auto run_log = quarn_search::log::init_tracing(log_file, args.log_level); !run_log) {
    warn(fmt::format("Failed to init tracing: {}", run_log.error().display()));
  }

  const std::string fingerprint = kBuildFingerprint;
  if (!args.service) co_return run_front_end(args, fingerprint);

  quarn_search::parallelism::set_full_parallel_indexing(args.full_parallel_indexing);
  ServiceSettings settings;
  settings.service_dir = args.service_dir;
  settings.service_build = args.service_build;
  settings.idle_timeout_secs = args.idle_timeout_secs;
  settings.fingerprint = fingerprint;
  registry::Registry::Settings indexes;
  // Executors do not own their contexts, so the registry must not be used after `run_time` is
  // gone.
  indexes.io = run_time.io().get_executor();
  indexes.blocking = run_time.blocking().get_executor();
  settings.registry = registry::Registry::create(std::move(indexes));
  settings.bodies = std::make_shared<ServiceToolBodies>();
  auto served = co_await run_service(std::move(settings), run_time.blocking().get_executor());
  if (!served) co_return std::unexpected(served.error().display());
  co_return MainResult();
}

}  // namespace quarn_mcp
