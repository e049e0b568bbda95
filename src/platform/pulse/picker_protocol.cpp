/*
 * Turns rows, titles, levels and answers into single lines of JSON and back. The encoders build an
 * object with a "type" member and pass it to line(); the decoders parse without exceptions, branch
 * on that member and pull fields through small checking helpers, so a bad optional field becomes
 * empty or absent while a bad essential one rejects its row or message. LineSplitter cuts
 * arbitrary chunks into the whole lines the decoders expect, and is the only part here that keeps
 * state between calls.
 */
#include "platform/pulse/picker_protocol.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/pulse/display_text.h"

namespace nimbel::pulse::picker {
namespace {

using nlohmann::json;

// Indexed by the numeric value of Row::Kind, so the order must follow that enum; rowOf() compares
// against the same words.
constexpr const char* kKindNames[] = {"builtin", "output", "application"};

bool isName(const std::string& text) {
  if (text.empty() || text.size() > kMaxName_bytes) {
    return false;
  }
  for (const char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == '+';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

std::string textOf(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? displayText(found->get<std::string>())
                                                     : std::string();
}

std::string nameOf(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    return {};
  }
  auto name = found->get<std::string>();
  return isName(name) ? name : std::string();
}

// Out-of-range numbers move to the nearest bound: 1.7 becomes 1.0 and -0.2 becomes 0.0. Finiteness
// is tested first because clamp does not turn a NaN into a number.
std::optional<double> levelOf(const json& value) {
  if (!value.is_number()) {
    return std::nullopt;
  }
  const double level = value.get<double>();
  if (!std::isfinite(level)) {
    return std::nullopt;
  }
  return std::clamp(level, 0.0, 1.0);
}

// An indent of -1 keeps the whole object on one line, and line feeds inside strings are escaped,
// so the appended one is the only one and LineSplitter can cut on it.
std::string line(const json& message) {
  // Invalid UTF-8 from the sound server is replaced rather than failing the whole line.
  return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Only a valid id and a known kind are required; any other field that is missing or malformed
// stays at its default.
std::optional<Row> rowOf(const json& object) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  Row row;
  row.id = nameOf(object, "id");
  const auto kind = object.find("kind");
  if (row.id.empty() || kind == object.end() || !kind->is_string()) {
    return std::nullopt;
  }
  const auto kindName = kind->get<std::string>();
  if (kindName == "builtin") {
    row.kind = Row::Kind::kBuiltin;
  } else if (kindName == "output") {
    row.kind = Row::Kind::kOutput;
  } else if (kindName == "application") {
    row.kind = Row::Kind::kApplication;
  } else {
    return std::nullopt;
  }
  row.label = textOf(object, "label");
  row.detail = textOf(object, "detail");
  row.output = textOf(object, "output");
  row.icon = nameOf(object, "icon");
  row.process = textOf(object, "process");
  const auto pid = object.find("pid");
  if (pid != object.end() && pid->is_number_integer() && pid->get<std::int64_t>() > 0) {
    row.processId = pid->get<std::int64_t>();
  }
  if (const auto level = object.find("level"); level != object.end()) {
    row.level = levelOf(*level);
  }
  return row;
}

}  // namespace

std::string encodeRows(const std::vector<Row>& rows, const std::string& selected) {
  json list = json::array();
  for (const auto& row : rows) {
    json object = {
        {"id", row.id}, {"kind", kKindNames[static_cast<int>(row.kind)]}, {"label", row.label}};
    for (const auto& [key, value] : {std::pair{"detail", &row.detail},
                                     {"output", &row.output},
                                     {"icon", &row.icon},
                                     {"process", &row.process}}) {
      // Empty texts are left out; the decoder reads a missing key as empty, so nothing is lost.
      if (!value->empty()) {
        object[key] = *value;
      }
    }
    if (row.processId > 0) {
      object["pid"] = row.processId;
    }
    if (row.level && std::isfinite(*row.level)) {
      object["level"] = *row.level;
    }
    list.push_back(std::move(object));
  }
  json message = {{"type", "rows"}, {"rows", std::move(list)}};
  if (!selected.empty()) {
    message["selected"] = selected;
  }
  return line(message);
}

std::string encodeTitle(const Title& title) {
  return line({{"type", "title"},
               {"application", title.application},
               {"microphoneRecording", title.microphoneRecording}});
}

std::string encodeLevels(const std::map<std::string, double>& levels) {
  json object = json::object();
  for (const auto& [id, level] : levels) {
    if (std::isfinite(level)) {
      object[id] = level;
    }
  }
  return line({{"type", "levels"}, {"levels", std::move(object)}});
}

std::string encodeClose() {
  return line({{"type", "close"}});
}

std::optional<Message> decodeMessage(std::string_view text) {
  // With exceptions off, malformed input gives a discarded value, which is_object() rejects.
  // contains() has to come before operator[], which on a const object requires the key to exist.
  const json object = json::parse(text, nullptr, false);
  if (!object.is_object() || !object.contains("type") || !object["type"].is_string()) {
    return std::nullopt;
  }
  const auto type = object["type"].get<std::string>();
  Message message;
  if (type == "rows") {
    const auto rows = object.find("rows");
    if (rows == object.end() || !rows->is_array()) {
      return std::nullopt;
    }
    message.kind = Message::Kind::kRows;
    for (const auto& entry : *rows) {
      auto row = rowOf(entry);
      // The first row with a given id wins: ids a, b, a give two rows. A lookup by id therefore
      // matches at most one row.
      const bool repeated = row && std::any_of(message.rows.begin(), message.rows.end(),
                                               [&](const Row& r) { return r.id == row->id; });
      if (row && !repeated) {
        message.rows.push_back(std::move(*row));
      }
    }
    message.selected = nameOf(object, "selected");
    return message;
  }
  if (type == "title") {
    message.kind = Message::Kind::kTitle;
    message.title.application = textOf(object, "application");
    const auto recording = object.find("microphoneRecording");
    message.title.microphoneRecording =
        recording != object.end() && recording->is_boolean() && recording->get<bool>();
    return message;
  }
  if (type == "levels") {
    const auto levels = object.find("levels");
    if (levels == object.end() || !levels->is_object()) {
      return std::nullopt;
    }
    message.kind = Message::Kind::kLevels;
    for (const auto& [id, value] : levels->items()) {
      const auto level = levelOf(value);
      // A bad id or value drops only its own entry; the message still stands, even with no levels
      // left.
      if (isName(id) && level) {
        message.levels[id] = *level;
      }
    }
    return message;
  }
  if (type == "close") {
    message.kind = Message::Kind::kClose;
    return message;
  }
  return std::nullopt;
}

std::string encodeAnswer(const Answer& answer) {
  switch (answer.kind) {
    case Answer::Kind::kShown:
      return line({{"type", "shown"}});
    case Answer::Kind::kChosen:
      return line({{"type", "chosen"}, {"id", answer.id}});
    case Answer::Kind::kCancelled:
      return line({{"type", "cancelled"}});
    case Answer::Kind::kFailed:
      return line({{"type", "failed"}, {"reason", "no-display"}});
  }
  return {};
}

std::optional<Answer> decodeAnswer(std::string_view text) {
  const json object = json::parse(text, nullptr, false);
  if (!object.is_object() || !object.contains("type") || !object["type"].is_string()) {
    return std::nullopt;
  }
  const auto type = object["type"].get<std::string>();
  Answer answer;
  if (type == "shown") {
    answer.kind = Answer::Kind::kShown;
  } else if (type == "cancelled") {
    answer.kind = Answer::Kind::kCancelled;
  } else if (type == "chosen") {
    answer.kind = Answer::Kind::kChosen;
    // Without a usable id there is no telling what was chosen, so the whole answer is refused.
    answer.id = nameOf(object, "id");
    if (answer.id.empty()) {
      return std::nullopt;
    }
  } else if (type == "failed") {
    answer.kind = Answer::Kind::kFailed;
    // The text under "reason" is not read; every "failed" answer maps to this one value.
    answer.reason = Answer::Failure::kNoDisplay;
  } else {
    return std::nullopt;
  }
  return answer;
}

std::string stableRowId(char kind, std::string_view key) {
  // FNV-1a, 64 bits: ids only need to differ between the rows of one list.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : key) {
    // Without the cast, bytes from 0x80 up would be sign-extended where char is signed, and the
    // hash would differ between platforms.
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id(1, kind);
  // Takes four bits at a time from the top and keeps leading zeros, so an id is 17 characters
  // long, well within kMaxName_bytes. With kind 'a' and an empty key, the untouched start value
  // gives acbf29ce484222325.
  for (int shift = 60; shift >= 0; shift -= 4) {
    id += kDigits[(hash >> shift) & 0xF];
  }
  return id;
}

// Bytes after the last line feed wait in pending_ for the next call: "ab" yields nothing, then
// "c\nd" yields "abc" and keeps "d".
std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    const auto piece = bytes.substr(0, end);
    if (!overlong_) {
      // A line of exactly kMaxLine_bytes still passes. Beyond that the buffer is emptied at once
      // and later pieces are ignored until a line feed resets the flag.
      if (pending_.size() + piece.size() > kMaxLine_bytes) {
        overlong_ = true;
        pending_.clear();
      } else {
        pending_.append(piece);
      }
    }
    // The loop must stop here: npos + 1 wraps to 0, so remove_prefix below would remove nothing
    // and the loop would never end.
    if (end == std::string_view::npos) {
      break;
    }
    if (!overlong_) {
      lines.push_back(std::move(pending_));
    }
    pending_.clear();
    overlong_ = false;
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace nimbel::pulse::picker
