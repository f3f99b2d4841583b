/*
 * Builds the service's command line, environment and program path, starts it, and reports on the
 * child afterwards. Launch settings pass through path resolution and the choice of program before
 * anything is started, so a bad setting costs no child. The resulting handle owns the duty to
 * collect the child: it either records the exit itself or passes the duty on when dropped. File
 * system errors arrive as negative errno values and process errors as positive ones, and both
 * leave as IoError.
 */
#include "quarn/service/client/spawn.h"

#include <errno.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/utf8/utf8.h"
#include "platform/fs/fs.h"
#include "quarn/core/log/logger.h"
#include "quarn/service/client/client.h"

namespace quarn_service {

using quarn_search::IoError;
namespace fs = std::filesystem;

namespace {

constexpr const char* kClientTarget = "quarn_service::client";

// These are compared whole and the prefixes below by their start, so "LC_ALL" passes while a
// variable named just "LC" does not.
constexpr std::string_view kExactNames[] = {"TZ",     "HOME",   "USER",    "PATH",
                                            "LANG",   "TMPDIR", "NIX_LD",  "LOGNAME",
                                            "NIX_LD_LIBRARY_PATH"};
// The last prefix holds the allocator's own settings (our run-time library's).
constexpr std::string_view kPrefixes[] = {"LC_", "XDG_", "QUARN_", "MIMALLOC_"};

// The child runs in "/", so a relative path has to be resolved against this process's directory
// before the start. The path need not exist.
std::expected<fs::path, IoError> make_absolute(const fs::path& p) {
  if (p.empty()) return std::unexpected(IoError::custom("cannot make an empty path absolute", EINVAL));
  std::error_code ec;
  auto out = fs::absolute(p, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return out;
}

// Compares whole path components, so "/opt/app2" is not inside "/opt/app", which a plain string
// prefix test would claim. A path counts as inside itself. Symbolic links are not followed, so the
// caller passes canonical paths.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Best effort: a failed listing or removal does not stop the start. A copy goes only if both locks
// of its build are free, meaning that nobody is starting or running that service. The startup
// probe lives to the end of the iteration, so what it holds stays held through the removal.
void remove_other_builds(const Namespace& ns, const ServiceFiles& own) {
  auto names = ns.list("quarn-mcp-", "");
  if (!names) return;
  for (const auto& name : *names) {
    const auto other = ServiceFiles::from_executable(name);
    // Names that do not parse as a build's executable are left alone, as is the copy this start is
    // about to use.
    if (!other || name == own.executable_name()) continue;
    LockProbe startup = try_lock_file(ns, other->startup_lock_file());
    if (!startup.free) continue;
    LockProbe owner = try_lock_file(ns, other->owner_lock_file());
    if (!owner.free) continue;
    owner.held.reset();
    (void)ns.remove_file(name);
  }
}

std::expected<fs::path, IoError> choose_program(const fs::path& executable, const Namespace& ns,
                                                const ServiceFiles& files) {
  const char* appdir = std::getenv("APPDIR");
  if (appdir == nullptr) return executable;
  std::error_code ec1, ec2;
  const fs::path exe = fs::canonical(executable, ec1);
  const fs::path dir = fs::canonical(fs::path(appdir), ec2);
  // If either path cannot be resolved, the executable is used as given, and a missing one is then
  // reported by the spawn itself.
  if (ec1 || ec2 || !lies_inside(exe, dir)) return executable;
  remove_other_builds(ns, files);
  const std::string name = files.executable_name();
  auto id = ns.file_id(name);
  if (!id) return std::unexpected(std::move(id.error()));
  // A copy already present under this build's name is run as it is; installation happens only when
  // there is none.
  if (*id) return ns.path() / name;
  return ns.install_executable(name, executable);
}

}  // namespace

std::vector<std::string> filter_environment(const std::vector<std::string>& environment) {
  std::vector<std::string> out;
  for (const auto& entry : environment) {
    // An entry without '=' counts as a name in full, since substr accepts npos as a length. Only
    // the name is checked for UTF-8; the value passes through unchanged.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (!common::utf8::is_valid(name)) continue;
    bool keep = std::find(std::begin(kExactNames), std::end(kExactNames), name) != std::end(kExactNames);
    for (const auto prefix : kPrefixes) keep = keep || name.starts_with(prefix);
    if (keep) out.push_back(entry);
  }
  return out;
}

std::expected<std::vector<std::string>, IoError> service_arguments(const LaunchSettings& launch, const Namespace& ns,
                                                                  std::string_view fingerprint) {
  std::vector<std::string> args = {"--service", "--service-dir", ns.path().string(), "--idle-timeout-secs",
                                   fmt::format("{}", launch.idle_timeout_secs), "--service-build",
                                   std::string(fingerprint)};
  if (launch.log_level) args.insert(args.end(), {std::string("--log-level"), *launch.log_level});
  if (launch.log_file) {
    auto abs = make_absolute(*launch.log_file);
    if (!abs) return std::unexpected(std::move(abs.error()));
    args.insert(args.end(), {std::string("--log-file"), abs->string()});
  }
  if (launch.full_parallel_indexing) {
    // Unset leaves the flag out and so the choice to the service, while an explicit false is
    // passed on as "=false".
    args.push_back(fmt::format("--full-parallel-indexing={}", *launch.full_parallel_indexing ? "true" : "false"));
  }
  return args;
}

std::expected<Started, IoError> spawn_service(const LaunchSettings& launch, const Namespace& ns,
                                              std::string_view fingerprint) {
  const auto files = ServiceFiles::for_build(fingerprint);
  if (!files) return std::unexpected(IoError::custom("the build fingerprint has no build id", EINVAL));
  auto err_file = ns.open_file(files->stderr_file(), true);
  if (!err_file) return std::unexpected(std::move(err_file.error()));
  // Emptied so that a later startup_error shows this start's output and not an earlier one's. This
  // comes before the path checks, so a start that fails there has already cleared the old text.
  if (const int r = ns.files().truncate(err_file->get(), 0); r != 0) {
    return std::unexpected(IoError::from_errno(-r));
  }
  auto executable = make_absolute(launch.executable);
  if (!executable) return std::unexpected(std::move(executable.error()));
  auto program = choose_program(*executable, ns, *files);
  if (!program) return std::unexpected(std::move(program.error()));
  auto args = service_arguments(launch, ns, fingerprint);
  if (!args) return std::unexpected(std::move(args.error()));

  // By convention the first argument is the program's own path; service_arguments leaves it out.
  std::vector<std::string> argv = {program->string()};
  argv.insert(argv.end(), args->begin(), args->end());
  const platform::process::Command command{.program = program->string(),
                                           .arguments = std::move(argv),
                                           .environment = filter_environment(platform::process::current_environment()),
                                           .standard_error = err_file->get(),
                                           .working_directory = std::string(1, '/'),
                                           .new_session = true};
  platform::process::Processes& processes = platform::process::or_system(launch.processes);
  auto pid = processes.spawn(command);
  // The child has its own copy of the descriptor by now. Closing ours before looking at the result
  // covers success and failure alike.
  err_file->reset();
  if (!pid) return std::unexpected(IoError::from_errno(pid.error()));
  return Started(*pid, processes);
}

// Once an exit is collected the system may give the pid to another process, so the recorded status
// is returned and the pid is not waited for again.
std::expected<std::optional<platform::process::ExitStatus>, IoError> Started::try_wait() {
  if (status_) return status_;
  auto r = processes_->try_wait(pid_);
  if (!r) return std::unexpected(IoError::from_errno(r.error()));
  if (*r) status_ = **r;
  return *r;
}

// A moved-from handle has pid -1 and a recorded exit needs no collecting, so both leave at once.
// Otherwise an exited child would stay a zombie for as long as this process lives.
Started::~Started() {
  if (pid_ <= 0 || status_) return;
  const auto r = processes_->try_wait(pid_);
  if (!r || *r) return;  // collected, or the check failed
  if (auto collecting = processes_->collect_in_background(pid_, "quarn-service-reaper"); !collecting) {
    QLOG_WARN(kClientTarget, "Cannot wait for the started service",
              {{"error", std::generic_category().message(collecting.error())}});
  }
}

std::string exit_status_text(const platform::process::ExitStatus& status) {
  using Kind = platform::process::ExitStatus::Kind;
  if (status.kind == Kind::Exited) return fmt::format("exit status: {}", status.code);
  if (status.kind == Kind::Signaled) {
    const auto abbrev = platform::process::signal_abbreviation(status.code);
    // A signal number without a known abbreviation reads "SIGUNKNOWN".
    std::string text = fmt::format("signal: {} (SIG{})", status.code, abbrev ? *abbrev : "UNKNOWN");
    if (status.core_dumped) text += " (core dumped)";
    return text;
  }
  return fmt::format("unknown wait status: {}", status.raw);
}

// Failures become part of the text instead of an error, because the caller is already reporting a
// failed start and this is only its detail.
std::string startup_error(const Namespace& ns, const ServiceFiles& files) {
  auto file = ns.open_file(files.stderr_file(), false);
  if (!file) return "service output unavailable: " + file.error().display();
  platform::fs::FileSystem& disk = ns.files();
  platform::fs::FileStat st;
  if (const int r = disk.stat(file->get(), "", false, platform::fs::stat_field::kSize, st); r != 0) {
    return "service output unavailable: " + IoError::from_errno(-r).display();
  }
  // For a file of 10,000 bytes reading starts at 5,904. The comparison keeps the unsigned
  // subtraction from wrapping on shorter files.
  std::uint64_t at = st.size > 4096 ? st.size - 4096 : 0;
  std::string bytes;
  char buf[4096];
  for (;;) {
    // A read may return less than asked, so the offset advances by what came back until 0 marks
    // the end of the file.
    const long n = disk.read_at(file->get(), buf, sizeof buf, at);
    if (n < 0) return "service output unavailable: " + IoError::from_errno(static_cast<int>(-n)).display();
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  const std::string text = common::utf8::to_lossy(bytes);
  return std::string(common::utf8::trim_white_space(text));
}

}  // namespace quarn_service
