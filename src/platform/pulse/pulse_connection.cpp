#include "platform/pulse/pulse_connection.h"

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace nimbel::pulse {
namespace {

// A waiter's deadline on the loop: wakes the waiter when it passes.
struct Deadline {
  explicit Deadline(PulseConnection* owner) : connection(owner) {}
  PulseConnection* connection;
  bool expired = false;
};

void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* deadline = static_cast<Deadline*>(userdata);
  deadline->expired = true;
  deadline->connection->signal();
}

// One pending introspection query and its answer.
struct DeviceQuery {
  explicit DeviceQuery(PulseConnection* owner) : connection(owner) {}
  PulseConnection* connection;
  bool done = false;
  bool found = false;
  PulseConnection::DeviceInfo info;
};

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* query = static_cast<DeviceQuery*>(userdata);
  if (info != nullptr) {
    query->found = true;
    query->info.sampleSpec = info->sample_spec;
  }
  if (eol != 0) {
    query->done = true;
    query->connection->signal();
  }
}

void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* query = static_cast<DeviceQuery*>(userdata);
  if (info != nullptr) {
    query->found = true;
    query->info.sampleSpec = info->sample_spec;
    query->info.monitorSource = info->monitor_source_name ? info->monitor_source_name : "";
  }
  if (eol != 0) {
    query->done = true;
    query->connection->signal();
  }
}

struct DefaultsQuery {
  explicit DefaultsQuery(PulseConnection* owner) : connection(owner) {}
  PulseConnection* connection;
  bool done = false;
  PulseConnection::Defaults defaults;
};

void onDefaults(pa_context*, const pa_server_info* info, void* userdata) {
  auto* query = static_cast<DefaultsQuery*>(userdata);
  if (info != nullptr) {
    query->defaults.source = info->default_source_name ? info->default_source_name : "";
    query->defaults.sink = info->default_sink_name ? info->default_sink_name : "";
  }
  query->done = true;
  query->connection->signal();
}

// Waits for `operation` to finish, cancelling it at the deadline so that its callback can no
// longer reach the caller's stack.
bool finish(PulseConnection& connection, pa_operation* operation, const bool& done) {
  if (operation == nullptr) {
    return false;
  }
  const bool finished = connection.waitUntil([&] { return done; });
  if (!finished) {
    pa_operation_cancel(operation);
  }
  pa_operation_unref(operation);
  return finished;
}

}  // namespace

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
    dropContext();
  }
  pa_threaded_mainloop_stop(mainloop_);
  pa_threaded_mainloop_free(mainloop_);
}

void PulseConnection::dropContext() {
  if (context_ == nullptr) {
    return;
  }
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

pa_context* PulseConnection::readyContext() const {
  if (context_ == nullptr || pa_context_get_state(context_) != PA_CONTEXT_READY) {
    return nullptr;
  }
  return context_;
}

std::string PulseConnection::lastError() const {
  if (context_ == nullptr) {
    return pa_strerror(PA_ERR_CONNECTIONREFUSED);
  }
  return pa_strerror(pa_context_errno(context_));
}

pa_context* PulseConnection::connect(std::string& error) {
  if (pa_context* ready = readyContext()) {
    return ready;
  }
  dropContext();  // failed or terminated: a lost server is reached again with a new context
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "NimbelCapture");
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "nimbel.capture");
  context_ = pa_context_new_with_proplist(api(), "NimbelCapture", properties);
  pa_proplist_free(properties);
  if (context_ == nullptr) {
    error = pa_strerror(PA_ERR_INTERNAL);
    return nullptr;
  }
  wasReady_ = false;
  lostReported_ = false;
  pa_context_set_state_callback(context_, &PulseConnection::onContextState, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    error = lastError();
    dropContext();
    return nullptr;
  }
  const auto settled = [this] {
    const pa_context_state_t state = pa_context_get_state(context_);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  };
  if (!waitUntil(settled)) {
    error = pa_strerror(PA_ERR_TIMEOUT);
    dropContext();
    return nullptr;
  }
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
    error = lastError();
    dropContext();
    return nullptr;
  }
  knownDefaults_.reset();
  pa_context_set_subscribe_callback(context_, &PulseConnection::onSubscription, this);
  if (pa_operation* subscribed =
          pa_context_subscribe(context_,
                               static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                                   PA_SUBSCRIPTION_MASK_SOURCE |
                                                                   PA_SUBSCRIPTION_MASK_SINK),
                               nullptr, nullptr)) {
    pa_operation_unref(subscribed);
  }
  return context_;
}

