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
#include "platform/pulse/dialog_process.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_playback_query.h"
#include "platform/pulse/source_picker_dialog.h"

namespace nimbel::pulse {

// What the picker chose: everything an output plays (its monitor), or one application's
// playback streams alone.
class PulseContentFilter final : public ContentFilter {
 public:
  explicit PulseContentFilter(std::string monitorSource, std::string application = {})
      : monitorSource(std::move(monitorSource)), application(std::move(application)) {}
  const std::string monitorSource;  // empty for an application
  const std::string application;    // empty for an output
};

// The source picker. With a desktop session (a display named in DISPLAY or WAYLAND_DISPLAY)
// present() shows a dialog (zenity) listing all system audio of the default output, each other
// output and each application playing, and lists again while it is open whenever what plays
// changes; the user's choice answers as a selection, closing the dialog as a cancellation, and
// a dialog that cannot be shown as a start failure with the reason. Without a display it
// selects the default output's monitor once the server has said which output that is.
//
// Main thread, apart from the observer list. Answers reach the observers from the main queue,
// after the call and without waiting on the server or the dialog; none comes once
// setActive(false) was called, which also closes an open dialog.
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

  // After a change of what plays, the list waits this long for more changes before it is
  // asked for again, so that a burst of changes relaunches the dialog once.
  static constexpr std::chrono::milliseconds kRefreshDelay{300};

 private:
  std::vector<std::shared_ptr<ContentPickerObserver>> liveObservers();
  bool isActive();
  void selectDefaultOutput();
  // Main thread: the dialog path.
  void list();
  void listed(std::uint64_t listing, const Playback& playback, const std::string& error);
  void launch(std::vector<SourceChoice> choices);
  void dialogEnded(std::uint64_t dialog, const DialogProcess::Result& result);
  void closeDialog();
  void playbackChanged();
  void failed(const std::string& reason);

  PulseConnection& connection_;
  MainQueue& mainQueue_;
  const bool hasDisplay_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<ContentPickerObserver>> observers_;
  bool active_ = false;

  // Main thread.
  std::shared_ptr<DialogProcess> dialog_;
  std::uint64_t dialogNumber_ = 0;   // numbers each dialog, so a closed one's end is ignored
  std::uint64_t listingNumber_ = 0;  // numbers each listing, so a superseded one is ignored
  bool listing_ = false;
  std::uint64_t refreshNumber_ = 0;
  std::vector<SourceChoice> shown_;
  // Loop thread, under the loop's lock.
  std::uint64_t playbackListener_ = 0;
  bool listening_ = false;
  std::atomic<bool> watching_{false};  // a dialog is open or being opened
};

}  // namespace nimbel::pulse
