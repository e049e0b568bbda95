#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform_failure.h"

namespace nimbel::pulse {

class PulseConnection;

// One question put to the sound server, owned by the connection from ask() until it is
// answered. Everything here runs on the loop thread with the lock held. A subclass starts one
// operation in begin() and collects its answer from the operation's callbacks, calling
// finished() once the answer is complete; answer() then hands it on (typically by posting to
// the main queue, never by waiting).
class PulseQuestion {
 public:
  virtual ~PulseQuestion() = default;

 protected:
  // Starts the operation on the ready context, with `this` as its userdata; nullptr when it
  // cannot start (the context's error is the answer). A question that needs no operation may
  // call finished() here and return nullptr.
  virtual pa_operation* begin(pa_context* context) = 0;
  // Called exactly once. `error` is empty when the operation answered, else the server's words,
  // the words for a lost connection, or the timeout text.
  virtual void answer(const std::string& error) = 0;
  // For the operation's callbacks: the answer is complete (`ok`), or the server refused the
  // question (the context's error is the answer).
  void finished(bool ok = true);

 private:
  friend class PulseConnection;
  PulseConnection* connection_ = nullptr;
  pa_operation* operation_ = nullptr;
  pa_time_event* deadline_ = nullptr;
  bool started_ = false;
};

// The process's one connection to the sound server, on a libpulse threaded main loop. Every
// pulse object of this platform lives on that loop and is guarded by its lock: main-thread code
// holds a Lock around each use, and every callback runs on the loop's thread with the lock
// already held.
//
// Nothing here waits for the server. Questions are asked with ask() and answered on the loop
// thread, connecting first when needed; a question with no answer after kQueryTimeout fails
// with kTimeoutText. A server that leaves a question on a ready connection unanswered that long
// (it froze) is treated as lost, as is one that closes the connection. While connected, the
// connection asks the server something every kPingInterval so that a frozen server is noticed
// even when nothing else asks.
class PulseConnection {
 public:
  // What changed on the server; delivered to listeners on the loop thread, lock held.
  struct Event {
    enum class Kind { kDefaultsChanged, kConnectionLost };
    Kind kind;
    std::string defaultSource;  // kDefaultsChanged
    std::string defaultSink;    // kDefaultsChanged
    std::string error;          // kConnectionLost: the library's words, or kTimeoutText
  };
  using Listener = std::function<void(const Event&)>;

  struct Defaults {
    std::string source;
    std::string sink;
  };
  struct DeviceInfo {
    std::string name;
    pa_sample_spec sampleSpec{};
    std::string monitorSource;  // sinks only
  };
  // What the server last said about its default devices, kept by refreshDevices().
  struct Devices {
    std::string error;  // why the server could not say; empty when it answered
    Defaults defaults;
    std::optional<DeviceInfo> source;  // absent when the server has no default source
    std::optional<DeviceInfo> sink;    // absent when the server has no default sink
  };

  // Holds the loop's lock on a thread other than the loop's own; on the loop thread (inside a
  // callback) it is already held and this does nothing. The lock is taken for short field
  // updates and non-blocking library calls only, never across a wait for the server.
  class Lock {
   public:
    explicit Lock(PulseConnection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* mainloop_;
    bool locked_;
  };

  PulseConnection();  // starts the loop thread; does not connect yet
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Any thread. Asks `question` on the loop thread, later, never inside this call: as soon as
  // the connection is ready (connecting first if needed). Its answer comes within kQueryTimeout.
  void ask(std::unique_ptr<PulseQuestion> question);
  // Any thread. Runs `run` once on the loop thread, lock held, with the ready context (and an
  // empty error), or with nullptr and the reason there is none, within kQueryTimeout.
  void whenReady(std::function<void(pa_context* context, const std::string& error)> run);

  // Any thread. Asks for the defaults and the default source and sink, keeps the answer for
  // devices() and then runs `done` on the loop thread, lock held, with it. At most two
  // questions in a row, so `done` comes within twice kQueryTimeout.
  void refreshDevices(std::function<void(const Devices&)> done);
  // Lock held. The last answer refreshDevices() kept; an error when none was asked yet.
  Devices devices() const;

  // Lock held. The ready context or nullptr; never connects.
  pa_context* readyContext() const;
  // Lock held. Words for why the last question or stream failed on this connection: the
  // context's error, the reason it was lost, or "connection refused" when there is none.
  std::string lastError() const;
  // Lock held. The same words with their kind: a server that refused access is a denial, one
  // that is gone, refused the connection or lacks the source means it is unavailable.
  PlatformFailure lastFailure() const;

