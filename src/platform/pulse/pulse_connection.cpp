/*
 * Keeps a libpulse context alive on a threaded main loop and puts questions to the server through
 * it. A question enters the map in ask(), is started by pump() once the context is ready, and
 * leaves through finishQuestion(), whether it was answered, refused, timed out or cut off by a
 * lost connection. The context's state callback drives this: ready pumps the waiting questions,
 * failure ends the open ones and tells the listeners. A repeating ping and the server's change
 * events feed the same question path and report new default devices. The map, the context and the
 * listener lists are shared state guarded by the loop's lock.
 */
#include "platform/pulse/pulse_connection.h"

#include <stdexcept>
#include <type_traits>
#include <utility>

namespace nimbel::pulse {
namespace {

// libpulse timers take an absolute wall-clock time, not a delay, so the delay is added to the
// current time. For kQueryTimeout, 2000 ms becomes 2,000,000 microseconds from now.
struct timeval after(std::chrono::milliseconds delay) {
  struct timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(delay.count()) * PA_USEC_PER_MSEC);
  return when;
}

// Constructing a std::string from a null pointer is undefined, and libpulse may leave a name null,
// so null becomes an empty string.
std::string text(const char* maybe) {
  return maybe != nullptr ? maybe : "";
}

class ServerInfoQuestion final : public PulseQuestion {
 public:
  using Reply = std::function<void(const PulseConnection::Defaults&, const std::string& error)>;
  explicit ServerInfoQuestion(Reply reply) : reply_(std::move(reply)) {}

 private:
  pa_operation* begin(pa_context* context) override {
    return pa_context_get_server_info(context, &onInfo, this);
  }
  void answer(const std::string& error) override { reply_(defaults_, error); }
  static void onInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<ServerInfoQuestion*>(userdata);
    if (info != nullptr) {
      // The names are copied because the library's record is valid only during this callback.
      self->defaults_ = {text(info->default_source_name), text(info->default_sink_name)};
    }
    // This destroys the question: finishQuestion() takes it out of the map, answers it and lets it
    // go. Nothing may touch `self` afterwards.
    self->finished(info != nullptr);
  }

  Reply reply_;
  PulseConnection::Defaults defaults_;
};

// Runs a task once the connection is ready; it needs no operation of its own.
class ReadyQuestion final : public PulseQuestion {
 public:
  using Run = std::function<void(pa_context*, const std::string&)>;
  // `run` is called once on either path: from begin() with the context, or from answer() when the
  // question failed before it could start.
  explicit ReadyQuestion(Run run) : run_(std::move(run)) {}

 private:
  pa_operation* begin(pa_context* context) override {
    // Set before finished() below, which calls answer() at once; without it answer() would run the
    // task a second time whenever finished() is reached.
    ran_ = true;
    run_(context, {});
    // The question is gone after this call, so only the constant return may follow.
    // startQuestion() finds it missing from the map and does not take the nullptr for a failed
    // start.
    finished();
    return nullptr;
  }
  void answer(const std::string& error) override {
    if (!ran_) {
      run_(nullptr, error);
    }
  }

  Run run_;
  bool ran_ = false;
};

template <typename Info>
PulseConnection::DeviceInfo deviceInfo(const Info& info) {
  PulseConnection::DeviceInfo device;
  device.name = text(info.name);
  device.sampleSpec = info.sample_spec;
  // Only pa_sink_info has monitor_source_name, so the branch has to be discarded at compile time
  // for the source instantiation to build.
  if constexpr (std::is_same_v<Info, pa_sink_info>) {
    device.monitorSource = text(info.monitor_source_name);
  }
  return device;
}

}  // namespace

std::unique_ptr<PulseQuestion> serverInfoQuestion(
    std::function<void(const PulseConnection::Defaults&, const std::string& error)> reply) {
  return std::make_unique<ServerInfoQuestion>(std::move(reply));
}

void PulseQuestion::finished(bool ok) {
  // An empty string means success to answer(), so a refusal is given lastError(), which falls back
  // to the words for a refused connection when the context holds no error.
  connection_->finishQuestion(this, ok ? std::string() : connection_->lastError());
}

