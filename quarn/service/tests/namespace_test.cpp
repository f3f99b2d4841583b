// The private service directory on scratch trees: the privacy and parent rules, the relative file
// operations, and peers of another user (a child process running as uid 65534).

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/testing/temp_tree.h"
#include "quarn/service/namespace.h"

namespace quarn_service {
namespace {

namespace fs = std::filesystem;
using common::testing::TempTree;

// Scratch directories and files get chosen owners and modes, Namespace opens or changes them, and
// the results are checked through ordinary path calls as well as the returned values and errors.
// Cases about another user either give a directory away with chown or fork a child that drops to
// this uid and reports through its exit status. Within a test the steps build on each other, since
// later checks use files and directories left by earlier ones.
constexpr uid_t kOtherUser = 65534;

// Files of another user and processes that become one need root (CI and the dev machines run as root).
#define REQUIRE_ROOT()                                                   \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user"

// lstat measures a link itself, not its target. The mask drops the file type but keeps the special
// bits, so a regular file with st_mode 0100600 gives 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A file that cannot be opened yields an empty string, not a failure of its own, so callers
// compare with non-empty text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The message names the requested directory, not the parent that broke the rule: for world/svc it
// prints world/svc although world is the one with mode 0777.
std::string parent_text(const fs::path& p) {
  return "Every parent of the service directory " + p.string() +
         " must be owned by the current user or root and not writable by others";
}

TEST(NamespaceOpen, PrivacyAndParentRules) {
  REQUIRE_ROOT();
  TempTree t;
  // The modes below are set with chmod because the umask does not reduce them, so the group and
  // other bits are really there when the rules are checked.
  const fs::path open755 = t.dir("open755");
  ::chmod(open755.c_str(), 0755);
  const fs::path world = t.dir("world");
  ::chmod(world.c_str(), 0777);
  const fs::path group = t.dir("group");
  ::chmod(group.c_str(), 0775);
  // Mode 0700 would pass the privacy rule, so the owner alone causes this refusal. The same holds
  // for foreign_parent, whose 0755 gives others no write access.
  const fs::path foreign = t.dir("foreign");
  ::chmod(foreign.c_str(), 0700);
  ASSERT_EQ(::chown(foreign.c_str(), kOtherUser, kOtherUser), 0);
  const fs::path foreign_parent = t.dir("theirs");
  ::chmod(foreign_parent.c_str(), 0755);
  ASSERT_EQ(::chown(foreign_parent.c_str(), kOtherUser, kOtherUser), 0);
  const fs::path file = t.file("plain", "x");

  const struct {
    fs::path given;
    std::string error;  // empty: opens
  } cases[] = {
      {"/", "Cannot open service directory /: Service directory cannot be the filesystem root"},
      {"", "Cannot open service directory : cannot make an empty path absolute"},
      {open755, "Cannot open service directory " + open755.string() + ": " + std::string(kPrivacyText)},
      {foreign, "Cannot open service directory " + foreign.string() + ": " + std::string(kPrivacyText)},
      {world / "svc", "Cannot open service directory " + (world / "svc").string() + ": " + parent_text(world / "svc")},
      {group / "svc", "Cannot open service directory " + (group / "svc").string() + ": " + parent_text(group / "svc")},
      {foreign_parent / "svc",
       "Cannot open service directory " + (foreign_parent / "svc").string() + ": " + parent_text(foreign_parent / "svc")},
      {file, "Cannot open service directory " + file.string() + ": File exists (os error 17)"},
      {t.root() / "new" / "deeper" / "svc", ""},  // below the sticky system /tmp, created 0700
  };
  for (const auto& c : cases) {
    const auto ns = Namespace::open(c.given);
    if (c.error.empty()) {
      ASSERT_TRUE(ns.has_value()) << ns.error().display();
      EXPECT_EQ(ns->path(), c.given);
      continue;
    }
    ASSERT_FALSE(ns.has_value()) << c.given;
    EXPECT_EQ(ns.error().display(), c.error);
  }
  // The privacy text carries no errno of its own, so the code is pinned separately.
  EXPECT_EQ(Namespace::open(open755).error().code, EACCES);
  EXPECT_EQ(mode_of(open755), 0755u);  // refused, never repaired
  EXPECT_EQ(mode_of(world), 0777u);
  // Missing parents get the same private mode as the last component.
  EXPECT_EQ(mode_of(t.root() / "new"), 0700u);
  EXPECT_EQ(mode_of(t.root() / "new" / "deeper" / "svc"), 0700u);
}

TEST(NamespaceOpen, LinksInTheGivenPathAreResolvedFirst) {
  TempTree t;
  const fs::path real = t.dir("real");
  fs::create_directory_symlink(real, t.root() / "link");
  // svc does not exist yet, so resolving has to cope with a missing last component: the link is
  // followed and svc is then made inside real.
  const auto ns = Namespace::open(t.root() / "link" / "svc");
  ASSERT_TRUE(ns.has_value()) << ns.error().display();
  EXPECT_EQ(ns->path(), real / "svc");
  // A relative path is taken against the current directory.
  const fs::path cwd = fs::current_path();
  // The current directory is shared by the whole process, so it is put back right after the open,
  // before an assertion can leave the test early.
  fs::current_path(real);
  const auto rel = Namespace::open("rel");
  fs::current_path(cwd);
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->path(), real / "rel");
}

// Unlike Namespace::open, which follows links in its argument, this entry point refuses a link as
// the last component and creates no missing parents.
TEST(NamespaceOpenInParent, RefusesLinksFilesAndRoot) {
  TempTree t;
  const fs::path target = t.dir("target");
  fs::create_directory_symlink(target, t.root() / "link");
  t.file("file", "x");
  const auto link = Namespace::open_in_parent(t.root() / "link");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().display(), "Cannot open socket directory " + (t.root() / "link").string() + ": " +
                                        (t.root() / "link").string() + " is a symlink, which a private directory must not be");
  EXPECT_EQ(link.error().code, EACCES);
  EXPECT_EQ(Namespace::open_in_parent(t.root() / "file").error().display(),
            "Cannot open socket directory " + (t.root() / "file").string() + ": " + (t.root() / "file").string() +
                " is not a directory");
  EXPECT_EQ(Namespace::open_in_parent("/").error().display(),
            "Cannot open socket directory /: A private directory needs a parent");
  // Appending an empty path leaves a trailing slash, which must not count as an empty last name:
  // "sock/" still makes sock.
  const auto made = Namespace::open_in_parent(t.root() / "sock" / "");
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_EQ(mode_of(t.root() / "sock"), 0700u);
  // Only the last component is made.
  EXPECT_EQ(Namespace::open_in_parent(t.root() / "missing" / "sock").error().code, ENOENT);
}