void PulseConnection::onContextState(pa_context* context, void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  self->signal();
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) {
    self->wasReady_ = true;
  }
  if (PA_CONTEXT_IS_GOOD(state) || !self->wasReady_ || self->lostReported_) {
    return;  // a failed connection attempt is its caller's error, not a lost server
  }
  // A context that was ready and is now gone: the server died or dropped us.
  self->lostReported_ = true;
  Event event{Event::Kind::kConnectionLost, {}, {}, pa_strerror(pa_context_errno(context))};
  self->notify(event);
}

void PulseConnection::onSubscription(pa_context* context, pa_subscription_event_type_t type,
                                     std::uint32_t, void* userdata) {
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility != PA_SUBSCRIPTION_EVENT_SERVER) {
    return;  // device removal reaches its streams directly: they are made unmovable
  }
  if (pa_operation* query =
          pa_context_get_server_info(context, &PulseConnection::onServerInfo, userdata)) {
    pa_operation_unref(query);
  }
}

void PulseConnection::onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  if (info == nullptr) {
    return;
  }
  Defaults now{info->default_source_name ? info->default_source_name : "",
               info->default_sink_name ? info->default_sink_name : ""};
  if (self->knownDefaults_ && self->knownDefaults_->source == now.source &&
      self->knownDefaults_->sink == now.sink) {
    return;
  }
  self->knownDefaults_ = now;
  self->notify(Event{Event::Kind::kDefaultsChanged, now.source, now.sink, {}});
}

void PulseConnection::notify(const Event& event) {
  // A copy: a listener may add or remove listeners while it runs.
  std::vector<Listener> listeners;
  for (const auto& [id, listener] : listeners_) {
    listeners.push_back(listener);
  }
  for (const auto& listener : listeners) {
    listener(event);
  }
}

std::optional<PulseConnection::Defaults> PulseConnection::defaults(std::string& error) {
  pa_context* context = readyContext();
  if (context == nullptr) {
    error = lastError();
    return std::nullopt;
  }
  DefaultsQuery query{this};
  if (!finish(*this, pa_context_get_server_info(context, &onDefaults, &query), query.done)) {
    error = lastError();
    return std::nullopt;
  }
  knownDefaults_ = query.defaults;
  return query.defaults;
}

std::optional<PulseConnection::DeviceInfo> PulseConnection::source(const std::string& name,
                                                                   std::string& error) {
  return queryDevice(
      [&name](pa_context* context, void* query) {
        return pa_context_get_source_info_by_name(context, name.c_str(), &onSourceInfo, query);
      },
      error);
}

std::optional<PulseConnection::DeviceInfo> PulseConnection::sink(const std::string& name,
                                                                 std::string& error) {
  return queryDevice(
      [&name](pa_context* context, void* query) {
        return pa_context_get_sink_info_by_name(context, name.c_str(), &onSinkInfo, query);
      },
      error);
}

std::optional<PulseConnection::DeviceInfo> PulseConnection::queryDevice(
    const std::function<pa_operation*(pa_context*, void*)>& start, std::string& error) {
  pa_context* context = readyContext();
  if (context == nullptr) {
    error = lastError();
    return std::nullopt;
  }
  DeviceQuery query{this};
  if (!finish(*this, start(context, &query), query.done) || !query.found) {
    error = pa_strerror(PA_ERR_NOENTITY);
    return std::nullopt;
  }
  return query.info;
}

bool PulseConnection::waitUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
  if (done()) {
    return true;
  }
  Deadline deadline{this};
  struct timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
  pa_time_event* timer = api()->time_new(api(), &when, &onDeadline, &deadline);
  while (!done() && !deadline.expired) {
    pa_threaded_mainloop_wait(mainloop_);
  }
  api()->time_free(timer);
  return done();
}

void PulseConnection::signal() {
  pa_threaded_mainloop_signal(mainloop_, 0);
}

void PulseConnection::runLater(std::function<void()> task) {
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
  const std::uint64_t id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void PulseConnection::removeListener(std::uint64_t id) {
  listeners_.erase(id);
}

pa_sample_spec floatSpec(std::uint32_t rate_hz, std::uint32_t channels) {
  pa_sample_spec sampleSpec;
  sampleSpec.format = PA_SAMPLE_FLOAT32LE;
  sampleSpec.rate = rate_hz;
  sampleSpec.channels = static_cast<std::uint8_t>(channels);
  return sampleSpec;
}

}  // namespace nimbel::pulse