// libpulse forbids taking this lock on the loop's own thread, where callbacks already run with it
// held. locked_ remembers the choice so that the destructor releases only what was taken here.
// mainloop_ must stay declared before locked_, whose initialiser reads it.
PulseConnection::Lock::Lock(PulseConnection& connection)
    : mainloop_(connection.mainloop_), locked_(!pa_threaded_mainloop_in_thread(mainloop_)) {
  if (locked_) {
    pa_threaded_mainloop_lock(mainloop_);
  }
}

PulseConnection::Lock::~Lock() {
  if (locked_) {
    pa_threaded_mainloop_unlock(mainloop_);
  }
}

PulseConnection::PulseConnection() : mainloop_(pa_threaded_mainloop_new()) {
  if (mainloop_ == nullptr || pa_threaded_mainloop_start(mainloop_) < 0) {
    throw std::runtime_error("The sound server client could not start.");
  }
  pa_threaded_mainloop_set_name(mainloop_, "nimbel.pulse");
}

PulseConnection::~PulseConnection() {
  {
    Lock lock(*this);
    // The process is ending: open questions go unanswered.
    for (auto& [raw, question] : questions_) {
      // Timers and operations carry the question's raw pointer as userdata, so both are released
      // before the questions are destroyed below.
      if (question->deadline_ != nullptr) {
        api()->time_free(question->deadline_);
      }
      if (question->operation_ != nullptr) {
        pa_operation_cancel(question->operation_);
        pa_operation_unref(question->operation_);
      }
    }
    questions_.clear();
    dropContext();
  }
  // The lock's scope has ended by now, and must have: stopping waits for the loop thread, which
  // needs the lock to finish.
  pa_threaded_mainloop_stop(mainloop_);
  pa_threaded_mainloop_free(mainloop_);
}

// ---- questions ----

void PulseConnection::ask(std::unique_ptr<PulseQuestion> question) {
  Lock lock(*this);
  PulseQuestion* raw = question.get();
  raw->connection_ = this;
  // The deadline counts from here, not from when the question is sent, so time spent connecting
  // uses up the same two seconds.
  const struct timeval when = after(kQueryTimeout);
  raw->deadline_ = api()->time_new(
      api(), &when,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* timedOut = static_cast<PulseQuestion*>(userdata);
        timedOut->connection_->questionTimedOut(timedOut);
      },
      raw);
  questions_.emplace(raw, std::move(question));
  // Deferring the pump puts begin() on the loop thread and keeps any answer from arriving inside
  // ask(). Two calls in quick succession queue two pumps; on a ready connection the first starts
  // both questions and the second finds nothing waiting.
  runLater([this] { pump(); });
}

void PulseConnection::whenReady(
    std::function<void(pa_context* context, const std::string& error)> run) {
  ask(std::make_unique<ReadyQuestion>(std::move(run)));
}

void PulseConnection::pump() {
  // Collected first because starting a question can erase it from the map, which would upset a
  // loop over the map itself.
  std::vector<PulseQuestion*> waiting;
  for (const auto& [raw, question] : questions_) {
    if (!question->started_) {
      waiting.push_back(raw);
    }
  }
  if (waiting.empty()) {
    return;
  }
  if (readyContext() == nullptr) {
    // A context still on its way to ready counts as good, so a pump during connecting leaves it
    // alone instead of starting over.
    if (context_ == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      startConnecting();  // its state callback pumps again
    }
    return;
  }
  for (PulseQuestion* question : waiting) {
    if (questions_.contains(question)) {  // an earlier one may have failed them all
      startQuestion(question);
    }
  }
}

void PulseConnection::startQuestion(PulseQuestion* question) {
  // questionTimedOut() reads this flag to tell a silent server from a connection that never became
  // ready.
  question->started_ = true;
  pa_operation* operation = question->begin(context_);
  // begin() may have finished and destroyed the question, so the pointer serves only as a map key
  // until this check has passed.
  if (!questions_.contains(question)) {
    return;  // answered inside begin()
  }
  if (operation == nullptr) {
    finishQuestion(question, lastError());
    return;
  }
  question->operation_ = operation;
}

