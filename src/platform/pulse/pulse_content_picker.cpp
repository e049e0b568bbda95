/*
 * Asks the user which playback to capture, through a picker window process or a zenity dialog, and
 * selects all outputs at once where no display is named. present() asks the server for a listing,
 * whose answer hops to the main queue, where listed() turns it into rows and opens or updates a
 * dialog. Dialog answers return over the main queue too; one that settles the question closes the
 * dialog before the observers hear of it. Listings and dialogs carry numbers that are raised when
 * they are overtaken, so a late callback compares its own number and drops out.
 */
#include "platform/pulse/pulse_content_picker.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "platform/pulse/pulse_wording.h"

namespace nimbel::pulse {

using Lock = PulseConnection::Lock;

namespace {

// A variable that is set but empty counts as unset: DISPLAY="" alone gives false, while DISPLAY=""
// with a non-empty WAYLAND_DISPLAY gives true.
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

// The playback listener captures this, so it is removed under the connection's lock before the
// members it reads are destroyed.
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
    // Expired entries are swept out along with the one asked for.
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
    // The next capture starts without a remembered row, so preselected() falls back to "all".
    chosen_.clear();
  }
}

void PulseContentPicker::describeRequest(const Request& request) {
  askingApplication_ = request.askingApplication;
  microphoneRecording_ = request.microphoneRecording;
}

bool PulseContentPicker::isActive() {
  std::lock_guard lock(mutex_);
  return active_;
}

