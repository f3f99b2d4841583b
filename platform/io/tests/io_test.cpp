/*
 * Checks the descriptor calls against real kernel objects: pipes, socket pairs, /dev/null and an
 * unlinked temporary file. The transfer tests compare both halves of a `Transfer`, the byte count
 * and the errno value, because a call can move some bytes and still end in an error. Tables drive
 * the cases, and each one opens its own descriptors. The signal test and the lock test depend on
 * their order of steps: a thread must be seen waiting before it is interrupted, and a lock must be
 * held before it is refused.
 */
#include "platform/io/io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/io/unique_fd.h"

namespace platform::io {
namespace {

// Owns both ends. When pipe2 fails they stay at -1, and the test's first transfer reports the
// failure.
struct Pipe {
  UniqueFd read, write;
  explicit Pipe(int flags = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | flags) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
};

// Repeats a to z. A lost block of 4096 bytes would shift the letters by 14 (4096 mod 26), so
// comparing contents finds it.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(WriteAll, BlockingPipeTakesEverythingThroughShortWrites) {
  Pipe p;
  const std::string sent = pattern(1 << 20);  // far above the pipe's capacity: the writes come back partial
  std::string received;
  // The reader has to run alongside the writer: with nobody draining the pipe, a blocking write of
  // 1 MiB would never finish.
  std::thread reader([&] { EXPECT_TRUE(read_all(p.read.get(), received).ok()); });
  const Transfer t = write_all(p.write.get(), sent);
  // Closing the last write end gives the reader its end of input; without it the join below would
  // wait forever.
  p.write.reset();
  reader.join();
  EXPECT_TRUE(t.ok());
  EXPECT_EQ(t.bytes, sent.size());
  EXPECT_EQ(received, sent);
}

// Each case: a descriptor to write to (kept alive by `keep`), what write_all must report.
struct WriteCase {
  const char* name;
  // Returns the bare number to write to, while `keep` owns whatever must stay open during the
  // write.
  std::function<int(std::vector<UniqueFd>& keep)> open;
  std::size_t size;
  int error;
  // `some` means strictly between 0 and `size`.
  enum { nothing, some, all } moved;
};

TEST(WriteAll, ReportsProgressAndTheErrorThatStoppedIt) {
  // A closed peer must come back as EPIPE, never as the signal that would end this process.
  ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
  const std::vector<WriteCase> cases = {
      {"empty write", [](auto& keep) { return keep.emplace_back(::open("/dev/null", O_WRONLY | O_CLOEXEC)).get(); },
       0, 0, WriteCase::all},
      {"non-blocking pipe fills up", [](auto& keep) {
         Pipe p(O_NONBLOCK);
         // The read end must stay open although nobody reads: closed, it would turn the expected
         // EAGAIN into EPIPE.
         keep.push_back(std::move(p.read));
         return keep.emplace_back(std::move(p.write)).get();
       }, 1 << 20, EAGAIN, WriteCase::some},
      {"socket whose peer closed", [](auto& keep) {
         int fds[2];
         if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
         ::close(fds[1]);
         return keep.emplace_back(fds[0]).get();
       }, 100, EPIPE, WriteCase::nothing},
      {"descriptor open for reading", [](auto& keep) {
         return keep.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC)).get();
       }, 1, EBADF, WriteCase::nothing},
      {"no descriptor", [](auto&) { return -1; }, 1, EBADF, WriteCase::nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that its descriptors close before the next case opens its own.
    std::vector<UniqueFd> keep;
    const int fd = c.open(keep);
    const Transfer t = write_all(fd, pattern(c.size));
    EXPECT_EQ(t.error, c.error);
    switch (c.moved) {
      case WriteCase::nothing: EXPECT_EQ(t.bytes, 0u); break;
      case WriteCase::some: EXPECT_GT(t.bytes, 0u); EXPECT_LT(t.bytes, c.size); break;
      case WriteCase::all: EXPECT_EQ(t.bytes, c.size); break;
    }
  }
}

