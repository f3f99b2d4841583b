/*
 * Checks peer credentials and unix-domain listening and connecting against the real kernel. A
 * socket pair and a forked child provide peers with known ids, while a pipe, a bad descriptor and
 * an unconnected socket cover the cases without one. A table of paths then pins down which errno
 * listening and connecting give for each kind of bad path.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/testing/temp_tree.h"
#include "platform/net/peer_credentials.h"
#include "platform/net/unix_socket.h"

namespace platform::net {
namespace {

using common::testing::TempTree;

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(PeerCredentials, OfASocketPairAreThisProcess) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Both ends of a pair carry the ids of the process that made it.
  const auto cred = peer_credentials(pair[0]);
  ASSERT_TRUE(cred.has_value()) << cred.error();
  EXPECT_EQ(cred->pid, ::getpid());
  EXPECT_EQ(cred->uid, ::geteuid());
  EXPECT_EQ(cred->gid, ::getegid());
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(PeerCredentials, OfWhatHasNoPeer) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  EXPECT_EQ(peer_credentials(pipe_fds[0]), std::unexpected(ENOTSOCK));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(peer_credentials(-1), std::unexpected(EBADF));
  // An unconnected socket answers, with ids that match no user.
  const int lone = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lone, 0);
  const auto cred = peer_credentials(lone);
  ASSERT_TRUE(cred.has_value()) << cred.error();
  EXPECT_EQ(cred->pid, 0);
  EXPECT_EQ(cred->uid, static_cast<uid_t>(-1));
  EXPECT_EQ(cred->gid, static_cast<gid_t>(-1));
  ::close(lone);
}

TEST(UnixSocket, ListenerSeesTheConnectingProcessAsItsPeer) {
  TempTree t("platform-net");
  const std::string path = t.path("s").native();
  const auto listener = listen_unix(path, 4, 0600);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  EXPECT_TRUE(close_on_exec(*listener));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The listener exists before the fork, so the child's connect cannot come too early.
  const pid_t child = ::fork();
  if (child == 0) {
    const auto fd = connect_unix(path);
    // _exit skips the destructors and exit handlers inherited from the parent. Status 1 means the
    // connect failed, 2 that the descriptor lacked close-on-exec.
    if (!fd) ::_exit(1);
    char c;
    (void)!::read(*fd, &c, 1);  // stays connected until the parent has looked
    ::_exit(close_on_exec(*fd) ? 0 : 2);
  }
  const int conn = ::accept4(*listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  const auto cred = peer_credentials(conn);
  ASSERT_TRUE(cred.has_value()) << cred.error();
  EXPECT_EQ(cred->pid, child);  // the peer, not this process
  EXPECT_EQ(cred->uid, ::geteuid());
  ::close(conn);
  // The connection is closed before the wait: that ends the child's read, and without it both
  // processes would wait for each other.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(*listener);
}

TEST(UnixSocket, PathsAndPlacesThatFail) {
  TempTree t("platform-net");
  const std::string taken = t.file("taken", "x").native();
  const std::string dead = t.path("dead").native();
  {
    const auto l = listen_unix(dead, 1);
    ASSERT_TRUE(l.has_value());
    ::close(*l);  // the file stays, nobody listens
  }
  const std::string dir = t.path("").native();
  // Also keeps the unsigned subtraction below from wrapping round when the directory is longer
  // than the limit.
  if (dir.size() + 1 >= unix_path_limit()) GTEST_SKIP() << "the temporary directory's path is too long";
  // Padded to exactly unix_path_limit() bytes, the last length that must work; too_long is one
  // byte over.
  const std::string longest = dir + std::string(unix_path_limit() - dir.size(), 'n');
  const std::string too_long = longest + "n";
  struct Case {
    std::string path;
    int listen_error;   // 0: listens
    int connect_error;  // after a listen that failed, or the listener was closed again
  };
  // The explicit length 3 keeps the NUL inside the second path, where a plain literal would end at
  // "a". A regular file and an abandoned socket file behave alike: the name is taken for a
  // listener, and a connect is refused.
  const Case cases[] = {
      {"", EINVAL, EINVAL},
      {std::string("a\0b", 3), EINVAL, EINVAL},
      {too_long, ENAMETOOLONG, ENAMETOOLONG},
      {taken, EADDRINUSE, ECONNREFUSED},
      {dead, EADDRINUSE, ECONNREFUSED},
      {t.path("no-dir/s").native(), ENOENT, ENOENT},
      {longest, 0, ECONNREFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto l = listen_unix(c.path, 1);
    if (c.listen_error == 0) {
      ASSERT_TRUE(l.has_value()) << l.error();
      ::close(*l);
    } else {
      EXPECT_EQ(l, std::unexpected(c.listen_error));
    }
    // By now the successful listener is closed too, so its leftover file refuses the connection.
    EXPECT_EQ(connect_unix(c.path), std::unexpected(c.connect_error));
  }
}

}  // namespace
}  // namespace platform::net