// Every way for a question to end with an answer comes through here. The first caller wins; a
// later one finds no entry and returns, which is what makes the answer come once.
void PulseConnection::finishQuestion(PulseQuestion* raw, const std::string& error) {
  const auto found = questions_.find(raw);
  if (found == questions_.end()) {
    return;
  }
  // Taken out of the map before answer() runs, so the answer may ask new questions or end others
  // without meeting this one again. The local owner destroys it on return.
  std::unique_ptr<PulseQuestion> question = std::move(found->second);
  questions_.erase(found);
  // Freed so that the timeout cannot fire with a pointer to a destroyed question.
  if (question->deadline_ != nullptr) {
    api()->time_free(question->deadline_);
    question->deadline_ = nullptr;
  }
  if (question->operation_ != nullptr) {
    // Cancelled so that no late callback reaches the question once it is gone.
    if (pa_operation_get_state(question->operation_) == PA_OPERATION_RUNNING) {
      pa_operation_cancel(question->operation_);
    }
    pa_operation_unref(question->operation_);
    question->operation_ = nullptr;
  }
  question->answer(error);
}

void PulseConnection::failQuestions(const std::string& error) {
  // Works on a snapshot, since each finish erases an entry. Questions asked by the answers are not
  // in it and stay open.
  for (PulseQuestion* question : openQuestions()) {
    finishQuestion(question, error);
  }
}

void PulseConnection::questionTimedOut(PulseQuestion* question) {
  if (question->started_) {
    // A ready connection left the question unanswered: the server froze.
    lose(kTimeoutText);
    return;
  }
  // The server never finished accepting the connection: every question waiting for it fails,
  // and the next one tries afresh.
  lostReason_ = kTimeoutText;
  // Dropped before the questions fail, so their answers see no ready context and a question they
  // ask leads to a new connection.
  dropContext();
  failQuestions(kTimeoutText);
}

void PulseConnection::lose(const std::string& reason) {
  // Questions that listeners ask on hearing of the loss try a new connection; the open ones
  // fail with the reason.
  const std::vector<PulseQuestion*> open = openQuestions();
  lostReason_ = reason;
  // Reported at most once for each context, and only if it had been ready; startConnecting()
  // resets both flags. A connection that never came up is heard of through its failed questions
  // alone.
  if (wasReady_ && !lostReported_) {
    lostReported_ = true;
    notify(Event{Event::Kind::kConnectionLost, {}, {}, reason});
  }
  // Must precede the answers below: refreshDevices() takes a failed lookup on a ready context for
  // a missing device, not for a lost server.
  dropContext();
  for (PulseQuestion* question : open) {
    // A listener may already have caused some of these to end; finishQuestion() looks the pointer
    // up first and ignores those.
    finishQuestion(question, reason);
  }
}

std::vector<PulseQuestion*> PulseConnection::openQuestions() const {
  std::vector<PulseQuestion*> open;
  for (const auto& [raw, question] : questions_) {
    open.push_back(raw);
  }
  return open;
}

// ---- devices ----

