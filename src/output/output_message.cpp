#include "output/output_message.h"

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

namespace nimbel {
namespace {

// Appends `text` as a JSON string, or returns false when it is not valid UTF-8. Plain
// printable ASCII (every audio frame's base64 data) is copied as it is; anything else is
// escaped by the JSON library, so the line is the same either way.
bool appendJsonString(std::string& line, std::string_view text) {
  bool plain = true;
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    line += '"';
    line += text;
    line += '"';
    return true;
  }
  try {
    line += nlohmann::json(text).dump();  // strict: invalid UTF-8 throws
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

std::optional<std::string> serializeCompactJson(const OutputMessage& message) {
  // Keys in sorted order, a repeated key keeping its last value: the layout a JSON object of
  // the library would have, written without building one.
  std::map<std::string_view, const OutputValue*> fields;
  std::size_t size_bytes = 2;
  for (const auto& [key, value] : message) {
    fields[key] = &value;
    size_bytes += key.size() + 4 + 24;
    if (const auto* text = std::get_if<std::string>(&value)) {
      size_bytes += text->size();
    }
  }
  std::string line;
  line.reserve(size_bytes);
  line += '{';
  for (const auto& [key, value] : fields) {
    if (line.size() > 1) {
      line += ',';
    }
    if (!appendJsonString(line, key)) {
      return std::nullopt;
    }
    line += ':';
    if (const auto* text = std::get_if<std::string>(value)) {
      if (!appendJsonString(line, *text)) {
        return std::nullopt;
      }
    } else if (const auto* integer = std::get_if<std::int64_t>(value)) {
      line += std::to_string(*integer);
    } else {
      const double number = std::get<double>(*value);
      if (!std::isfinite(number)) {
        return std::nullopt;  // JSON has no NaN or infinity
      }
      line += nlohmann::json(number).dump();
    }
  }
  line += '}';
  return line;
}

}  // namespace nimbel
