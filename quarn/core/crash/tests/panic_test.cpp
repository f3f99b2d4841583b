/*
 * Checks the banner texts, a panic raised without hooks, and the process-wide log path and
 * descriptor. The last two start from untouched global state, so nothing earlier in the same
 * process may install the hooks or record a path.
 */
#include "quarn/core/crash/panic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "quarn/core/crash/crash_state.h"

namespace quarn_search {
namespace {

TEST(PanicBanner, FramesReportWithTenCharacterLabel) {
  const std::string b = crash::panic_banner("boom", "a.cpp:1:2");
  EXPECT_EQ(b.front(), '\n');
  EXPECT_EQ(b.back(), '\n');
  EXPECT_NE(b.find("\nMessage: boom\nLocation: a.cpp:1:2\n"), std::string::npos);
  // Header and end line framed by "===", both naming the label.
  EXPECT_NE(b.find("\n=== QUARN crash report: CODE PANIC"), std::string::npos);
  EXPECT_NE(b.find("=== end of CODE PANIC crash report ===\n"), std::string::npos);
}

TEST(SigsegvBanner, ConstantLinesNameTheSignal) {
  const std::string_view b = crash::sigsegv_banner();
  EXPECT_EQ(b.substr(0, 5), "\n=== ");
  EXPECT_NE(b.find("SIGSEGV"), std::string_view::npos);
  EXPECT_NE(b.find("segmentation fault"), std::string_view::npos);
  EXPECT_NE(b.find("report"), std::string_view::npos);
  EXPECT_EQ(b.substr(b.size() - 4), std::string_view("===\n"));
}

TEST(Panic, BeforeHooksOnlyDefaultMessageThenThrows) {
  ASSERT_FALSE(crash::crash_hooks_installed());
  // Captures descriptor 2, which the default hook writes to directly.
  testing::internal::CaptureStderr();
  int line = 0;
  try {
    // The default location argument is evaluated at the call, so the expected line is that of the
    // panic call just below.
    line = __LINE__ + 1;
    panic("it broke");
    FAIL() << "panic returned";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "it broke");
    EXPECT_NE(p.location().find(fmt::format("panic_test.cpp:{}:", line)), std::string::npos) << p.location();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("panicked at "), std::string::npos) << err;
  EXPECT_NE(err.find("\nit broke\n"), std::string::npos);
  EXPECT_EQ(err.find("CODE PANIC"), std::string::npos) << "no banner before the hooks are installed";
}

TEST(CrashState, LogPathIsWriteOnceAndFdExchangeClosesOld) {
  // The first call wins: the second path is discarded and the caller gets the first one back.
  const auto [first, recorded] = crash::record_log_path("/tmp/a+1+2.log");
  EXPECT_TRUE(recorded);
  const auto [again, recorded2] = crash::record_log_path("/tmp/other.log");
  EXPECT_FALSE(recorded2);
  EXPECT_EQ(again, "/tmp/a+1+2.log");
  EXPECT_EQ(crash::log_path(), "/tmp/a+1+2.log");

  EXPECT_EQ(crash::crash_fd(), -1);
  // Duplicates of standard output give real descriptors that can be closed without losing the
  // original.
  const int a = ::dup(1), b = ::dup(1);
  crash::replace_crash_fd(a);
  crash::replace_crash_fd(b);
  EXPECT_EQ(crash::crash_fd(), b);
  // F_GETFD fails on a descriptor that is no longer open, which shows that the second replacement
  // closed the first.
  EXPECT_EQ(::fcntl(a, F_GETFD), -1) << "replaced descriptor is closed";
}

}  // namespace
}  // namespace quarn_search
