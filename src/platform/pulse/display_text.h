#pragma once

#include <cstddef>
#include <string>

namespace nimbel::pulse {

// The longest text the picker shows in one cell, in code points; the dialog cuts what fits the
// window further, with an ellipsis.
inline constexpr std::size_t kMaxDisplayText_codePoints = 160;

// `text` (names and titles other processes chose) made safe to show in one line of the picker:
// invalid UTF-8 becomes U+FFFD; control characters (C0, C1), line and paragraph separators
// become spaces; the marks and embeddings, overrides and isolates that reorder bidirectional
// text are dropped, so that no name can turn itself or its neighbours around; runs of white
// space shrink to one and the ends are trimmed; beyond `maxCodePoints` the text is cut and ends
// in U+2026.
std::string displayText(const std::string& text,
                        std::size_t maxCodePoints = kMaxDisplayText_codePoints);

}  // namespace nimbel::pulse
