#include "platform/pulse/capture_time_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace nimbel::pulse {
namespace {

constexpr std::uint32_t kRate_hz = 48000;
constexpr std::int64_t kReportEvery_frames = kRate_hz / 10;  // a report every 100 ms
constexpr std::uint64_t kStart_ns = 5'000'000'000'000;       // an uptime of 5000 s

// When frame `position` was truly captured, on a device whose clock runs `rate` times ours,
// `offset_ms` later than a device that started at kStart_ns.
std::uint64_t truth_ns(std::int64_t position, double offset_ms = 0.0, double rate = 1.0) {
  return kStart_ns +
         static_cast<std::uint64_t>(std::llround(
             static_cast<double>(position) * 1e9 / (kRate_hz * rate) + offset_ms * 1e6));
}

double errorMs(std::uint64_t got_ns, std::uint64_t want_ns) {
  return static_cast<double>(static_cast<std::int64_t>(got_ns - want_ns)) / 1e6;
}

// One report: the frame it names and when the server says that frame was captured.
struct Report {
  std::int64_t position;
  std::uint64_t captured_ns;
};

// Report `index` of a sequence; nothing when that report never comes.
using Sequence = std::function<std::optional<Report>(int index)>;

TEST(CaptureTimeFit, FollowsTheServersReportsThroughJitterDriftStepsAndStalls) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitter_ms(-8.0, 8.0);
  const auto at = [](int index) { return index * kReportEvery_frames; };
  const struct {
    std::string name;
    int reports;
    Sequence sequence;
    // When the frame just after the last report was truly captured.
    std::function<std::uint64_t(std::int64_t position)> truth;
    double tolerance_ms;
  } cases[] = {
      {"steady", 80,
       [&](int i) {
         return Report{at(i), truth_ns(at(i))};
       },
       [](std::int64_t p) { return truth_ns(p); }, 0.05},
      {"jitter of 8 ms either way", 80,
       [&](int i) {
         return Report{at(i), truth_ns(at(i), jitter_ms(random))};
       },
       [](std::int64_t p) { return truth_ns(p); }, 2.0},
      {"every seventh report 60 ms late", 80,
       [&](int i) {
         return Report{at(i), truth_ns(at(i), i % 7 == 3 ? 60.0 : 0.0)};
       },
       [](std::int64_t p) { return truth_ns(p); }, 0.05},
      {"a device 0.5 % fast, jittered", 120,
       [&](int i) {
         return Report{at(i), truth_ns(at(i), jitter_ms(random) / 4, 1.005)};
       },
       [](std::int64_t p) { return truth_ns(p, 0.0, 1.005); }, 1.0},
      {"a step 40 ms later after 5 s", 80,
       [&](int i) {
         return Report{at(i), truth_ns(at(i), i >= 50 ? 40.0 : 0.0)};
       },
       [](std::int64_t p) { return truth_ns(p, 40.0); }, 0.05},
      {"reports drifting apart from the audio are followed", 80,
       [&](int i) {
         return Report{at(i), truth_ns(at(i), i * 0.2)};
       },
       [](std::int64_t p) { return truth_ns(p, 80 * 0.2); }, 1.0},
      // A frozen server: it reports the same position for a second, then goes on with the
      // audio captured after it (the stall is a hole in the stream's time).
      {"a server frozen for a second", 80,
       [&](int i) {
         if (i < 30) {
           return Report{at(i), truth_ns(at(i))};
         }
         if (i < 40) {
           return Report{at(30), truth_ns(at(i))};
         }
         return Report{at(i - 10), truth_ns(at(i))};
       },
       [](std::int64_t p) { return truth_ns(p + 10 * kReportEvery_frames); }, 0.05},
      // A new stream after 4 s: its positions count from zero again, from a later start.
      {"a new stream", 80,
       [&](int i) {
         return i < 40 ? Report{at(i), truth_ns(at(i))}
                       : Report{at(i - 40), truth_ns(at(i - 40), 4500.0)};
       },
       [](std::int64_t p) { return truth_ns(p, 4500.0); }, 0.05},
      {"reports every 1.5 s, as the client library asks by itself", 8,
       [&](int i) {
         return Report{at(i * 15), truth_ns(at(i * 15), jitter_ms(random) / 4)};
       },
       [](std::int64_t p) { return truth_ns(p); }, 2.0},
  };
  for (const auto& c : cases) {
    CaptureTimeFit fit(kRate_hz);
    std::int64_t last = 0;
    for (int i = 0; i < c.reports; ++i) {
      if (const auto report = c.sequence(i)) {
        fit.report(report->position, report->captured_ns);
        last = report->position;
      }
    }
    const std::int64_t probe = last + kRate_hz / 50;
    const auto captured = fit.capturedAt_ns(probe);
    ASSERT_TRUE(captured) << c.name;
    EXPECT_NEAR(errorMs(*captured, c.truth(probe)), 0.0, c.tolerance_ms) << c.name;
  }
}

TEST(CaptureTimeFit, NothingIsKnownBeforeTheFirstReport) {
  CaptureTimeFit fit(kRate_hz);
  EXPECT_FALSE(fit.capturedAt_ns(0));
  fit.report(960, truth_ns(960));
  const auto first = fit.capturedAt_ns(0);
  ASSERT_TRUE(first);
  EXPECT_NEAR(errorMs(*first, truth_ns(0)), 0.0, 0.01) << "one report: the nominal rate";
}

// The reports jump 40 ms back while fragments are read: the times handed out stand still until
// the line passes them, then follow the new line.
TEST(CaptureTimeFit, TimesNeverGoBackWhenTheLineDoes) {
  CaptureTimeFit fit(kRate_hz);
  const std::int64_t fragment = kRate_hz / 50;
  std::uint64_t previous = 0;
  std::int64_t position = 0;
  for (int i = 0; i < 80; ++i) {
    const std::int64_t reported = i * kReportEvery_frames;
    fit.report(reported, truth_ns(reported, i >= 40 ? -40.0 : 0.0));
    for (; position < reported + kReportEvery_frames; position += fragment) {
      const auto captured = fit.capturedAt_ns(position);
      ASSERT_TRUE(captured);
      ASSERT_GE(*captured, previous) << "frame " << position;
      previous = *captured;
    }
  }
  EXPECT_NEAR(errorMs(*fit.capturedAt_ns(position), truth_ns(position, -40.0)), 0.0, 0.05);
}

// After a pause the stream goes on later than its old line: a restart takes the first report
// after it at its word, where a step would need several reports in a row.
TEST(CaptureTimeFit, ARestartFollowsTheFirstReportAfterIt) {
  CaptureTimeFit fit(kRate_hz);
  for (int i = 0; i < 30; ++i) {
    fit.report(i * kReportEvery_frames, truth_ns(i * kReportEvery_frames));
  }
  fit.restart();
  fit.report(29 * kReportEvery_frames, truth_ns(40 * kReportEvery_frames));  // still corked
  const std::int64_t resumed = 30 * kReportEvery_frames;
  EXPECT_NEAR(errorMs(*fit.capturedAt_ns(resumed), truth_ns(resumed)), 0.0, 0.05)
      << "until a report, the old line";
  fit.report(resumed, truth_ns(resumed, 2500.0));
  EXPECT_NEAR(errorMs(*fit.capturedAt_ns(resumed + 960), truth_ns(resumed + 960, 2500.0)), 0.0,
              0.05);
}

}  // namespace
}  // namespace nimbel::pulse
