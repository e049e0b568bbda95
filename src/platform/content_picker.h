#pragma once

#include <memory>
#include <string>

namespace nimbel {

// What the user chose to record (an output of the machine, an application); only the platform
// that made it looks inside.
class ContentFilter {
 public:
  virtual ~ContentFilter() = default;
};

// Receives the picker's answers. Called on a thread the platform chooses.
class ContentPickerObserver {
 public:
  virtual ~ContentPickerObserver() = default;
  virtual void contentPickerDidSelect(std::shared_ptr<ContentFilter> filter) = 0;
  virtual void contentPickerDidCancel() = 0;
  // `description` is the platform's own words for the failure.
  virtual void contentPickerStartDidFail(const std::string& description) = 0;
};

// The process's one content-sharing picker. Main thread.
class ContentPicker {
 public:
  virtual ~ContentPicker() = default;
  // The observer receives every answer until it is removed; held weakly.
  virtual void addObserver(std::weak_ptr<ContentPickerObserver> observer) = 0;
  virtual void removeObserver(const ContentPickerObserver* observer) = 0;
  virtual void setActive(bool active) = 0;
  // Shows the picker; its answer arrives at the observers.
  virtual void present() = 0;
  // Whether present() shows the user anything. A picker that cannot (no display) answers with
  // its own choice at once, and nobody waits for it.
  virtual bool showsPicker() const { return true; }
  // Who asks (the host's name for itself, empty when it gave none) and whether the microphone
  // already records, for the picker to say; before present().
  struct Request {
    std::string askingApplication;
    bool microphoneRecording = false;
  };
  virtual void describeRequest(const Request& /*request*/) {}
};

}  // namespace nimbel
