/*
 * Makes text fit for display on one line. displayText() decodes UTF-8 into code points, drops
 * those that reorder text, folds breaks, controls and spaces into single spaces, shortens the
 * result and encodes it again through append().
 */
#include "platform/pulse/display_text.h"

#include <utf8proc.h>

#include <array>
#include <vector>

namespace nimbel::pulse {
namespace {

constexpr utf8proc_int32_t kReplacement = 0xFFFD;
constexpr utf8proc_int32_t kEllipsis = 0x2026;

// Characters that change the order in which text around them is shown.
bool reordersText(utf8proc_int32_t c) {
  return (c >= 0x202A && c <= 0x202E) ||             // embeddings and overrides
         (c >= 0x2066 && c <= 0x2069) ||             // isolates
         c == 0x200E || c == 0x200F || c == 0x061C;  // marks
}

bool breaksOrControls(utf8proc_int32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

void append(std::string& into, utf8proc_int32_t c) {
  std::array<utf8proc_uint8_t, 4> bytes;
  const auto length = utf8proc_encode_char(c, bytes.data());
  into.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(length));
}

}  // namespace

std::string displayText(const std::string& text, std::size_t maxCodePoints) {
  std::vector<utf8proc_int32_t> kept;
  bool pendingSpace = false;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t c = 0;
    const auto length =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &c);
    if (length <= 0) {
      c = kReplacement;  // one invalid byte, one replacement
      at += 1;
    } else {
      at += static_cast<std::size_t>(length);
    }
    // Dropped before the space handling, so a mark between two spaces does not split them into
    // two.
    if (reordersText(c)) {
      continue;
    }
    if (breaksOrControls(c) || utf8proc_category(c) == UTF8PROC_CATEGORY_ZS) {
      // A space is written only once a kept character follows, so leading and trailing ones
      // vanish: " a \n b " becomes "a b".
      pendingSpace = !kept.empty();
      continue;
    }
    if (pendingSpace) {
      kept.push_back(' ');
      pendingSpace = false;
    }
    kept.push_back(c);
  }
  if (kept.size() > maxCodePoints) {
    // Leaves room for the ellipsis: "abcdef" with a limit of 4 keeps "abc". Spaces at the cut go
    // too, so "ab cd" ends as "ab" and the ellipsis.
    kept.resize(maxCodePoints > 0 ? maxCodePoints - 1 : 0);
    while (!kept.empty() && kept.back() == ' ') {
      kept.pop_back();
    }
    kept.push_back(kEllipsis);
  }
  std::string shown;
  for (const auto c : kept) {
    append(shown, c);
  }
  return shown;
}

}  // namespace nimbel::pulse
