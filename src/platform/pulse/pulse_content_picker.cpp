#include "platform/pulse/pulse_content_picker.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace nimbel::pulse {

using Lock = PulseConnection::Lock;

namespace {

bool displayNamed(const ProcessEnvironment& environment) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const auto value = environment.value(name);
    if (value && !value->empty()) {
      return true;
    }
  }
  return false;
}

}  // namespace

PulseContentPicker::PulseContentPicker(PulseConnection& connection, MainQueue& mainQueue,
                                       const ProcessEnvironment& environment)
    : connection_(connection), mainQueue_(mainQueue), hasDisplay_(displayNamed(environment)) {}

PulseContentPicker::~PulseContentPicker() {
  closeDialog();
  Lock lock(connection_);
  if (listening_) {
    connection_.removePlaybackListener(playbackListener_);
  }
}

void PulseContentPicker::addObserver(std::weak_ptr<ContentPickerObserver> observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(observer));
}

void PulseContentPicker::removeObserver(const ContentPickerObserver* observer) {
  std::lock_guard lock(mutex_);
  std::erase_if(observers_, [observer](const std::weak_ptr<ContentPickerObserver>& weak) {
    const auto live = weak.lock();
    return !live || live.get() == observer;
  });
}

void PulseContentPicker::setActive(bool active) {
  {
    std::lock_guard lock(mutex_);
    active_ = active;
  }
  if (!active) {
    closeDialog();
  }
}

bool PulseContentPicker::isActive() {
  std::lock_guard lock(mutex_);
  return active_;
}

std::vector<std::shared_ptr<ContentPickerObserver>> PulseContentPicker::liveObservers() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<ContentPickerObserver>> live;
  for (const auto& weak : observers_) {
    if (auto observer = weak.lock()) {
      live.push_back(std::move(observer));
    }
  }
  return live;
}

void PulseContentPicker::present() {
  if (!isActive()) {
    return;
  }
  if (!hasDisplay_) {
    selectDefaultOutput();
    return;
  }
  if (dialog_ || listing_) {
    return;  // already open, or opening
  }
  watching_ = true;
  {
    Lock lock(connection_);
    if (!listening_) {
      listening_ = true;
      playbackListener_ =
          connection_.addPlaybackListener([this](const PulseConnection::PlaybackChange&) {
            if (watching_) {
              mainQueue_.post([this] { playbackChanged(); });
            }
          });
    }
  }
  list();
}

void PulseContentPicker::selectDefaultOutput() {
  connection_.refreshDevices([this](const PulseConnection::Devices& devices) {
    std::string error = devices.error;
    std::string monitor;
    if (error.empty() && devices.sink) {
      monitor = devices.sink->monitorSource;
    }
    if (error.empty() && monitor.empty()) {
      error = pa_strerror(PA_ERR_NOENTITY);
    }
    mainQueue_.post([this, error, monitor] {
      if (!isActive()) {
        return;  // the capture that asked has ended meanwhile
      }
      for (const auto& observer : liveObservers()) {
        if (monitor.empty()) {
          observer->contentPickerStartDidFail(error);
        } else {
          observer->contentPickerDidSelect(std::make_shared<PulseContentFilter>(monitor));
        }
      }
    });
  });
}

void PulseContentPicker::list() {
  listing_ = true;
  const std::uint64_t listing = ++listingNumber_;
  askPlayback(connection_, [this, listing](const Playback& playback, const std::string& error) {
    mainQueue_.post([this, listing, playback, error] { listed(listing, playback, error); });
  });
}

void PulseContentPicker::listed(std::uint64_t listing, const Playback& playback,
                                const std::string& error) {
  if (listing != listingNumber_) {
    return;
  }
  listing_ = false;
  if (!isActive()) {
    return;
  }
  if (!error.empty()) {
    closeDialog();
    failed(error);
    return;
  }
  auto choices = sourceChoices(playback.defaultSink, playback.outputs, playback.streams,
                               static_cast<std::int64_t>(getpid()));
  if (dialog_ && choices == shown_) {
    return;  // nothing the user sees has changed
  }
  closeDialog();
  watching_ = true;
  launch(std::move(choices));
}

void PulseContentPicker::launch(std::vector<SourceChoice> choices) {
  const std::uint64_t number = ++dialogNumber_;
  std::string error;
  dialog_ = DialogProcess::start(
      zenityArguments(choices),
      [this, number](DialogProcess::Result result) {
        mainQueue_.post(
            [this, number, result = std::move(result)] { dialogEnded(number, result); });
      },
      error);
  if (!dialog_) {
    watching_ = false;
    failed(error);
    return;
  }
  shown_ = std::move(choices);
}

void PulseContentPicker::dialogEnded(std::uint64_t number, const DialogProcess::Result& result) {
  if (number != dialogNumber_ || !dialog_) {
    return;  // closed by us: replaced by a fresh list, or the capture ended
  }
  dialog_ = nullptr;
  watching_ = false;
  const std::vector<SourceChoice> shown = std::move(shown_);
  shown_.clear();
  if (!isActive()) {
    return;
  }
  const DialogAnswer answer = readZenityAnswer(result);
  switch (answer.kind) {
    case DialogAnswer::Kind::kChosen: {
      const auto chosen = std::find_if(shown.begin(), shown.end(),
                                       [&](const SourceChoice& c) { return c.id == answer.id; });
      if (chosen == shown.end()) {
        failed("The source picker dialog answered an unknown choice: " + answer.id);
        return;
      }
      const auto filter =
          chosen->kind == SourceChoice::Kind::kOutput
              ? std::make_shared<PulseContentFilter>(chosen->monitorSource)
              : std::make_shared<PulseContentFilter>(std::string(), chosen->application);
      for (const auto& observer : liveObservers()) {
        observer->contentPickerDidSelect(filter);
      }
      return;
    }
    case DialogAnswer::Kind::kNothingChosen:
      // OK without a row: the question stands, so the dialog comes back.
      watching_ = true;
      list();
      return;
    case DialogAnswer::Kind::kCancelled:
      for (const auto& observer : liveObservers()) {
        observer->contentPickerDidCancel();
      }
      return;
    case DialogAnswer::Kind::kFailed:
      failed(answer.reason);
      return;
  }
}

void PulseContentPicker::playbackChanged() {
  if (!dialog_ || listing_) {
    return;
  }
  // Waits for the burst to settle, then lists again; the dialog is relaunched only when what
  // it shows has changed.
  const std::uint64_t refresh = ++refreshNumber_;
  mainQueue_.postAfter(kRefreshDelay, [this, refresh] {
    if (refresh == refreshNumber_ && dialog_ && !listing_ && isActive()) {
      list();
    }
  });
}

void PulseContentPicker::closeDialog() {
  watching_ = false;
  ++listingNumber_;  // a listing under way opens nothing
  listing_ = false;
  if (dialog_) {
    ++dialogNumber_;
    dialog_->close();
    dialog_ = nullptr;
  }
  shown_.clear();
}

void PulseContentPicker::failed(const std::string& reason) {
  for (const auto& observer : liveObservers()) {
    observer->contentPickerStartDidFail(reason);
  }
}

}  // namespace nimbel::pulse
