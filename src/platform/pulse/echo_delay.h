#pragma once

#include <algorithm>
#include <cstdint>

namespace nimbel {

// The delay, in ms, to report to an echo canceller with each microphone chunk, given the
// record and playback streams' reported latencies in µs.
//
// The far end is fed to the canceller as it is written to the playback stream, so the echo
// follows it by the playback buffer plus the recording latency (tens of ms), which the
// canceller's filter covers. The streams' first latency figures are a start-up transient of
// 150 to 670 ms; with its delay-agnostic mode the canceller keeps the delay reported with its
// first chunks, and a report of that size puts the echo before the start of its filter (13 to
// 36 dB instead of 80 to 90). Bounded, the report stays where the echo is from the first chunk.
constexpr int kMaxReportedEchoDelay_ms = 50;

constexpr int reportedEchoDelay_ms(std::uint64_t recordLatency_us,
                                   std::uint64_t playbackLatency_us) {
  return static_cast<int>(std::min<std::uint64_t>((recordLatency_us + playbackLatency_us) / 1000,
                                                  kMaxReportedEchoDelay_ms));
}

}  // namespace nimbel