void PulseConnection::refreshDevices(std::function<void(const Devices&)> done) {
  // Works in two rounds: the defaults first, because their names are needed for the lookups, then
  // the source and sink side by side. That bounds the wait to two timeouts.
  ask(serverInfoQuestion(
      [this, done = std::move(done)](const Defaults& defaults, const std::string& error) {
        if (!error.empty()) {
          // The failure replaces the last kept answer, so devices() does not go on offering
          // devices from before it.
          devices_ = Devices{error, {}, {}, {}};
          done(*devices_);
          return;
        }
        defaultsSeen(defaults);
        // Shared by both lookup replies, which may come in either order; it lives until the last
        // of them lets go.
        struct Gathering {
          Devices devices;
          int left = 2;
          std::function<void(const Devices&)> done;
        };
        auto gathering = std::make_shared<Gathering>();
        gathering->devices.defaults = defaults;
        gathering->done = done;
        const auto arrived = [this, gathering](std::optional<DeviceInfo>& into,
                                               std::vector<DeviceInfo> found,
                                               const std::string& failure) {
          if (!found.empty()) {
            into = std::move(found.front());
          } else if (!failure.empty() && readyContext() == nullptr &&
                     gathering->devices.error.empty()) {
            // On a live connection a failed lookup means the device is not there; otherwise the
            // connection's failure is the answer.
            gathering->devices.error = failure;
          }
          // Counts failures as well as finds. If the source lookup fails on a live connection and
          // the sink is found, `left` goes 2, 1, 0 and `done` gets an absent source, the sink and
          // an empty error.
          if (--gathering->left == 0) {
            devices_ = gathering->devices;
            gathering->done(*devices_);
          }
        };
        using SourceQuestion = InfoQuestion<pa_source_info, DeviceInfo>;
        using SinkQuestion = InfoQuestion<pa_sink_info, DeviceInfo>;
        // The name is copied into the lambda because `defaults` belongs to the question being
        // answered now, which is destroyed before this one starts.
        ask(std::make_unique<SourceQuestion>(
            [name = defaults.source](pa_context* context, SourceQuestion::Callback callback,
                                     void* userdata) {
              return pa_context_get_source_info_by_name(context, name.c_str(), callback, userdata);
            },
            &deviceInfo<pa_source_info>,
            [gathering, arrived](std::vector<DeviceInfo> found, const std::string& failure) {
              arrived(gathering->devices.source, std::move(found), failure);
            }));
        ask(std::make_unique<SinkQuestion>(
            [name = defaults.sink](pa_context* context, SinkQuestion::Callback callback,
                                   void* userdata) {
              return pa_context_get_sink_info_by_name(context, name.c_str(), callback, userdata);
            },
            &deviceInfo<pa_sink_info>,
            [gathering, arrived](std::vector<DeviceInfo> found, const std::string& failure) {
              arrived(gathering->devices.sink, std::move(found), failure);
            }));
      }));
}

PulseConnection::Devices PulseConnection::devices() const {
  if (!devices_) {
    return Devices{pa_strerror(PA_ERR_NODATA), {}, {}, {}};
  }
  return *devices_;
}

// ---- context ----

pa_context* PulseConnection::readyContext() const {
  if (context_ == nullptr || pa_context_get_state(context_) != PA_CONTEXT_READY) {
    return nullptr;
  }
  return context_;
}

std::string PulseConnection::lastError() const {
  // A live context's own error comes first. Once the context has failed, the recorded reason
  // outranks its error code, and it keeps being reported during a reconnect until the new context
  // is ready and clears it.
  const bool live = context_ != nullptr && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
  if ((live || lostReason_.empty()) && context_ != nullptr && pa_context_errno(context_) != PA_OK) {
    return pa_strerror(pa_context_errno(context_));
  }
  if (!lostReason_.empty()) {
    return lostReason_;
  }
  return pa_strerror(PA_ERR_CONNECTIONREFUSED);
}

PlatformFailure PulseConnection::lastFailure() const {
  const bool live = context_ != nullptr && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
  // A recorded loss has words but no code, so this default stands in for it. After a timeout the
  // context is gone, and the result is kUnavailable with the timeout text.
  int code = PA_ERR_CONNECTIONREFUSED;
  if ((live || lostReason_.empty()) && context_ != nullptr && pa_context_errno(context_) != PA_OK) {
    code = pa_context_errno(context_);
  }
  return {failureKind(code), lastError()};
}

PlatformFailure::Kind failureKind(int serverError) {
  switch (serverError) {
    case PA_ERR_ACCESS:
      return PlatformFailure::Kind::kDenied;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_NOENTITY:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_KILLED:
    case PA_ERR_NODATA:
      return PlatformFailure::Kind::kUnavailable;
    // Any code outside the two groups, such as PA_ERR_INTERNAL, lands here.
    default:
      return PlatformFailure::Kind::kOther;
  }
}

