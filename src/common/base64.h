#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace nimbel {

// Standard base64 (RFC 4648, section 4) with "=" padding and no line breaks.
std::string encodeBase64(const std::uint8_t* bytes, std::size_t length);
inline std::string encodeBase64(const ByteBuffer& bytes) {
  return encodeBase64(bytes.data(), bytes.size());
}

// Strict standard base64: the length is a multiple of four, padding only at the end, and any
// character outside the alphabet (a space or a line break included) makes the text undecodable.
std::optional<ByteBuffer> decodeBase64Strict(std::string_view text);

}  // namespace nimbel
