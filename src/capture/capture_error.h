#pragma once

#include <exception>
#include <string_view>

namespace nimbel {

// The capture service's own failures; what() is the text shown to the user after the caller's
// lead-in ("Could not start microphone capture: ").
class CaptureError final : public std::exception {
 public:
  enum class Code { kAudioFormatUnavailable, kVoiceProcessingUnavailable };

  explicit CaptureError(Code code) : code_(code) {}
  Code code() const { return code_; }
  const char* what() const noexcept override { return description(code_).data(); }

  static std::string_view description(Code code) {
    switch (code) {
      case Code::kAudioFormatUnavailable:
        return "The selected microphone format is unavailable.";
      case Code::kVoiceProcessingUnavailable:
        return "macOS voice processing is unavailable. Select another input or output device.";
    }
    return {};
  }

 private:
  Code code_;
};

}  // namespace nimbel