void PulseConnection::startConnecting() {
  dropContext();  // failed or terminated: a lost server is reached again with a new context
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "NimbelCapture");
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "nimbel.capture");
  context_ = pa_context_new_with_proplist(api(), "NimbelCapture", properties);
  // The context keeps its own copy of the properties, so this one is freed whether or not the
  // context was created.
  pa_proplist_free(properties);
  if (context_ == nullptr) {
    lostReason_ = pa_strerror(PA_ERR_INTERNAL);
    failQuestions(lostReason_);
    return;
  }
  // Both flags describe one context, so a new one starts with neither readiness nor a reported
  // loss.
  wasReady_ = false;
  lostReported_ = false;
  pa_context_set_state_callback(context_, &PulseConnection::onContextState, this);
  // The null server name leaves the choice to libpulse's defaults, and the flag keeps the library
  // from launching a server when none is running.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    // Read before dropContext() releases the context, whose error code may be the only source of
    // the reason.
    const std::string reason = lastError();
    dropContext();
    lostReason_ = reason;
    failQuestions(reason);
  }
}

void PulseConnection::dropContext() {
  if (pingTimer_ != nullptr) {
    api()->time_free(pingTimer_);
    pingTimer_ = nullptr;
  }
  if (context_ == nullptr) {
    return;
  }
  // The callbacks go before the disconnect, which itself changes the state to terminated;
  // otherwise onContextState() would treat a deliberate drop as a loss.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

void PulseConnection::onContextState(pa_context* context, void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) {
    self->wasReady_ = true;
    self->lostReason_.clear();
    // Forgotten so that the first answer on a new connection is announced as a change even if the
    // names are the same as before.
    self->knownDefaults_.reset();
    pa_context_set_subscribe_callback(context, &PulseConnection::onSubscription, self);
    if (pa_operation* subscribed =
            pa_context_subscribe(context,
                                 static_cast<pa_subscription_mask_t>(
                                     PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE |
                                     PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT),
                                 nullptr, nullptr)) {
      // Only our reference is released; the subscription request carries on, and its outcome is
      // not waited for.
      pa_operation_unref(subscribed);
    }
    if (self->pingTimer_ == nullptr) {
      const struct timeval when = after(kPingInterval);
      self->pingTimer_ = self->api()->time_new(self->api(), &when, &onPingTimer, self);
    }
    // Starts the questions that were asked while there was no ready connection.
    self->pump();
    return;
  }
  if (PA_CONTEXT_IS_GOOD(state)) {
    return;
  }
  // Failed to connect, or the server died or dropped us. The context itself is let go by the
  // next connection attempt, not inside its own callback.
  const std::string reason = pa_strerror(pa_context_errno(context));
  // Taken before the listeners hear of the loss, so that questions they ask in response are not
  // failed along with the old ones.
  const std::vector<PulseQuestion*> open = self->openQuestions();
  self->lostReason_ = reason;
  if (self->pingTimer_ != nullptr) {
    self->api()->time_free(self->pingTimer_);
    self->pingTimer_ = nullptr;
  }
  if (self->wasReady_ && !self->lostReported_) {
    self->lostReported_ = true;
    self->notify(Event{Event::Kind::kConnectionLost, {}, {}, reason});
  }
  for (PulseQuestion* question : open) {
    self->finishQuestion(question, reason);
  }
}

void PulseConnection::onPingTimer(pa_mainloop_api* api, pa_time_event* timer, const struct timeval*,
                                  void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  const struct timeval when = after(kPingInterval);
  // A libpulse timer fires once, so it is set again on each tick to make the ping periodic.
  api->time_restart(timer, &when);
  self->ping();
}

void PulseConnection::ping() {
  // One ping at a time: the timeout spans two intervals, so ticks during an unanswered ping are
  // skipped. If the server freezes right after an answer, the next ping goes out within about 1 s
  // and times out 2 s later, so the loss shows after about 3 s.
  if (pingOutstanding_ || readyContext() == nullptr) {
    return;
  }
  pingOutstanding_ = true;
  ask(serverInfoQuestion([this](const Defaults& defaults, const std::string& error) {
    // Cleared on failure too, or pinging would never resume on the next connection.
    pingOutstanding_ = false;
    if (error.empty()) {
      defaultsSeen(defaults);
    }
  }));
}

