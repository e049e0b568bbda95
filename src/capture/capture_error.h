#pragma once

#include <exception>
#include <string>

namespace nimbel {

// The capture service's own failures; what() is the text shown to the user after the caller's
// lead-in ("Could not start microphone capture: ").
class CaptureError final : public std::exception {
 public:
  enum class Code { kAudioFormatUnavailable, kVoiceProcessingUnavailable };

  // `description` replaces the code's own text where the platform words it (voice processing).
  explicit CaptureError(Code code, std::string description = {})
      : code_(code), description_(description.empty() ? defaultDescription(code) : description) {}
  Code code() const { return code_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  static const char* defaultDescription(Code code) {
    switch (code) {
      case Code::kAudioFormatUnavailable:
        return "The selected microphone format is unavailable.";
      case Code::kVoiceProcessingUnavailable:
        return "Voice processing is unavailable.";
    }
    return "";
  }

  Code code_;
  std::string description_;
};

}  // namespace nimbel
