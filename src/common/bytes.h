#pragma once

#include <cstdint>
#include <vector>

namespace nimbel {

// A growable run of bytes. PCM bytes in it are always 16-bit little-endian samples.
using ByteBuffer = std::vector<std::uint8_t>;

}  // namespace nimbel
