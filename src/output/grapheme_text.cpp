/*
 * Copies UTF-8 text one code point at a time, re-encoding each, until a cluster past the limit
 * would begin.
 */
#include "output/grapheme_text.h"

#include <utf8proc.h>

namespace nimbel {

std::string firstGraphemeClusters(std::string_view text, std::size_t max_clusters) {
  std::string result;
  // Only a first estimate: an invalid byte grows to the three bytes of U+FFFD.
  result.reserve(text.size());
  std::size_t clusters = 0;
  utf8proc_int32_t break_state = 0;
  utf8proc_int32_t previous = -1;
  std::size_t offset = 0;
  while (offset < text.size()) {
    utf8proc_int32_t codepoint = 0;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset);
    utf8proc_ssize_t length =
        utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - offset), &codepoint);
    if (length <= 0) {
      codepoint = 0xFFFD;  // one replacement character per invalid byte
      length = 1;
    }
    // The first code point has no predecessor, so it opens a cluster without consulting the break
    // state, which must carry over between calls.
    const bool starts_cluster =
        previous < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &break_state);
    if (starts_cluster) {
      // Checked only where a cluster starts, so with a limit of 1, "e" plus U+0301 plus "x" keeps
      // the accent and stops at "x".
      if (clusters == max_clusters) {
        break;
      }
      ++clusters;
    }
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t encoded_length = utf8proc_encode_char(codepoint, encoded);
    result.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(encoded_length));
    previous = codepoint;
    offset += static_cast<std::size_t>(length);
  }
  return result;
}

}  // namespace nimbel
