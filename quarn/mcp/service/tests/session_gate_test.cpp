// SessionGate under contention: a shutdown and a new session never both succeed, every begin and end
// raises the activity signal, and a pass keeps its count exactly as long as it lives.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarn/mcp/service/session_gate.h"

namespace quarn_mcp {
namespace {

TEST(SessionGate, ShutdownAndBeginNeverBothSucceed) {
  for (int round = 0; round < 50; ++round) {
    auto gate = SessionGate::create();
    std::atomic<int> signals{0};
    gate->set_activity([&] { signals.fetch_add(1, std::memory_order_relaxed); });
    std::atomic<bool> shut{false};
    std::atomic<int> began_after_shutdown{0};
    std::atomic<int> begun{0};
    std::vector<std::thread> sessions;
    for (int t = 0; t < 4; ++t) {
      sessions.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          const bool was_shut = shut.load(std::memory_order_acquire);
          auto pass = gate->begin();
          if (pass) {
            begun.fetch_add(1, std::memory_order_relaxed);
            if (was_shut) began_after_shutdown.fetch_add(1);
          } else {
            EXPECT_EQ(pass.error().kind, quarn_service::ServiceError::Kind::ShuttingDown);
          }
        }
      });
    }
    // Keep trying to shut down; a refusal reports a positive count.
    for (;;) {
      auto r = gate->begin_shutdown();
      if (r) break;
      EXPECT_EQ(r.error().kind, quarn_service::ServiceError::Kind::Busy);
      EXPECT_GT(r.error().sessions, 0u);
    }
    shut.store(true, std::memory_order_release);
    EXPECT_EQ(gate->sessions(), 0u);
    for (auto& t : sessions) t.join();
    EXPECT_EQ(began_after_shutdown.load(), 0);
    EXPECT_EQ(gate->sessions(), 0u);
    EXPECT_EQ(signals.load(), 2 * begun.load());
  }
}

TEST(SessionGate, ClearedShutdownAdmitsSessionsAgain) {
  auto gate = SessionGate::create();
  auto pass = gate->begin();
  ASSERT_TRUE(pass);
  EXPECT_EQ(gate->begin_shutdown().error().sessions, 1u);
  pass->release();
  EXPECT_TRUE(gate->begin_shutdown());
  EXPECT_FALSE(gate->begin());
  gate->clear_shutdown();
  EXPECT_TRUE(gate->begin());
}

}  // namespace
}  // namespace quarn_mcp