// Takes strong references under the mutex and returns them, so that observers are called without
// it. A callback may therefore add or remove observers without deadlocking on the non-recursive
// mutex, and each observer stays alive until the round is over. One removed during a round can
// still be called in that round.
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
    // Nothing to show a picker on: everything the machine plays, as choosing a display does.
    mainQueue_.post([this] {
      if (!isActive()) {
        return;  // the capture that asked has ended meanwhile
      }
      const auto filter = PulseContentFilter::forAllOutputs();
      for (const auto& observer : liveObservers()) {
        observer->contentPickerDidSelect(filter);
      }
    });
    return;
  }
  if (open_) {
    return;  // already open, or opening
  }
  // Set before the listing is asked for: a second present() during the wait returns above, and
  // listed() accepts an answer only while this is true.
  open_ = true;
  watching_ = true;
  {
    Lock lock(connection_);
    // Registered with the first dialog and kept until destruction. Between dialogs watching_ is
    // false, so the listener posts nothing.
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

void PulseContentPicker::list() {
  listing_ = true;
  // The answer carries this number back. If listing 4 is under way and closeDialog() raises the
  // counter to 5, the answer to 4 no longer matches and is dropped.
  const std::uint64_t listing = ++listingNumber_;
  askPlayback(connection_, [this, listing](const Playback& playback, const std::string& error) {
    mainQueue_.post([this, listing, playback, error] { listed(listing, playback, error); });
  });
}

// An application chosen earlier may have stopped playing and lost its row; "all" is then
// preselected. chosen_ itself is kept, so the row is preselected again if it returns.
std::string PulseContentPicker::preselected(const std::vector<SourceChoice>& choices) const {
  const bool present = std::any_of(choices.begin(), choices.end(),
                                   [&](const SourceChoice& c) { return c.id == chosen_; });
  return present ? chosen_ : std::string("all");
}

void PulseContentPicker::listed(std::uint64_t listing, const Playback& playback,
                                const std::string& error) {
  if (listing != listingNumber_ || !open_) {
    return;  // superseded, or the dialog was closed meanwhile
  }
  // Cleared only after the number check: a superseded answer must not mark a newer listing as
  // finished.
  listing_ = false;
  if (!isActive()) {
    return;
  }
  if (!error.empty()) {
    closeDialog();
    failed(error);
    return;
  }
  auto choices =
      sourceChoices(playback.outputs, playback.streams, static_cast<std::int64_t>(getpid()));
  {
    // Every stream of each application row, metered for the row's level.
    std::vector<PlaybackLevels::Watched> watched;
    // Two streams of one application give two entries with the same row id. A stream is left out
    // when its application has no row, or when its sink is not among the listed outputs and so
    // offers no monitor to read.
    for (const auto& stream : playback.streams) {
      const std::string row = picker::stableRowId('a', applicationKey(stream));
      const auto output = std::find_if(playback.outputs.begin(), playback.outputs.end(),
                                       [&](const auto& o) { return o.index == stream.sink; });
      const bool listed = std::any_of(choices.begin(), choices.end(),
                                      [&](const SourceChoice& c) { return c.id == row; });
      if (listed && output != playback.outputs.end()) {
        watched.push_back({row, stream.index, output->monitorSource});
      }
    }
    watched_ = std::move(watched);
  }
  if (window_) {
    if (choices != shown_) {
      window_->send(picker::encodeRows(pickerRows(choices), preselected(choices)));
      // Moved only after the rows were encoded from it above.
      shown_ = std::move(choices);
    }
    // Renewed even when the rows are equal, since an application can replace one stream with
    // another and keep the same row.
    levels_->watch(watched_);
    return;
  }
  if (zenity_ && choices == shown_) {
    return;  // nothing the user sees has changed
  }
  open(std::move(choices));
}

// Once zenity is up, a refresh stays with zenity; the window is tried only when no zenity dialog
// is open.
void PulseContentPicker::open(std::vector<SourceChoice> choices) {
  if (zenity_) {
    // zenity cannot change its list: it is shown again with the new one.
    ++dialogNumber_;
    zenity_->close();
    zenity_ = nullptr;
  } else if (openWindow(choices)) {
    shown_ = std::move(choices);
    return;
  }
  std::string error;
  if (!openZenity(std::move(choices), error)) {
    closeDialog();
    failed(error);
  }
}

bool PulseContentPicker::openWindow(const std::vector<SourceChoice>& choices) {
  const std::string program = findPickerProgram();
  if (program.empty()) {
    return false;
  }
  const std::uint64_t number = ++dialogNumber_;
  std::string error;
  window_ = PickerProcess::start(
      {program},
      [this, number](const picker::Answer& answer) {
        mainQueue_.post([this, number, answer] { windowAnswered(number, answer); });
      },
      [this, number](int exitStatus) {
        mainQueue_.post([this, number, exitStatus] { windowEnded(number, exitStatus); });
      },
      error);
  if (!window_) {
    return false;  // zenity is tried instead
  }
  windowShown_ = false;
  std::string asking = askingApplication_;
  if (asking.empty()) {
    asking = processName(getppid());
  }
  window_->send(picker::encodeTitle({asking, microphoneRecording_}));
  window_->send(picker::encodeRows(pickerRows(choices), preselected(choices)));
  levels_ = std::make_unique<PlaybackLevels>(connection_);
  levels_->watch(watched_);
  // Starts the chain of level updates, which sendLevels() then keeps going. The number check ends
  // the chain with its window; otherwise an old chain would go on beside that of a later window
  // and double the rate.
  mainQueue_.postAfter(kLevelInterval, [this, number] {
    if (number == dialogNumber_ && window_) {
      sendLevels();
    }
  });
  return true;
}

void PulseContentPicker::sendLevels() {
  if (!levels_ || !window_) {
    return;
  }
  std::map<std::string, double> levels = levels_->take();
  // Gives every application row a value: with rows A and B and a reading of 0.4 for A alone, A
  // keeps 0.4 and B gets 0.
  for (const auto& choice : shown_) {
    if (choice.kind == SourceChoice::Kind::kApplication) {
      levels.try_emplace(choice.id, 0.0);  // no reading: nothing played since the last
    }
  }
  window_->send(picker::encodeLevels(levels));
  const std::uint64_t number = dialogNumber_;
  mainQueue_.postAfter(kLevelInterval, [this, number] {
    if (number == dialogNumber_ && window_) {
      sendLevels();
    }
  });
}

// Takes the rows by value because callers also pass shown_ itself, which is assigned here. On
// failure shown_ stays as it was and error holds the reason.
bool PulseContentPicker::openZenity(std::vector<SourceChoice> choices, std::string& error) {
  const std::uint64_t number = ++dialogNumber_;
  zenity_ = DialogProcess::start(
      zenityArguments(choices),
      [this, number](DialogProcess::Result result) {
        mainQueue_.post(
            [this, number, result = std::move(result)] { zenityEnded(number, result); });
      },
      error);
  if (!zenity_) {
    // Recognised by the ending of the text: an error closing with the system's words for ENOENT,
    // as in "name: No such file or directory", is replaced by the message about a missing dialog
    // program.
    if (error.ends_with(std::string(": ") + std::strerror(ENOENT))) {
      error = linux_words::kNoDialogProgram;
    }
    return false;
  }
  shown_ = std::move(choices);
  return true;
}

void PulseContentPicker::windowAnswered(std::uint64_t number, const picker::Answer& answer) {
  if (number != dialogNumber_ || !window_ || !isActive()) {
    return;  // closed by us meanwhile
  }
  switch (answer.kind) {
    case picker::Answer::Kind::kShown:
      // From here on, an exit without an answer is reported as a failure and no longer leads to
      // zenity.
      windowShown_ = true;
      return;
    case picker::Answer::Kind::kChosen:
      choose(answer.id);
      return;
    case picker::Answer::Kind::kCancelled:
      // Closed before the observers are told, so one that calls present() from its callback finds
      // open_ false and gets a new dialog.
      closeDialog();
      for (const auto& observer : liveObservers()) {
        observer->contentPickerDidCancel();
      }
      return;
    case picker::Answer::Kind::kFailed:
      closeDialog();
      failed(linux_words::kDisplayUnusable);
      return;
  }
}

void PulseContentPicker::windowEnded(std::uint64_t number, int exitStatus) {
  if (number != dialogNumber_ || !window_ || !isActive()) {
    return;  // it answered, or was closed by us
  }
  if (!windowShown_) {
    // It could not start (a toolkit missing, a broken install): zenity is tried instead.
    window_ = nullptr;
    std::string error;
    // Offers the rows the window had been given, without a new listing. openZenity() takes a new
    // dialog number, which also ends the window's level updates.
    if (!openZenity(shown_, error)) {
      closeDialog();
      failed(error);
    }
    return;
  }
  closeDialog();
  failed("the audio source picker window ended without an answer (status " +
         std::to_string(exitStatus) + ")");
}

void PulseContentPicker::zenityEnded(std::uint64_t number, const DialogProcess::Result& result) {
  if (number != dialogNumber_ || !zenity_ || !isActive()) {
    return;  // closed by us: replaced by a fresh list, or the capture ended
  }
  const DialogAnswer answer = readZenityAnswer(result);
  switch (answer.kind) {
    case DialogAnswer::Kind::kChosen:
      choose(answer.id);
      return;
    case DialogAnswer::Kind::kNothingChosen: {
      // OK without a row: the question stands, so the dialog comes back.
      zenity_ = nullptr;
      std::string error;
      if (!openZenity(shown_, error)) {
        closeDialog();
        failed(error);
      }
      return;
    }
    case DialogAnswer::Kind::kCancelled:
      closeDialog();
      for (const auto& observer : liveObservers()) {
        observer->contentPickerDidCancel();
      }
      return;
    case DialogAnswer::Kind::kFailed:
      closeDialog();
      failed(answer.displayUnusable ? std::string(linux_words::kDisplayUnusable) : answer.reason);
      return;
  }
}

void PulseContentPicker::choose(const std::string& id) {
  // Copied because closeDialog() clears shown_, and the answered row is looked up afterwards.
  const std::vector<SourceChoice> shown = shown_;
  // Closed before anything else: no listing under way can open a dialog after the answer.
  closeDialog();
  const auto chosen =
      std::find_if(shown.begin(), shown.end(), [&](const SourceChoice& c) { return c.id == id; });
  if (chosen == shown.end()) {
    failed("the audio source picker answered a row it was not shown");
    return;
  }
  // Remembered so that a later dialog in the same capture preselects this row.
  chosen_ = chosen->id;
  std::shared_ptr<PulseContentFilter> filter;
  switch (chosen->kind) {
    case SourceChoice::Kind::kAllOutputs:
      filter = PulseContentFilter::forAllOutputs();
      break;
    case SourceChoice::Kind::kOutput:
      filter = PulseContentFilter::forOutput(chosen->monitorSource);
      break;
    case SourceChoice::Kind::kApplication:
      filter = PulseContentFilter::forApplication(chosen->application);
      break;
  }
  for (const auto& observer : liveObservers()) {
    observer->contentPickerDidSelect(filter);
  }
}

void PulseContentPicker::playbackChanged() {
  if (!open_) {
    return;
  }
  // Waits for the burst to settle, then lists again; the dialog changes only when what it shows
  // has changed.
  const std::uint64_t refresh = ++refreshNumber_;
  mainQueue_.postAfter(kRefreshDelay, [this, refresh] {
    if (refresh != refreshNumber_ || !open_ || !isActive()) {
      return;
    }
    // Calling list() now would supersede the listing under way, and frequent changes could then
    // keep any answer from being shown. Waiting another delay lets it finish first.
    if (listing_) {
      playbackChanged();  // asked again once the listing under way has answered
      return;
    }
    list();
  });
}

// Also called with nothing open, where it just resets state and raises the counters. They are
// raised before the processes are closed, so the ends that follow are ignored. A pending refresh
// is not cancelled; it finds open_ false, or lists once more if a dialog has been opened again by
// then.
void PulseContentPicker::closeDialog() {
  watching_ = false;
  open_ = false;
  ++listingNumber_;  // a listing under way opens nothing
  listing_ = false;
  ++dialogNumber_;  // nothing a closed dialog says is heard
  if (window_) {
    window_->close();
    window_ = nullptr;
  }
  if (zenity_) {
    zenity_->close();
    zenity_ = nullptr;
  }
  levels_ = nullptr;
  shown_.clear();
}

// Leaves the dialog state alone: each caller runs closeDialog() first, so an observer can call
// present() again from here.
void PulseContentPicker::failed(const std::string& reason) {
  for (const auto& observer : liveObservers()) {
    observer->contentPickerStartDidFail(reason);
  }
}

}  // namespace nimbel::pulse