void PulseConnection::onSubscription(pa_context*, pa_subscription_event_type_t type,
                                     std::uint32_t index, void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  // The event type packs what kind of object it concerns and what happened to it into one value;
  // the two masks separate them.
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT || facility == PA_SUBSCRIPTION_EVENT_SINK) {
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    const PlaybackChange change{
        facility == PA_SUBSCRIPTION_EVENT_SINK ? PlaybackChange::Facility::kOutput
                                               : PlaybackChange::Facility::kStream,
        kind == PA_SUBSCRIPTION_EVENT_NEW      ? PlaybackChange::Type::kNew
        : kind == PA_SUBSCRIPTION_EVENT_REMOVE ? PlaybackChange::Type::kRemove
                                               : PlaybackChange::Type::kChange,
        index};
    // A copy: a listener may add or remove listeners while it runs.
    std::vector<PlaybackListener> listeners;
    for (const auto& [id, listener] : self->playbackListeners_) {
      listeners.push_back(listener);
    }
    for (const auto& listener : listeners) {
      listener(change);
    }
    return;
  }
  if (facility != PA_SUBSCRIPTION_EVENT_SERVER) {
    return;  // device removal reaches its streams directly: they are made unmovable
  }
  // The event says only that something about the server changed, so the default names have to be
  // asked for.
  self->ask(serverInfoQuestion([self](const Defaults& defaults, const std::string& error) {
    if (error.empty()) {
      self->defaultsSeen(defaults);
    }
  }));
}

void PulseConnection::defaultsSeen(const Defaults& now) {
  // Pings, server events and refreshDevices() all report here, so one switch of the default sink
  // may be seen several times; only the first sighting is announced.
  if (knownDefaults_ && knownDefaults_->source == now.source && knownDefaults_->sink == now.sink) {
    return;
  }
  knownDefaults_ = now;
  notify(Event{Event::Kind::kDefaultsChanged, now.source, now.sink, {}});
}

void PulseConnection::notify(const Event& event) {
  // A copy: a listener may add or remove listeners while it runs.
  std::vector<Listener> listeners;
  for (const auto& [id, listener] : listeners_) {
    listeners.push_back(listener);
  }
  // A listener added during this round is not in the copy and hears only later events.
  for (const auto& listener : listeners) {
    listener(event);
  }
}

void PulseConnection::runLater(std::function<void()> task) {
  // The C callback can carry just one pointer, so the task moves to the heap and the callback
  // takes ownership, freeing it after the run.
  auto* owned = new std::function<void()>(std::move(task));
  pa_mainloop_api_once(
      api(),
      [](pa_mainloop_api*, void* userdata) {
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(userdata));
        (*run)();
      },
      owned);
}

std::uint64_t PulseConnection::addListener(Listener listener) {
  // Both kinds of listener draw ids from the same counter, so an id is never shared between the
  // two maps, and passing it to the other kind's remove function removes nothing.
  const std::uint64_t id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void PulseConnection::removeListener(std::uint64_t id) {
  listeners_.erase(id);
}

std::uint64_t PulseConnection::addPlaybackListener(PlaybackListener listener) {
  const std::uint64_t id = nextListener_++;
  playbackListeners_.emplace(id, std::move(listener));
  return id;
}

void PulseConnection::removePlaybackListener(std::uint64_t id) {
  playbackListeners_.erase(id);
}

pa_sample_spec floatSpec(std::uint32_t rate_hz, std::uint32_t channels) {
  pa_sample_spec sampleSpec;
  sampleSpec.format = PA_SAMPLE_FLOAT32LE;
  sampleSpec.rate = rate_hz;
  // The field is eight bits wide, so a larger count would wrap, 257 becoming 1; callers must stay
  // within libpulse's channel limit.
  sampleSpec.channels = static_cast<std::uint8_t>(channels);
  return sampleSpec;
}

}  // namespace nimbel::pulse