  // Lock held. Runs `task` once on the loop thread, later, never inside this call.
  void runLater(std::function<void()> task);

  // Lock held. `listener` hears every event until removed.
  std::uint64_t addListener(Listener listener);
  void removeListener(std::uint64_t id);

  // A playback stream (sink input) or an output (sink) appeared, changed or went; delivered to
  // playback listeners on the loop thread, lock held.
  struct PlaybackChange {
    enum class Facility { kStream, kOutput };
    enum class Type { kNew, kChange, kRemove };
    Facility facility;
    Type type;
    std::uint32_t index;
  };
  using PlaybackListener = std::function<void(const PlaybackChange&)>;
  // Lock held. `listener` hears every playback change until removed.
  std::uint64_t addPlaybackListener(PlaybackListener listener);
  void removePlaybackListener(std::uint64_t id);

  pa_threaded_mainloop* mainloop() const { return mainloop_; }
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(mainloop_); }

  // A healthy server answers a question in milliseconds, even on a loaded machine; its streams
  // hold only tens of milliseconds of audio. Two seconds of silence means it is frozen or too
  // swamped to record, and is as long as a user should wait to hear that.
  static constexpr std::chrono::milliseconds kQueryTimeout{2000};
  static constexpr std::chrono::milliseconds kPingInterval{1000};
  static constexpr const char* kTimeoutText = "The sound server did not answer within 2 seconds.";

 private:
  friend class PulseQuestion;

  // Loop thread, lock held.
  void pump();
  void startQuestion(PulseQuestion* question);
  void finishQuestion(PulseQuestion* question, const std::string& error);
  void failQuestions(const std::string& error);
  std::vector<PulseQuestion*> openQuestions() const;
  void questionTimedOut(PulseQuestion* question);
  // The server closed the connection or stopped answering: listeners hear it once, the context
  // goes, and every open question fails with `reason`.
  void lose(const std::string& reason);
  void ping();
  static void onContextState(pa_context* context, void* self);
  static void onSubscription(pa_context* context, pa_subscription_event_type_t type,
                             std::uint32_t index, void* self);
  static void onPingTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);
  void defaultsSeen(const Defaults& now);
  void notify(const Event& event);
  void startConnecting();
  void dropContext();

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  bool wasReady_ = false;
  bool lostReported_ = false;
  std::string lostReason_;
  std::map<PulseQuestion*, std::unique_ptr<PulseQuestion>> questions_;
  pa_time_event* pingTimer_ = nullptr;
  bool pingOutstanding_ = false;
  std::optional<Defaults> knownDefaults_;
  std::optional<Devices> devices_;
  std::map<std::uint64_t, Listener> listeners_;
  std::map<std::uint64_t, PlaybackListener> playbackListeners_;
  std::uint64_t nextListener_ = 0;
};

// A question for a list of `Info` records (one record for the by-name lookups), each copied
// into an `Item` while the library's record is valid; `reply` gets the items or the error, on
// the loop thread, lock held.
template <typename Info, typename Item>
class InfoQuestion final : public PulseQuestion {
 public:
  using Callback = void (*)(pa_context*, const Info*, int, void*);
  using Start = std::function<pa_operation*(pa_context*, Callback, void*)>;
  using Copy = std::function<Item(const Info&)>;
  using Reply = std::function<void(std::vector<Item> items, const std::string& error)>;

  InfoQuestion(Start start, Copy copy, Reply reply)
      : start_(std::move(start)), copy_(std::move(copy)), reply_(std::move(reply)) {}

 private:
  pa_operation* begin(pa_context* context) override { return start_(context, &onInfo, this); }
  void answer(const std::string& error) override { reply_(std::move(items_), error); }
  static void onInfo(pa_context*, const Info* info, int eol, void* userdata) {
    auto* self = static_cast<InfoQuestion*>(userdata);
    if (info != nullptr) {
      self->items_.push_back(self->copy_(*info));
    }
    if (eol != 0) {
      self->finished(eol > 0);  // eol < 0: the server refused (no such device, ...)
    }
  }

  Start start_;
  Copy copy_;
  Reply reply_;
  std::vector<Item> items_;
};

// Asks for the server's defaults; `reply` on the loop thread, lock held.
std::unique_ptr<PulseQuestion> serverInfoQuestion(
    std::function<void(const PulseConnection::Defaults&, const std::string& error)> reply);

// Sample format of 32-bit float interleaved audio, the only sample type this platform records
// and plays.
pa_sample_spec floatSpec(std::uint32_t rate_hz, std::uint32_t channels);

// The kind of failure a server error code (PA_ERR_...) is.
PlatformFailure::Kind failureKind(int serverError);

}  // namespace nimbel::pulse
