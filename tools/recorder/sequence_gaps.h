#pragma once

#include <cstdint>

namespace nimbel::record {

// Follows the "sequence" numbers of one audio stream. The capture numbers every frame it cuts,
// also the ones it drops for want of a frame slot, so a jump means frames that never arrived.
// A fresh capture process numbers each stream from 0.
class SequenceGaps {
 public:
  // The frames missing just before this one (0 when it is the expected one). A number below
  // the expected one (a repeat or a reordering, which the capture never sends) counts as
  // out of order and nothing is missing.
  std::uint64_t observe(std::int64_t sequence);

  std::uint64_t received() const { return received_; }
  std::uint64_t missing() const { return missing_; }
  std::uint64_t outOfOrder() const { return outOfOrder_; }

 private:
  std::int64_t expected_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t missing_ = 0;
  std::uint64_t outOfOrder_ = 0;
};

}  // namespace nimbel::record
