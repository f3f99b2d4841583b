// The main function of every test binary (cmake/quarn.cmake): GoogleTest's, and then a wait for the detached
// threads the tests' objects started. Those threads end soon after their owners, but nothing joins them: without
// the wait one could still be running (logging, or reading a process-wide setting) while the process destroys
// its static objects.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/thread/detached.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (!platform::thread::wait_detached(std::chrono::seconds(20))) {
    // A thread that outlived its test: leave without destroying static objects under it.
    std::fprintf(stderr, "test main: %zu detached thread(s) still running at exit\n",
                 platform::thread::detached_running());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(result);
  }
  return result;
}