TEST(ReadAll, StopsAtTheEndWhenFullOrWhenNothingWaits) {
  struct Case {
    const char* name;
    std::string written;
    bool close_writer;
    // `room` is the buffer's size, `bytes` what should arrive: 8 letters written into a room of 4
    // give 4 bytes and no error.
    std::size_t room;
    std::size_t bytes;
    int error;
  };
  const std::vector<Case> cases = {
      {"input ends before the buffer is full", "abc", true, 8, 3, 0},
      {"buffer fills before the input ends", "abcdefgh", false, 4, 4, 0},
      {"non-blocking input runs dry", "ab", false, 8, 2, EAGAIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Non-blocking, because in the last case the writer stays open with only 2 of 8 bytes sent,
    // and a blocking read would wait forever.
    Pipe p(O_NONBLOCK);
    ASSERT_TRUE(write_all(p.write.get(), c.written).ok());
    if (c.close_writer) p.write.reset();
    std::vector<char> room(c.room);
    const Transfer t = read_all(p.read.get(), std::span(room));
    EXPECT_EQ(t.bytes, c.bytes);
    EXPECT_EQ(t.error, c.error);
    // Only the first `t.bytes` characters count; the rest of the buffer was never filled.
    EXPECT_EQ(std::string_view(room.data(), t.bytes), std::string_view(c.written).substr(0, t.bytes));
  }
}

// Counts handler runs, so that the test can tell when the signal has really been handled.
std::atomic<int> g_signals{0};
extern "C" void count_signal(int) { g_signals.fetch_add(1); }

// The system call a thread is blocked in, or -1 while it runs.
long blocked_in(pid_t tid) {
  // The first field of this file is the call's number, or the word "running"; a file that cannot
  // be read also gives -1.
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(f >> first) || first == "running") return -1;
  try {
    return std::stol(first);
  } catch (...) {
    return -1;
  }
}

