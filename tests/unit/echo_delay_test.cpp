#include "platform/pulse/echo_delay.h"

#include <gtest/gtest.h>

namespace nimbel {
namespace {

// Latencies as the record and playback streams report them: the start-up transient of hundreds
// of ms is reported as the bound, small steady figures as they are.
TEST(EchoDelay, ReportStaysWithinTheCancellersFilter) {
  struct Case {
    std::uint64_t record_us, playback_us;
    int expected_ms;
  } cases[] = {
      {0, 0, 0},       {12000, 18000, 30},   {20000, 30000, 50},   {25000, 40000, 50},
      {150000, 0, 50}, {300000, 195000, 50}, {470000, 200000, 50}, {5000000, 5000000, 50},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reportedEchoDelay_ms(c.record_us, c.playback_us), c.expected_ms)
        << c.record_us << " + " << c.playback_us << " us";
  }
}

}  // namespace
}  // namespace nimbel