TEST(NamespaceFiles, OpenFileCreatesPrivateFilesAndRefusesOthers) {
  TempTree t;
  const auto ns = Namespace::open(t.root() / "svc");
  ASSERT_TRUE(ns.has_value());
  const fs::path dir = ns->path();
  ASSERT_TRUE(ns->open_file("owner-0123456789abcdef.lock", true).has_value());
  EXPECT_EQ(mode_of(dir / "owner-0123456789abcdef.lock"), 0600u);
  // Creating is not exclusive: with the create flag set, an existing private file is simply
  // opened.
  EXPECT_TRUE(ns->open_file("owner-0123456789abcdef.lock", true).has_value());  // existing private file
  EXPECT_TRUE(ns->open_file("owner-0123456789abcdef.lock", false).has_value());
  std::ofstream(dir / "shared") << "x";
  ::chmod((dir / "shared").c_str(), 0644);
  // An existing file is checked whichever way the flag is set, so asking to create is no way
  // around the privacy rule, and the mode is left as found.
  for (const bool create : {true, false}) {
    const auto r = ns->open_file("shared", create);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Cannot open " + (dir / "shared").string() + ": " + std::string(kPrivacyText));
  }
  EXPECT_EQ(mode_of(dir / "shared"), 0644u);
  EXPECT_EQ(ns->open_file("absent", false).error().display(),
            "Cannot open " + (dir / "absent").string() + ": No such file or directory (os error 2)");
  // The target is a private file in the same directory that opens under its own name, so only the
  // link can cause the refusal.
  fs::create_symlink(dir / "owner-0123456789abcdef.lock", dir / "alias");
  EXPECT_EQ(ns->open_file("alias", false).error().code, ELOOP);
  EXPECT_EQ(ns->open_file("alias", true).error().code, ELOOP);
  // The explicit length 3 keeps the zero byte inside the name. Passed on as a C string the name
  // would end at "a" and act on a different file, hence EINVAL.
  EXPECT_EQ(ns->open_file(std::string_view("a\0b", 3), true).error().code, EINVAL);
  EXPECT_EQ(ns->remove_file(std::string_view("a\0b", 3)).error().code, EINVAL);
}