// A signal whose handler does not ask for restarted calls lands while a thread waits in read or poll;
// the call must go on waiting and then return what arrives, not EINTR.
TEST(Interrupted, BlockingCallsGoOnAfterASignal) {
  struct sigaction sa {};
  sa.sa_handler = count_signal;  // no SA_RESTART: the kernel ends the waiting call with EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  struct Case {
    const char* name;
    // Any of these numbers counts as waiting, since poll may enter the kernel as either of two
    // calls.
    std::vector<long> calls;
    std::function<std::string(int fd)> wait_and_read;
  };
  const std::vector<Case> cases = {
      {"read_all", {SYS_read}, [](int fd) {
         std::array<char, 5> buf{};
         const Transfer t = read_all(fd, std::span(buf));
         return t.ok() ? std::string(buf.data(), t.bytes) : "error " + std::to_string(t.error);
       }},
      {"wait", {SYS_poll, SYS_ppoll}, [](int fd) {
         pollfd p{fd, POLLIN, 0};
         // The timeout is a minute, far beyond the 10 seconds the test spends looking for the
         // blocked thread, so it should not end the wait first.
         auto n = wait(std::span(&p, 1), 60'000);
         if (!n) return "error " + std::to_string(n.error());
         std::string got;
         (void)read_all(fd, got);
         return got;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    std::atomic<pid_t> tid{0};
    std::string result;
    std::thread waiter([&] {
      // Publishes the kernel's thread id, which the /proc path needs; the main thread spins until
      // it is no longer 0.
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      result = c.wait_and_read(p.read.get());
    });
    while (tid.load() == 0) std::this_thread::yield();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool blocked = false;
    // The signal may go out only once the thread is inside the call. Sent earlier, the handler
    // would run before the wait and nothing would be interrupted.
    while (!blocked && std::chrono::steady_clock::now() < give_up) {
      const long call = blocked_in(tid);
      for (long want : c.calls) blocked = blocked || call == want;
      if (!blocked) std::this_thread::yield();
    }
    // Taken before the signal is sent; the count moving past it shows that the handler ran before
    // any data was written.
    const int before = g_signals.load();
    // Without a sighting the signal is skipped, but the write and close below still happen, so the
    // waiter can end and be joined.
    if (blocked) {
      ::pthread_kill(waiter.native_handle(), SIGUSR1);
      while (g_signals.load() == before) std::this_thread::yield();
    }
    ASSERT_TRUE(write_all(p.write.get(), "hello").ok());
    // The "wait" case reads into a string until the end of input, which comes only with this
    // close.
    p.write.reset();
    waiter.join();
    EXPECT_TRUE(blocked) << "the waiting thread was never seen inside the call";
    EXPECT_EQ(result, "hello");
  }
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(Lock, HeldElsewhereRefusesAtOnceUntilGivenUp) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/platform_io_lock_XXXXXX";
  UniqueFd first(::mkstemp(path));
  ASSERT_TRUE(first);
  ::unlink(path);
  // A second open file description of the same file: flock locks belong to the description.
  UniqueFd second(::open(("/proc/self/fd/" + std::to_string(first.get())).c_str(), O_RDWR | O_CLOEXEC));
  // Opening through /proc works although the name is already unlinked, because `first` keeps the
  // file alive.
  ASSERT_TRUE(second);
  ASSERT_TRUE(lock_exclusive(first.get(), false));
  EXPECT_EQ(lock_exclusive(second.get(), false), std::unexpected(EWOULDBLOCK));
  ASSERT_TRUE(unlock(first.get()));
  // `true` allows waiting, but the lock was just given up, so the call returns at once.
  EXPECT_TRUE(lock_exclusive(second.get(), true));
  EXPECT_EQ(lock_exclusive(-1, false), std::unexpected(EBADF));
}

TEST(UniqueFd, ClosesThroughTheGivenCloserOnce) {
  Pipe p;
  std::vector<int> closed;
  // Released from the pipe, so that `owned` below is the sole owner and the descriptor is not
  // closed twice.
  const int fd = p.read.release();
  {
    // A closer is a plain function pointer, so the lambda captures nothing and reaches the list
    // through `context`.
    UniqueFd owned(fd, [](void* context, int f) noexcept {
      static_cast<std::vector<int>*>(context)->push_back(f);
      ::close(f);
    }, &closed);
    UniqueFd moved = std::move(owned);
    EXPECT_FALSE(owned);
    EXPECT_EQ(moved.get(), fd);
  }
  // One entry for two destroyed objects: the moved-from one holds -1 and skips its closer.
  EXPECT_EQ(closed, std::vector<int>{fd});
}

// What was asked is reported when it holds, a hang-up or an error whatever was asked, and a negative
// descriptor is left out.
TEST(WaitReady, ReportsWhatWasAskedAndAlwaysAHangUp) {
  Pipe p;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd mine(sv[0]), peer(sv[1]);
  // The socket entry asks for nothing (0), so only a hang-up or an error can make it count as
  // ready.
  Watched w[3] = {{p.read.get(), event::readable, 0}, {-1, event::readable, 0}, {mine.get(), 0, 0}};
  EXPECT_EQ(wait_ready(w, 0), 0);
  ASSERT_TRUE(write_all(p.write.get(), "x").ok());
  EXPECT_EQ(wait_ready(w, 0), 1);
  EXPECT_EQ(w[0].got, event::readable);
  EXPECT_EQ(w[1].got, 0);
  EXPECT_FALSE(hung_up(mine.get()));
  peer.reset();
  // Two are ready: the pipe, whose "x" is still unread, and the socket whose peer has just closed.
  EXPECT_EQ(wait_ready(w, 0), 2);
  EXPECT_TRUE(w[2].got & event::hung_up);
  EXPECT_TRUE(hung_up(mine.get()));
  // A pipe whose reader is gone reports an error to its writer.
  EXPECT_FALSE(hung_up(p.write.get()));
  p.read.reset();
  EXPECT_TRUE(hung_up(p.write.get()));
  // One entry above the limit is refused as a whole with EINVAL.
  Watched many[kMaxWatched + 1];
  EXPECT_EQ(wait_ready(many, 0), std::unexpected(EINVAL));
}

}  // namespace
}  // namespace platform::io
