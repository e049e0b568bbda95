#include "platform/sim/sim_capture_devices.h"

#include <utility>

namespace nimbel {

void SimMicrophonePermission::requestAccess(std::function<void(bool granted)> completion) {
  ++requestCount_;
  if (!automaticAnswer_) {
    pending_.push_back(std::move(completion));
    return;
  }
  // The answer is copied now, so a later setAutomaticAnswer() does not change a reply already
  // posted.
  mainQueue_.postAfter(delay_, [completion = std::move(completion), granted = *automaticAnswer_] {
    completion(granted);
  });
}

void SimMicrophonePermission::setAutomaticAnswer(std::optional<bool> granted,
                                                 std::chrono::nanoseconds delay) {
  automaticAnswer_ = granted;
  delay_ = delay;
}

void SimMicrophonePermission::answerPending(bool granted) {
  // Emptying the list first lets a completion ask again: its new request waits for the next
  // answer.
  auto waiting = std::move(pending_);
  pending_.clear();
  for (auto& completion : waiting) {
    completion(granted);
  }
}

std::shared_ptr<MicrophoneStream> SimMicrophoneStreamFactory::makeStream(
    MicrophoneStreamOptions options) {
  auto stream = std::make_shared<SimMicrophoneStream>(timers_, clock_, completions_);
  // Set before voice processing is enabled, since the voice player copies this flag when it is
  // created.
  stream->setKeepsScheduledBuffers(history_ == History::kKeepAll);
  if (configure) {
    configure(*stream);
  }
  if (history_ == History::kKeepLatest) {
    streams_.clear();
    options_.clear();
  }
  streams_.push_back(stream);
  options_.push_back(options);
  ++madeCount_;
  if (options.voiceProcessing) {
    stream->enableVoiceProcessing();
  }
  return stream;
}

std::optional<std::string> SimProcessEnvironment::value(std::string_view name) const {
  for (const auto& [key, value] : values_) {
    if (key == name)
      return value;
  }
  return std::nullopt;
}

void SimProcessEnvironment::set(std::string name, std::optional<std::string> value) {
  // Erasing first keeps names unique and makes nullopt a plain removal.
  std::erase_if(values_, [&](const auto& entry) { return entry.first == name; });
  if (value)
    values_.emplace_back(std::move(name), std::move(*value));
}

}  // namespace nimbel
