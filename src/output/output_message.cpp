#include "output/output_message.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace nimbel {

std::optional<std::string> serializeCompactJson(const OutputMessage& message) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& field : message) {
    const OutputValue& value = field.second;
    if (const auto* number = std::get_if<double>(&value); number && !std::isfinite(*number)) {
      return std::nullopt;  // JSON has no NaN or infinity
    }
    std::visit([&object, &field](const auto& v) { object[field.first] = v; }, value);
  }
  try {
    return object.dump();  // strict: invalid UTF-8 throws
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace nimbel
