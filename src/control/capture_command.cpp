#include "control/capture_command.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

namespace nimbel {
namespace {

enum class Key {
  kUnknown,
  kType,
  kConsentConfirmed,
  kMode,
  kResponseId,
  kPlaybackId,
  kSampleRate,
  kData,
  kTimestamps,  // opt-in: a boolean, any other value is ignored like an unknown key's
  kBargeIn,     // opt-in, as "timestamps"
  kAppName,     // opt-in: a string, any other value is ignored like an unknown key's
};

Key keyNamed(std::string_view name) {
  if (name == "type")
    return Key::kType;
  if (name == "consentConfirmed")
    return Key::kConsentConfirmed;
  if (name == "mode")
    return Key::kMode;
  if (name == "responseId")
    return Key::kResponseId;
  if (name == "playbackId")
    return Key::kPlaybackId;
  if (name == "sampleRate")
    return Key::kSampleRate;
  if (name == "data")
    return Key::kData;
  if (name == "timestamps")
    return Key::kTimestamps;
  if (name == "bargeIn")
    return Key::kBargeIn;
  if (name == "appName")
    return Key::kAppName;
  return Key::kUnknown;
}

// Streams the parse and keeps only the top-level values of the known keys, so nested values of
// unknown keys are checked for syntax but never built.
class CommandSaxDecoder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() {
    if (!atTopLevelValue())
      return depth_ > 0;
    switch (key_) {
      case Key::kType:
        return false;
      case Key::kConsentConfirmed:
        command_.consentConfirmed.reset();
        break;
      case Key::kMode:
        command_.mode.reset();
        break;
      case Key::kResponseId:
        command_.responseId.reset();
        break;
      case Key::kPlaybackId:
        command_.playbackId.reset();
        break;
      case Key::kSampleRate:
        command_.sampleRate.reset();
        break;
      case Key::kData:
        command_.data.reset();
        break;
      case Key::kTimestamps:
        command_.timestamps.reset();
        break;
      case Key::kBargeIn:
        command_.bargeIn.reset();
        break;
      case Key::kAppName:
        command_.appName.reset();
        break;
      case Key::kUnknown:
        break;
    }
    return true;
  }

  bool boolean(bool value) {
    if (!atTopLevelValue())
      return depth_ > 0;
    if (key_ == Key::kConsentConfirmed) {
      command_.consentConfirmed = value;
      return true;
    }
    if (key_ == Key::kTimestamps) {
      command_.timestamps = value;
      return true;
    }
    if (key_ == Key::kBargeIn) {
      command_.bargeIn = value;
      return true;
    }
    return key_ == Key::kUnknown;
  }

  bool number_integer(number_integer_t value) { return integer(value); }

  bool number_unsigned(number_unsigned_t value) {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return !atTopLevelValue() ? depth_ > 0 : ignoresValue();
    }
    return integer(static_cast<std::int64_t>(value));
  }

  bool number_float(number_float_t, const string_t& text) {
    if (!atTopLevelValue())
      return depth_ > 0;
    if (ignoresValue())
      return true;
    const auto value = integralValueOfJsonNumber(text);
    return value && integer(*value);
  }

