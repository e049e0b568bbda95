#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nimbel {

// A flat output message: keys to strings, signed 64-bit integers or doubles. It becomes one
// JSON object on one line; absent optional keys are simply not added.
using OutputValue = std::variant<std::string, std::int64_t, double>;
using OutputMessage = std::vector<std::pair<std::string, OutputValue>>;

// Compact one-line JSON for `message`, or nothing when it cannot be serialised: a NaN or
// infinite double, or a string that is not valid UTF-8.
std::optional<std::string> serializeCompactJson(const OutputMessage& message);

}  // namespace nimbel
