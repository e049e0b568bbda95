/*
 * Pins the Base64 encoder to known vectors and output sizes, and the strict decoder to the padded
 * standard form, with an empty optional for text that departs from it.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace nimbel {
namespace {

TEST(Base64, EncodesWithPaddingAndRoundTrips) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    const ByteBuffer bytes(plain.begin(), plain.end());
    EXPECT_EQ(encodeBase64(bytes), encoded);
    EXPECT_EQ(decodeBase64Strict(encoded), bytes) << encoded;
  }
  ByteBuffer every_byte(256);
  for (int i = 0; i < 256; ++i)
    every_byte[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(decodeBase64Strict(encodeBase64(every_byte)), every_byte);
  // Each started group of three bytes becomes four characters: 3200 bytes make 1067 groups, so
  // 4268, and 640 bytes make 214, so 856.
  EXPECT_EQ(encodeBase64(ByteBuffer(3200)).size(), 4268u);
  EXPECT_EQ(encodeBase64(ByteBuffer(640)).size(), 856u);
}

TEST(Base64, StrictDecodingRejectsAnythingOutsideTheStandardForm) {
  // Missing, surplus or early padding, whitespace, and the URL-safe - and _ each make the whole
  // text fail.
  for (const char* text : {"Zg", "Zg=", "Zm9v\n", "Zm9v YmFy", " Zm9v", "Zm9v\r\n", "Zg==Zg==",
                           "Z===", "====", "Zm-v", "Zm_v", "Zm9v=", "Zm=v", "\xC3\xA9Zm9"}) {
    EXPECT_FALSE(decodeBase64Strict(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace nimbel
