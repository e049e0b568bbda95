#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbel {

// The first `max_clusters` user-perceived characters (extended grapheme clusters) of a UTF-8
// text; a cluster is never split. Bytes that are not valid UTF-8 become U+FFFD so that the
// result can always be written as JSON.
std::string firstGraphemeClusters(std::string_view text, std::size_t max_clusters);

}  // namespace nimbel