TEST(NamespaceFiles, WriteInstallListRemoveInspect) {
  TempTree t;
  const auto ns = Namespace::open(t.root() / "svc");
  ASSERT_TRUE(ns.has_value());
  const fs::path dir = ns->path();
  const std::string endpoint = "endpoint-0123456789abcdef.json";
  ASSERT_TRUE(ns->write_atomic(endpoint, "old"));
  ASSERT_TRUE(ns->write_atomic(endpoint, "{\"name\":\"new\"}"));
  EXPECT_EQ(read_file(dir / endpoint), "{\"name\":\"new\"}");
  EXPECT_EQ(mode_of(dir / endpoint), 0600u);
  // Empty prefix and suffix match every name, including "." and "..". Directory order is
  // unspecified, so the names are sorted before the comparison.
  auto all = ns->list("", "");
  ASSERT_TRUE(all.has_value());
  std::sort(all->begin(), all->end());
  EXPECT_EQ(*all, (std::vector<std::string>{".", "..", endpoint}));  // no temporary file left

  // Each of these three names misses for one reason: the first starts with a dot, the second ends
  // in .lock, and the third fits both prefix and suffix but holds a byte that is not UTF-8.
  std::ofstream(dir / ".endpoint-0123456789abcdef.json.0123456789abcdef0123456789abcdef.tmp") << "x";
  std::ofstream(dir / "endpoint-fedcba9876543210.lock") << "x";
  std::ofstream(dir / std::string("endpoint-\xff.json")) << "x";
  EXPECT_EQ(*ns->list("endpoint-", ".json"), std::vector<std::string>{endpoint});
  // Prefix and suffix are tested independently and may overlap: here 30 and 21 characters both
  // match within one name of 30.
  EXPECT_EQ(*ns->list("endpoint-0123456789abcdef.json", "0123456789abcdef.json"), std::vector<std::string>{endpoint});

  const fs::path source = t.file("tool", "#!/bin/sh\nexit 0\n");
  const auto installed = ns->install_executable("quarn-mcp-0123456789abcdef", source);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(*installed, dir / "quarn-mcp-0123456789abcdef");
  EXPECT_EQ(mode_of(*installed), 0700u);
  EXPECT_EQ(read_file(*installed), "#!/bin/sh\nexit 0\n");
  // The error names the destination, even though it is the source that does not exist.
  EXPECT_EQ(ns->install_executable("x", t.root() / "absent").error().display(),
            "Cannot install " + (dir / "x").string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "x"));

  // The outer level tells whether the inspection worked, the inner one whether the file exists, so
  // a missing file is a successful empty result and not an error.
  const auto id = ns->file_id(endpoint);
  ASSERT_TRUE(id.has_value() && id->has_value());
  struct stat st;
  ::stat((dir / endpoint).c_str(), &st);
  EXPECT_EQ(**id, (FileId{static_cast<std::int32_t>(st.st_dev), st.st_ino}));
  ASSERT_TRUE(ns->remove_file(endpoint));
  EXPECT_TRUE(ns->remove_file(endpoint));  // missing is success
  EXPECT_EQ(*ns->file_id(endpoint), std::nullopt);

  std::ofstream(dir / "sock") << "";
  // A modification time of 1000 seconds after the epoch lies so far back that any renewal shows,
  // whatever the resolution of the clock.
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, (dir / "sock").c_str(), old, 0);
  ASSERT_TRUE(ns->touch("sock"));
  ::stat((dir / "sock").c_str(), &st);
  EXPECT_GT(st.st_mtime, 1000);
  // Touching renews an existing file only and does not create a missing one.
  EXPECT_EQ(ns->touch("absent").error().code, ENOENT);
}

