/*
 * Checks that posts run in order and timers wait for virtual time, including work queued inside a
 * running callback.
 */
#include "platform/sim/manual_main_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbel {
namespace {

using namespace std::chrono_literals;

TEST(ManualMainQueue, RunsPostsInOrderAndTimersAtTheirVirtualTime) {
  ManualMainQueue queue;
  std::vector<std::string> ran;
  queue.postAfter(4s, [&] { ran.push_back("health@" + std::to_string(queue.nowNanoseconds())); });
  queue.postAfter(250ms, [&] {
    ran.push_back("picker");
    queue.post([&] { ran.push_back("posted by picker"); });
    // Counts from the picker's own 250 ms, so it falls due at 3250 ms, before the earlier-queued 4
    // s timer.
    queue.postAfter(3s, [&] { ran.push_back("flow"); });
  });
  queue.post([&] { ran.push_back("a"); });
  queue.post([&] { ran.push_back("b"); });
  // Virtual time has not moved, so both timers stay pending.
  EXPECT_EQ(queue.runUntilIdle(), 2);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));

  queue.advance(3249ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "picker", "posted by picker"}));
  queue.advance(1ms);
  EXPECT_EQ(ran.back(), "flow");
  // 3249 + 1 + 750 ms reaches exactly 4 s.
  queue.advance(750ms);
  EXPECT_EQ(ran.back(), "health@4000000000");
  EXPECT_EQ(queue.pendingCount(), 0u);
}

}  // namespace
}  // namespace nimbel
