// Socket placement at the edge of the 104-byte limit, the hashed runtime name against b3sum, the reasons
// of a failed placement, renewal on an injected clock, and the per-build file names.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "common/testing/temp_tree.h"
#include "platform/fs/fault_injection.h"
#include "quarn/service/socket_place.h"

namespace quarn_service {
namespace {

namespace fs = std::filesystem;
using common::testing::TempTree;

// The first 16 characters become the id and the other 48 are dropped. The result is dereferenced
// without a check, so the text must keep at least 16 bytes.
const ServiceFiles kFiles = *ServiceFiles::for_build("0123456789abcdef" + std::string(48, '0'));

// An independent reference for the hash: the text goes into a temporary file and the b3sum tool
// reads it. The first 64 characters are the hex digest, and the cut drops the line feed. Without
// the tool the output is empty, which the caller catches by checking the size.
std::string b3sum(const std::string& text) {
  const TempTree t("b3sum-input");
  const fs::path tmp = t.file("input", text);
  std::string out;
  if (FILE* p = ::popen(("b3sum --no-names '" + tmp.string() + "'").c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out.substr(0, 64);
}

// A service directory whose canonical path is exactly `length` bytes.
fs::path dir_of_length(const TempTree& t, std::size_t length) {
  // `length` must be larger than the temporary root plus its slash, or the unsigned subtraction
  // wraps. With a root of 30 bytes including the slash, 82 leaves 52 filler characters.
  const std::string root = t.root().string() + "/";
  return root + std::string(length - root.size(), 'd');
}

TEST(SocketPlace, LimitEdgeAndHashedName) {
  TempTree t;
  // The socket name has 21 bytes, so an 82-byte directory gives 82 + 1 + 21 = 104, exactly the
  // limit. The socket then stays in the service directory and runtime() is null.
  const auto at82 = Namespace::open(dir_of_length(t, 82));
  ASSERT_TRUE(at82.has_value()) << at82.error().display();
  const auto here = SocketPlace::open(*at82, kFiles);
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(here->runtime(), nullptr);
  EXPECT_EQ(here->path(*at82).native(), at82->path().native() + "/0123456789abcdef.sock");
  EXPECT_EQ(here->path(*at82).native().size(), 104u);

  // One byte more makes 105, so the socket moves to the runtime directory.
  const auto at83 = Namespace::open(dir_of_length(t, 83));
  ASSERT_TRUE(at83.has_value());
  const auto moved = SocketPlace::open(*at83, kFiles);
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  ASSERT_NE(moved->runtime(), nullptr);
  const std::string h = b3sum(at83->path().string());
  ASSERT_EQ(h.size(), 64u) << "b3sum did not run";
  // The hash of the service directory's path keeps sockets of different directories apart in the
  // shared runtime directory. Only its first 16 digits are used, so the name has 16 + 1 + 21 = 38
  // bytes whatever the length of the path.
  EXPECT_EQ(moved->name(), h.substr(0, 16) + "-0123456789abcdef.sock");
  EXPECT_EQ(moved->path(*at83), SocketPlace::runtime_root() / moved->name());
  struct stat st;
  ASSERT_EQ(::stat(SocketPlace::runtime_root().c_str(), &st), 0);
  // The mask includes the set-id and sticky bits, so the directory must have mode 0700 and nothing
  // else.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Same directory, same name.
  EXPECT_EQ(SocketPlace::open(*at83, kFiles)->name(), moved->name());
  EXPECT_TRUE(socket_path_fits(std::string(104, 'a')));
  EXPECT_FALSE(socket_path_fits(std::string(105, 'a')));
  // The length is passed explicitly because the text would otherwise end at the zero byte. Three
  // bytes are well within the limit, so it is the zero byte that gets the path refused.
  EXPECT_FALSE(socket_path_fits(std::string("a\0b", 3)));
}

TEST(SocketPlace, FailureListsEveryRootsReason) {
  TempTree t;
  const auto dir = Namespace::open(dir_of_length(t, 90));
  ASSERT_TRUE(dir.has_value());
  // Each root fails for its own reason. This one has an 80-byte component, which together with a
  // slash and the 38-byte socket name is already over 104.
  const fs::path long_root = t.root() / std::string(80, 'r');
  // The modes are set with chmod, since a mode given at creation would be narrowed by the umask.
  // `shared` itself is open to others at 0755, while `w` is a parent writable by everyone, so
  // `w/rt` is refused because of its parent.
  const fs::path shared = t.dir("shared");
  ::chmod(shared.c_str(), 0755);
  const fs::path world = t.dir("w");
  ::chmod(world.c_str(), 0777);
  const fs::path roots[] = {long_root, shared, world / "rt"};
  const auto r = SocketPlace::open_with_roots(*dir, kFiles, roots);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EACCES);
  // The reasons come in the order of the roots, joined by a semicolon and a space, and each is
  // preceded by the root it belongs to.
  EXPECT_EQ(r.error().display(),
            "The socket of service directory " + dir->path().string() +
                " exceeds the platform's socket path limit, and no runtime directory can hold it: " +
                long_root.string() + ": the socket path exceeds the platform's limit; " + shared.string() +
                ": Cannot open socket directory " + shared.string() + ": " + std::string(kPrivacyText) + "; " +
                (world / "rt").string() + ": Cannot open socket directory " + (world / "rt").string() +
                ": Every parent of the service directory " + (world / "rt").string() +
                " must be owned by the current user or root and not writable by others");
  // With no roots to try the list of reasons is empty, and the text ends right after the colon and
  // space.
  EXPECT_EQ(SocketPlace::open_with_roots(*dir, kFiles, {}).error().display(),
            "The socket of service directory " + dir->path().string() +
                " exceeds the platform's socket path limit, and no runtime directory can hold it: ");
}

TEST(SocketPlace, KeepFreshRenewsOnceAnHourAndRetriesAfterFailure) {
  TempTree t;
  const auto dir = Namespace::open(dir_of_length(t, 90));
  ASSERT_TRUE(dir.has_value());
  // The root does not exist yet and is created by opening the place. Its path plus a slash and the
  // 38-byte name must fit in 104 bytes, so the temporary root may have at most 62.
  const fs::path roots[] = {t.root() / "rt"};
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  // The clock captures `now` by reference, so every later change to `now` moves the time that the
  // place sees.
  auto place = SocketPlace::open_with_roots(*dir, kFiles, roots, [&] { return now; });
  ASSERT_TRUE(place.has_value());
  const fs::path sock = place->path(*dir);
  // An ordinary empty file stands in for the socket, because only its times are looked at.
  std::ofstream(sock) << "";
  // Second 1000 after the epoch marks a file as not renewed: a touch sets a present-day time,
  // which is always larger.
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  auto age = [&] {
    ::utimensat(AT_FDCWD, sock.c_str(), old, 0);
    ::utimensat(AT_FDCWD, (t.root() / "rt").c_str(), old, 0);
  };
  auto mtime = [](const fs::path& p) {
    struct stat st;
    ::stat(p.c_str(), &st);
    return st.st_mtime;
  };
  // Ageing comes after the file is created, because adding an entry changes the directory's own
  // modification time.
  age();
  // One millisecond short of an hour since opening, so nothing is touched. The next millisecond
  // completes 3,600,000 and the renewal is due at exactly that point, for the socket and the
  // directory alike.
  now += std::chrono::milliseconds(3'599'999);
  ASSERT_TRUE(place->keep_fresh());
  EXPECT_EQ(mtime(sock), 1000);
  now += std::chrono::milliseconds(1);
  ASSERT_TRUE(place->keep_fresh());
  EXPECT_GT(mtime(sock), 1000);
  EXPECT_GT(mtime(t.root() / "rt"), 1000);
  age();
  ASSERT_TRUE(place->keep_fresh());  // renewed just now: not due
  EXPECT_EQ(mtime(sock), 1000);
  // A failed renewal keeps it due.
  now += std::chrono::hours(1);
  // Without the file the touch fails. The file is then put back and aged while the clock stands
  // still, so the second call can succeed in renewing only if the failed one was not counted as
  // done.
  fs::remove(sock);
  const auto failed = place->keep_fresh();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "Cannot touch " + sock.string() + ": No such file or directory (os error 2)");
  std::ofstream(sock) << "";
  age();
  ASSERT_TRUE(place->keep_fresh());
  EXPECT_GT(mtime(sock), 1000);
  // The runtime directory goes through the service directory's file system: its own renewal failing
  // names it and keeps the renewal due.
  {
    // Declared before the namespace that holds a pointer to it, so it is destroyed after it.
    platform::fs::FaultInjectingFileSystem files;
    const auto faulty = Namespace::open(dir_of_length(t, 91), &files);
    ASSERT_TRUE(faulty.has_value());
    auto renewing = SocketPlace::open_with_roots(*faulty, kFiles, roots, [&] { return now; });
    ASSERT_TRUE(renewing.has_value());
    // The socket file has to exist, so that the injected error on the directory is the only
    // failure.
    std::ofstream(renewing->path(*faulty)) << "";
    // The runtime directory is touched as `.` relative to itself, which is why the expected text
    // ends in `/.`. An error of 0 further down removes the fault.
    files.fail_touch(".", EACCES);
    now += std::chrono::hours(1);
    const auto refused = renewing->keep_fresh();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "Cannot touch " + (t.root() / "rt").string() + "/.: Permission denied (os error 13)");
    files.fail_touch(".", 0);
    EXPECT_TRUE(renewing->keep_fresh());
    // One refused call and one that went through, with no clock change between them. Opening the
    // place made no such call.
    EXPECT_EQ(files.calls("."), 2u);
  }
  // In the service directory there is nothing to renew.
  const auto short_dir = Namespace::open(t.root() / "s");
  // The path is short enough for the socket to stay in the service directory. No socket file was
  // created there, yet the call succeeds two hours later.
  auto local = SocketPlace::open(*short_dir, kFiles, [&] { return now; });
  now += std::chrono::hours(2);
  EXPECT_TRUE(local->keep_fresh());
}

TEST(SocketPlace, ListeningSocketFileIsPrivateWhateverTheUmask) {
  TempTree t;
  const auto dir = Namespace::open(t.root() / "svc");
  ASSERT_TRUE(dir.has_value());
  const auto place = SocketPlace::open(*dir, kFiles);
  // With a umask of 0 nothing is masked away, so the 0600 checked below has to come from listen()
  // itself. The umask belongs to the whole process and is put back before any assertion can leave
  // the test.
  const mode_t old = ::umask(0);
  auto fd = place->listen(*dir);
  ::umask(old);
  ASSERT_TRUE(fd.has_value()) << fd.error().display();
  struct stat st;
  ASSERT_EQ(::lstat(place->path(*dir).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A second bind on the same name fails and names the file.
  const auto again = place->listen(*dir);
  // The socket file from the first call still exists, so the bind is refused. The number 98 in the
  // text is the Linux value of EADDRINUSE.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(),
            "Cannot bind " + place->path(*dir).string() + ": Address already in use (os error 98)");
}

TEST(ServiceFiles, NamesAndRecognisedExecutables) {
  EXPECT_EQ(kFiles.id(), "0123456789abcdef");
  EXPECT_EQ(kFiles.endpoint_file(), "endpoint-0123456789abcdef.json");
  EXPECT_EQ(kFiles.owner_lock_file(), "owner-0123456789abcdef.lock");
  EXPECT_EQ(kFiles.startup_lock_file(), "startup-0123456789abcdef.lock");
  EXPECT_EQ(kFiles.socket_name(), "0123456789abcdef.sock");
  EXPECT_EQ(kFiles.stderr_file(), "service-0123456789abcdef.stderr");
  EXPECT_EQ(kFiles.executable_name(), "quarn-mcp-0123456789abcdef");
  // A name is recognised when the prefix is followed by exactly 16 hex digits, in either case, and
  // the id keeps the case it was written in. 15 or 17 digits, a `g`, a suffix or another prefix
  // give no id.
  const struct {
    std::string name;
    std::optional<std::string> id;
  } cases[] = {
      {"quarn-mcp-0123456789ABCDEF", "0123456789ABCDEF"},
      {"quarn-mcp-0123456789abcdef", "0123456789abcdef"},
      {"quarn-mcp-0123456789abcde", std::nullopt},
      {"quarn-mcp-0123456789abcdef0", std::nullopt},
      {"quarn-mcp-0123456789abcdeg", std::nullopt},
      {"quarn-mcp-0123456789abcdef.old", std::nullopt},
      {"quarn-mcq-0123456789abcdef", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto f = ServiceFiles::from_executable(c.name);
    EXPECT_EQ(f ? std::optional(f->id()) : std::nullopt, c.id) << c.name;
  }
  EXPECT_FALSE(ServiceFiles::for_build("0123456789abcde").has_value());
  EXPECT_FALSE(ServiceFiles::for_build("0123456789abcde\xc3\xa9").has_value());  // 16th byte inside a character
  // Here the two-byte character fills bytes 15 and 16, so the cut falls behind it and only the `x`
  // is dropped. Unlike an executable's name, a build text need not be hex.
  EXPECT_EQ(ServiceFiles::for_build("0123456789abcd\xc3\xa9x")->id(), "0123456789abcd\xc3\xa9");
}

}  // namespace
}  // namespace quarn_service