  bool string(string_t& value) {
    if (!atTopLevelValue())
      return depth_ > 0;
    switch (key_) {
      case Key::kType:
        command_.type = std::move(value);
        has_type_ = true;
        return true;
      case Key::kMode:
        command_.mode = std::move(value);
        return true;
      case Key::kData:
        command_.data = std::move(value);
        return true;
      case Key::kAppName:
        command_.appName = std::move(value);
        return true;
      default:
        return ignoresValue();
    }
  }

  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return enterContainer(/*is_object=*/true); }
  bool end_object() { return leaveContainer(); }
  bool start_array(std::size_t) { return enterContainer(/*is_object=*/false); }
  bool end_array() { return leaveContainer(); }

  bool key(string_t& name) {
    if (depth_ == 1) {
      key_ = keyNamed(name);
    }
    return true;
  }

  // The parser refuses a number beyond the double range (1e400) as an error. Under a key the
  // protocol ignores any value is fine, so the place of that number is kept for the caller,
  // which reads the line again with the number replaced; anywhere else the line is invalid.
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) {
    constexpr int kNumberOverflow = 406;
    const bool ignoredValue = depth_ > 1 || (depth_ == 1 && ignoresValue());
    if (error.id == kNumberOverflow && ignoredValue && token.size() <= position) {
      overflow_end_ = position;
      overflow_size_ = token.size();
    }
    return false;
  }

  // Where a number too large for a double stands in an ignored value: its end and length.
  std::optional<std::size_t> overflowEnd() const { return overflow_end_; }
  std::size_t overflowSize() const { return overflow_size_; }

  std::optional<CaptureCommand> result() && {
    if (!has_type_)
      return std::nullopt;
    return std::move(command_);
  }

 private:
  // A scalar at depth 1 is the value of the last key read; one at depth 0 is a bare scalar.
  bool atTopLevelValue() const { return depth_ == 1; }
  // Whether a value of a type the current key does not take is passed over rather than making
  // the line invalid: any value of an unknown key, and of an opt-in key ("timestamps", "bargeIn",
  // "appName").
  bool ignoresValue() const {
    return key_ == Key::kUnknown || key_ == Key::kTimestamps || key_ == Key::kBargeIn ||
           key_ == Key::kAppName;
  }

  bool integer(std::int64_t value) {
    if (!atTopLevelValue())
      return depth_ > 0;
    switch (key_) {
      case Key::kResponseId:
        command_.responseId = value;
        return true;
      case Key::kPlaybackId:
        command_.playbackId = value;
        return true;
      case Key::kSampleRate:
        command_.sampleRate = value;
        return true;
      default:
        return ignoresValue();
    }
  }

  bool enterContainer(bool is_object) {
    if (depth_ == 0 && !is_object)
      return false;  // the document must be an object
    if (depth_ == 1 && !ignoresValue())
      return false;  // known keys hold scalars
    ++depth_;
    return true;
  }

  bool leaveContainer() {
    --depth_;
    return true;
  }

  CaptureCommand command_;
  std::optional<std::size_t> overflow_end_;
  std::size_t overflow_size_ = 0;
  bool has_type_ = false;
  int depth_ = 0;
  Key key_ = Key::kUnknown;
};

}  // namespace

std::optional<CaptureCommand> decodeCaptureCommand(std::string_view line) {
  // The parser takes a NUL byte for the end of its input; JSON text never holds one.
  if (line.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string retried;  // the line with each ignored out-of-range number replaced by 0
  for (;;) {
    CommandSaxDecoder decoder;
    bool parsed = false;
    try {
      parsed = nlohmann::json::sax_parse(line.begin(), line.end(), &decoder,
                                         nlohmann::json::input_format_t::json, /*strict=*/true);
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
    if (parsed)
      return std::move(decoder).result();
    const auto end = decoder.overflowEnd();
    if (!end)
      return std::nullopt;
    // The parser stopped at the number's last digit. Only what may follow a JSON number ends it;
    // anything else ("1e400e5", "1e400.5") is no number, which the replacement would hide.
    if (*end < line.size() &&
        std::string_view(" \t\r\n,]}").find(line[*end]) == std::string_view::npos)
      return std::nullopt;
    // Each pass removes one such number, so this ends.
    retried = std::string(line.substr(0, *end - decoder.overflowSize())) + "0" +
              std::string(line.substr(*end));
    line = retried;
  }
}

std::optional<std::int64_t> integralValueOfJsonNumber(std::string_view text) {
  std::size_t at = 0;
  const bool negative = at < text.size() && text[at] == '-';
  if (negative)
    ++at;
  std::string digits;  // integer and fraction digits together
  std::size_t integer_digits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    digits.push_back(text[at++]);
    ++integer_digits;
  }
  if (integer_digits == 0)
    return std::nullopt;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
      digits.push_back(text[at++]);
  }
  long long exponent = 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    bool exponent_negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      exponent_negative = text[at++] == '-';
    }
    if (at == text.size())
      return std::nullopt;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Past a million the answer no longer depends on the exact exponent.
      exponent = std::min<long long>(exponent * 10 + (text[at++] - '0'), 1000000);
    }
    if (exponent_negative)
      exponent = -exponent;
  }
  if (at != text.size())
    return std::nullopt;

  const bool all_zero = std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0'; });
  if (all_zero)
    return 0;

  // The decimal point stands `point` digits into `digits`.
  const long long point = static_cast<long long>(integer_digits) + exponent;
  if (point <= 0)
    return std::nullopt;  // 0 < |value| < 1
  const auto size = static_cast<long long>(digits.size());
  if (point < size &&
      !std::all_of(digits.begin() + point, digits.end(), [](char c) { return c == '0'; })) {
    return std::nullopt;  // a fraction remains
  }
  std::string whole = digits.substr(0, static_cast<std::size_t>(std::min(point, size)));
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  if (point > size) {
    if (point - size > 19)
      return std::nullopt;
    whole.append(static_cast<std::size_t>(point - size), '0');
  }
  // Compare magnitudes as digit strings against the signed 64-bit limits.
  const std::string_view limit = negative ? "9223372036854775808" : "9223372036854775807";
  if (whole.size() > limit.size() || (whole.size() == limit.size() && whole > limit)) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  for (char c : whole)
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  if (negative)
    return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace nimbel
