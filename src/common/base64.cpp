/*
 * Converts bytes to base64 text and back, passing each three bytes and their four characters
 * through one 24-bit group. Decoding looks characters up in a table derived at compile time from
 * the encoder's alphabet, so the two directions agree. A decode that fails returns no partial
 * bytes.
 */
#include "common/base64.h"

#include <array>

namespace nimbel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Entries left at -1 mark characters outside the alphabet, '=' among them, which is how the
// decoder detects them.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) {
    entry = -1;
  }
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kDecodeTable = makeDecodeTable();

}  // namespace

std::string encodeBase64(const std::uint8_t* bytes, std::size_t length) {
  std::string text;
  // Rounds up to whole groups, so 4 bytes need (4 + 2) / 3 * 4 = 8 characters, exactly what the
  // writes through `out` fill.
  text.resize((length + 2) / 3 * 4);
  char* out = text.data();
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (std::uint32_t{bytes[i + 1]} << 8) | std::uint32_t{bytes[i + 2]};
    *out++ = kAlphabet[(group >> 18) & 63];
    *out++ = kAlphabet[(group >> 12) & 63];
    *out++ = kAlphabet[(group >> 6) & 63];
    *out++ = kAlphabet[group & 63];
  }
  const std::size_t rest = length - i;
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) {
      group |= std::uint32_t{bytes[i + 1]} << 8;
    }
    *out++ = kAlphabet[(group >> 18) & 63];
    *out++ = kAlphabet[(group >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    *out++ = '=';
  }
  return text;
}

std::optional<ByteBuffer> decodeBase64Strict(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  // A non-empty text has at least four characters here, so reading the second to last is in
  // bounds.
  if (!text.empty() && text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  ByteBuffer bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last_group = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      std::int8_t value;
      // Elsewhere '=' falls through to the table and is refused, as in "Q===", where padding is 2
      // but j is 1.
      if (c == '=' && last_group && j >= 4 - padding) {
        value = 0;
      } else {
        value = kDecodeTable[static_cast<unsigned char>(c)];
        if (value < 0) {
          return std::nullopt;
        }
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    // Padding shortens only the last group: "QQ==" yields one byte, "QUI=" two.
    if (!last_group || padding < 2) {
      bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    }
    if (!last_group || padding < 1) {
      bytes.push_back(static_cast<std::uint8_t>(group));
    }
  }
  return bytes;
}

}  // namespace nimbel
