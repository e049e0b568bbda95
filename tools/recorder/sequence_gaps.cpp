/*
 * Counts a stream's frames by comparing each number with the one expected next: after 4, number 7
 * reports 2 missing.
 */
#include "recorder/sequence_gaps.h"

namespace nimbel::record {

std::uint64_t SequenceGaps::observe(std::int64_t sequence) {
  ++received_;
  if (sequence < expected_) {
    ++outOfOrder_;
    return 0;
  }
  const auto gap = static_cast<std::uint64_t>(sequence - expected_);
  missing_ += gap;
  expected_ = sequence + 1;
  return gap;
}

}  // namespace nimbel::record
