#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture_platform.h"
#include "platform/content_picker.h"
#include "platform/main_queue.h"
#include "platform/pulse/application_binding.h"
#include "platform/pulse/dialog_process.h"
#include "platform/pulse/picker_process.h"
#include "platform/pulse/playback_levels.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_playback_query.h"
#include "platform/pulse/source_picker_dialog.h"

namespace nimbel::pulse {

// What the picker chose: everything every output plays, everything one output plays (its
// monitor), or one application's playback streams alone.
class PulseContentFilter final : public ContentFilter {
 public:
  enum class Kind { kAllOutputs, kOutput, kApplication };
  static std::shared_ptr<PulseContentFilter> forAllOutputs() {
    return std::make_shared<PulseContentFilter>(Kind::kAllOutputs, std::string(),
                                                ApplicationBinding());
  }
  static std::shared_ptr<PulseContentFilter> forOutput(std::string monitorSource) {
    return std::make_shared<PulseContentFilter>(Kind::kOutput, std::move(monitorSource),
                                                ApplicationBinding());
  }
  static std::shared_ptr<PulseContentFilter> forApplication(ApplicationBinding binding) {
    return std::make_shared<PulseContentFilter>(Kind::kApplication, std::string(),
                                                std::move(binding));
  }
  PulseContentFilter(Kind kind, std::string monitorSource, ApplicationBinding application)
      : kind(kind), monitorSource(std::move(monitorSource)), application(std::move(application)) {}
  const Kind kind;
  const std::string monitorSource;       // kOutput
  const ApplicationBinding application;  // kApplication
};

// The source picker. With a desktop session (a display named in DISPLAY or WAYLAND_DISPLAY)
// present() shows the picker window (nimbel-picker; zenity where it cannot start) listing all
// system audio, each output and each application playing, and keeps the list current while it
// is open: the window updates its rows in place, zenity is shown again with the new list. The
// user's choice answers as a selection, a closed window as a cancellation, and a window that
// cannot be shown as a start failure with the reason. Without a display it selects all system
// audio at once.
//
// Main thread, apart from the observer list. Answers reach the observers from the main queue,
// after the call and without waiting on the server or the dialog; none comes once
// setActive(false) was called, which also closes an open dialog. A dialog never outlives the
// capture process, and nothing opens a dialog again after an answer.
class PulseContentPicker final : public ContentPicker {
 public:
  PulseContentPicker(PulseConnection& connection, MainQueue& mainQueue,
                     const ProcessEnvironment& environment);
  ~PulseContentPicker() override;

  // Main thread.
  void addObserver(std::weak_ptr<ContentPickerObserver> observer) override;
  void removeObserver(const ContentPickerObserver* observer) override;
  void setActive(bool active) override;
  // Answers only while active; a server that cannot be reached answers a start failure with
  // its own words. While a dialog is open, another present() leaves it as it is.
  void present() override;
  // A display is named: a dialog is shown.
  bool showsPicker() const override { return hasDisplay_; }
  // Who asks (empty: this process's parent, by its name) and whether the microphone already
  // records, for the window's title.
  void describeRequest(const Request& request) override;

  // After a change of what plays, the list waits this long for more changes before it is
  // asked for again, so that a burst of changes updates the window once.
  static constexpr std::chrono::milliseconds kRefreshDelay{100};
  // How often the window's levels are brought up to date.
  static constexpr std::chrono::milliseconds kLevelInterval{100};

 private:
  std::vector<std::shared_ptr<ContentPickerObserver>> liveObservers();
  bool isActive();
  // Main thread: the dialog path.
  void list();
  void listed(std::uint64_t listing, const Playback& playback, const std::string& error);
  void open(std::vector<SourceChoice> choices);
  bool openWindow(const std::vector<SourceChoice>& choices);
  bool openZenity(std::vector<SourceChoice> choices, std::string& error);
  void windowAnswered(std::uint64_t dialog, const picker::Answer& answer);
  void windowEnded(std::uint64_t dialog, int exitStatus);
  void zenityEnded(std::uint64_t dialog, const DialogProcess::Result& result);
  void choose(const std::string& id);
  void closeDialog();
  void playbackChanged();
  void sendLevels();
  void failed(const std::string& reason);
  std::string preselected(const std::vector<SourceChoice>& choices) const;

  PulseConnection& connection_;
  MainQueue& mainQueue_;
  const bool hasDisplay_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<ContentPickerObserver>> observers_;
  bool active_ = false;

  // Main thread.
  std::shared_ptr<PickerProcess> window_;
  bool windowShown_ = false;  // the window said it is on screen
  std::shared_ptr<DialogProcess> zenity_;
  std::uint64_t dialogNumber_ = 0;   // numbers each dialog, so a closed one's end is ignored
  std::uint64_t listingNumber_ = 0;  // numbers each listing, so a superseded one is ignored
  bool listing_ = false;
  bool open_ = false;  // a dialog is open or being opened: listings update it
  std::uint64_t refreshNumber_ = 0;
  std::vector<SourceChoice> shown_;
  std::string chosen_;  // the row chosen last in this capture
  std::string askingApplication_;
  bool microphoneRecording_ = false;
  std::unique_ptr<PlaybackLevels> levels_;        // while the window is open
  std::vector<PlaybackLevels::Watched> watched_;  // the last listing's streams to meter
  // Loop thread, under the loop's lock.
  std::uint64_t playbackListener_ = 0;
  bool listening_ = false;
  std::atomic<bool> watching_{false};  // a dialog is open or being opened
};

}  // namespace nimbel::pulse
