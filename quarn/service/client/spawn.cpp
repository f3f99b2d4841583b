#include "quarn/service/client/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/utf8/utf8.h"
#include "platform/thread/thread_name.h"
#include "quarn/core/log/logger.h"
#include "quarn/service/client/client.h"

extern char** environ;

namespace quarn_service {

using quarn_search::IoError;
namespace fs = std::filesystem;

namespace {

constexpr const char* kClientTarget = "quarn_service::client";

constexpr std::string_view kExactNames[] = {"TZ",     "HOME",   "USER",    "PATH",
                                            "LANG",   "TMPDIR", "NIX_LD",  "LOGNAME",
                                            "NIX_LD_LIBRARY_PATH"};
// The last prefix holds the allocator's own settings (our run-time library's).
constexpr std::string_view kPrefixes[] = {"LC_", "XDG_", "QUARN_", "MIMALLOC_"};

std::expected<fs::path, IoError> make_absolute(const fs::path& p) {
  if (p.empty()) return std::unexpected(IoError::custom("cannot make an empty path absolute", EINVAL));
  std::error_code ec;
  auto out = fs::absolute(p, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return out;
}

bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

void remove_other_builds(const Namespace& ns, const ServiceFiles& own) {
  auto names = ns.list("quarn-mcp-", "");
  if (!names) return;
  for (const auto& name : *names) {
    const auto other = ServiceFiles::from_executable(name);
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
  if (ec1 || ec2 || !lies_inside(exe, dir)) return executable;
  remove_other_builds(ns, files);
  const std::string name = files.executable_name();
  auto id = ns.file_id(name);
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id) return ns.path() / name;
  return ns.install_executable(name, executable);
}

// Only async-signal-safe calls from here to execve.
[[noreturn]] void run_child(int null_fd, int stderr_fd, int report_fd, std::uint64_t limit, const char* program,
                            char* const* argv, char* const* envp) {
  auto fail = [&](int err) {
    (void)!::write(report_fd, &err, sizeof err);
    ::_exit(127);
  };
  if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(stderr_fd, 2) < 0) fail(errno);
  if (::setsid() < 0) fail(errno);
  if (::chdir("/") < 0) fail(errno);
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0)
#endif
  {
    for (std::uint64_t fd = 3; fd < limit; ++fd) {
      const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
      if (flags < 0 || (flags & FD_CLOEXEC)) continue;
      ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
  }
  // The report pipe is close-on-exec: a successful exec closes it, which the parent reads as success.
  ::execve(program, argv, envp);
  fail(errno);
  ::_exit(127);
}

std::int64_t nr_open() {
  std::ifstream in("/proc/sys/fs/nr_open");
  std::int64_t v = 0;
  if (in >> v) return v;
  return 0;
}

}  // namespace

std::uint64_t descriptor_limit(std::optional<std::uint64_t> soft_limit, const std::function<std::int64_t()>& system_max) {
  if (!soft_limit || *soft_limit == RLIM_INFINITY || *soft_limit == 9'223'372'036'854'775'807ull) {
    const std::int64_t v = system_max ? system_max() : 0;
    return v >= 1 ? static_cast<std::uint64_t>(v) : 1'048'576;
  }
  return std::min<std::uint64_t>(*soft_limit, INT_MAX);
}

std::vector<std::string> filter_environment(const std::vector<std::string>& environment) {
  std::vector<std::string> out;
  for (const auto& entry : environment) {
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
  while (::ftruncate(err_file->get(), 0) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  auto executable = make_absolute(launch.executable);
  if (!executable) return std::unexpected(std::move(executable.error()));
  auto program = choose_program(*executable, ns, *files);
  if (!program) return std::unexpected(std::move(program.error()));
  auto args = service_arguments(launch, ns, fingerprint);
  if (!args) return std::unexpected(std::move(args.error()));

  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  const std::string program_text = program->string();
  std::vector<std::string> argv_text = {program_text};
  argv_text.insert(argv_text.end(), args->begin(), args->end());
  std::vector<std::string> env_all;
  for (char** e = environ; e && *e; ++e) env_all.emplace_back(*e);
  const std::vector<std::string> env_text = filter_environment(env_all);
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env_text;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  rlimit rl{};
  std::optional<std::uint64_t> soft;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) soft = rl.rlim_cur;
  const std::uint64_t limit = descriptor_limit(soft, nr_open);

  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return std::unexpected(IoError::from_errno(errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  UniqueFd report_read(report[0]), report_write(report[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(IoError::from_errno(errno));
  if (pid == 0) {
    run_child(null_fd.get(), err_file->get(), report_write.get(), limit, program_text.c_str(), argv.data(),
              envp.data());
  }
  report_write.reset();
  err_file->reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(IoError::from_errno(child_errno));
  }
  return Started(pid);
}

std::expected<std::optional<int>, IoError> Started::try_wait() {
  if (status_) return status_;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r < 0) return std::unexpected(IoError::from_errno(errno));
  if (r == 0) return std::optional<int>();
  status_ = status;
  return status_;
}

Started::~Started() {
  if (pid_ <= 0 || status_) return;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r != 0) return;  // collected, or the check failed
  try {
    std::thread([pid = pid_] {
      platform::thread::set_current_thread_name("quarn-service-reaper");
      int s;
      while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    QLOG_WARN(kClientTarget, "Cannot wait for the started service", {{"error", std::string(e.what())}});
  }
}

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text = fmt::format("signal: {} (SIG{})", sig, abbrev ? abbrev : "UNKNOWN");
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unknown wait status: {}", wait_status);
}

std::string startup_error(const Namespace& ns, const ServiceFiles& files) {
  auto file = ns.open_file(files.stderr_file(), false);
  if (!file) return "service output unavailable: " + file.error().display();
  struct stat st{};
  if (::fstat(file->get(), &st) != 0) return "service output unavailable: " + IoError::from_errno(errno).display();
  const off_t from = st.st_size > 4096 ? st.st_size - 4096 : 0;
  if (::lseek(file->get(), from, SEEK_SET) < 0)
    return "service output unavailable: " + IoError::from_errno(errno).display();
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(file->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "service output unavailable: " + IoError::from_errno(errno).display();
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  const std::string text = common::utf8::to_lossy(bytes);
  return std::string(common::utf8::trim_white_space(text));
}

}  // namespace quarn_service