TEST(NamespaceFiles, NamesOpenedDirectoryAfterMoveAndRemoval) {
  TempTree t;
  auto ns = Namespace::open(t.root() / "svc");
  ASSERT_TRUE(ns.has_value());
  EXPECT_TRUE(*ns->names_opened_directory());
  fs::rename(t.root() / "svc", t.root() / "moved");
  // A path that leads nowhere is a plain false, not an error.
  EXPECT_FALSE(*ns->names_opened_directory());
  fs::create_directory(t.root() / "svc");  // another directory under the old name
  // The path exists again, so the answer must come from the directory's identity and not from mere
  // existence.
  EXPECT_FALSE(*ns->names_opened_directory());
  // The handle still names the moved directory: operations follow it, not the path.
  ASSERT_TRUE(ns->write_atomic("f", "x"));
  EXPECT_TRUE(fs::exists(t.root() / "moved" / "f"));
  fs::remove_all(t.root() / "moved");
  EXPECT_FALSE(*ns->names_opened_directory());
  const auto listed = ns->list("", "");  // "." of a removed directory: read through the handle
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
}

// Runs `body` in a child process as uid/gid 65534 and returns its exit status.
template <class Body>
int as_other_user(Body&& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The groups go first, because after setuid the process no longer has the privilege to change
    // them. Status 100 keeps a failed switch apart from the 0 and 1 that the bodies return, and
    // _exit skips the exit handlers and buffered output inherited from the parent.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 200 stands for a child that did not exit normally, such as one killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(NamespaceOtherUser, RulesHoldForTheEffectiveUserOfTheProcess) {
  REQUIRE_ROOT();
  TempTree t;
  ::chmod(t.root().c_str(), 0755);
  const fs::path theirs = t.dir("theirs");
  ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
  ::chmod(theirs.c_str(), 0700);
  // Their own directory below root-owned parents: private to them.
  EXPECT_EQ(as_other_user([&] { return Namespace::open(theirs).has_value() ? 0 : 1; }), 0);
  // A directory of theirs made below it is theirs too, and 0700.
  EXPECT_EQ(as_other_user([&] { return Namespace::open(theirs / "svc").has_value() ? 0 : 1; }), 0);
  struct stat st;
  // The child's Namespace ended with its process, so the parent inspects what was left on disk.
  ASSERT_EQ(::stat((theirs / "svc").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUser);
  // Root's private directory is not theirs (the kernel already refuses to enter it).
  const fs::path ours = t.dir("ours");
  ::chmod(ours.c_str(), 0700);
  // Status 0 needs both a refusal and EACCES, so success or a different error fails the check.
  EXPECT_EQ(as_other_user([&] {
              const auto ns = Namespace::open(ours);
              return !ns.has_value() && ns.error().code == EACCES ? 0 : 1;
            }),
            0);
}

TEST(VerifyPeer, SameUserAcceptedOtherUserRefused) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_TRUE(verify_peer(pair[0]).has_value());
  ::close(pair[0]);
  ::close(pair[1]);
  // The same-user check above needs no privileges and has already run when this skips the rest.
  REQUIRE_ROOT();

  // An abstract socket needs no file permissions, so the other user can reach it.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialising leaves sun_path[0] as the zero byte that marks an abstract address. The name
  // is therefore copied in from index 1.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "quarn-verify-peer-" + std::to_string(::getpid());
  std::copy(name.begin(), name.end(), addr.sun_path + 1);
  // Every byte within the length belongs to an abstract name, so the length stops at the last
  // character. With pid 1234 the name has 22 characters, giving the offset of sun_path plus 23.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // Listening starts before the fork, so the child cannot connect too early.
  ASSERT_EQ(::listen(listener, 1), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The identity changes before connect, because the kernel records the peer's credentials at
    // that moment.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(100);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(101);
    char c;
    (void)::read(s, &c, 1);  // stay connected until the parent has looked
    ::_exit(0);
  }
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  const auto r = verify_peer(conn);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Local service peer belongs to another user");
  EXPECT_EQ(r.error().code, EACCES);
  ::close(conn);
  ::close(listener);
  // The connection is closed before this wait: the child's read returns only then, and waiting
  // first would block both processes.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace quarn_service
