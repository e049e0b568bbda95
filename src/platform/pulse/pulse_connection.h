#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace nimbel::pulse {

// The process's one connection to the sound server, on a libpulse threaded main loop. Every
// pulse object of this platform lives on that loop and is guarded by its lock: main-thread
// code holds a Lock around each use, and every callback runs on the loop's thread with the lock
// already held. Connects on first use and again after the server was lost.
class PulseConnection {
 public:
  // What changed on the server; delivered to listeners on the loop thread, lock held.
  struct Event {
    enum class Kind { kDefaultsChanged, kConnectionLost };
    Kind kind;
    std::string defaultSource;  // kDefaultsChanged
    std::string defaultSink;    // kDefaultsChanged
    std::string error;          // kConnectionLost: the library's words
  };
  using Listener = std::function<void(const Event&)>;

  struct DeviceInfo {
    pa_sample_spec sampleSpec{};
    std::string monitorSource;  // sinks only
  };

  // Holds the loop's lock on a thread other than the loop's own; on the loop thread (inside a
  // callback) it is already held and this does nothing.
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

  // Lock held, not on the loop thread. The ready context, connecting first if needed (waits up
  // to kTimeout); nullptr with the library's words in `error` when the server cannot be reached.
  pa_context* connect(std::string& error);
  // Lock held. The ready context or nullptr; never connects.
  pa_context* readyContext() const;
  // Lock held. The library's words for the context's last error.
  std::string lastError() const;

  // Lock held, not on the loop thread; connect() first. Nothing on failure, with `error` set.
  struct Defaults {
    std::string source;
    std::string sink;
  };
  std::optional<Defaults> defaults(std::string& error);
  std::optional<DeviceInfo> source(const std::string& name, std::string& error);
  std::optional<DeviceInfo> sink(const std::string& name, std::string& error);

  // Lock held, not on the loop thread. Waits on the loop until `done()` is true or `timeout`
  // has passed; returns done(). Callbacks that change what `done` reads call signal().
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kTimeout);
  // Loop thread. Wakes waitUntil().
  void signal();
  // Lock held. Runs `task` once on the loop thread, later, never inside this call.
  void runLater(std::function<void()> task);

  // Lock held. `listener` hears every event until removed.
  std::uint64_t addListener(Listener listener);
  void removeListener(std::uint64_t id);

  pa_threaded_mainloop* mainloop() const { return mainloop_; }
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(mainloop_); }

  static constexpr std::chrono::milliseconds kTimeout{5000};

 private:
  // Runs one device-info query started by `start` (with the query as its userdata).
  std::optional<DeviceInfo> queryDevice(
      const std::function<pa_operation*(pa_context*, void*)>& start, std::string& error);
  static void onContextState(pa_context* context, void* self);
  static void onSubscription(pa_context* context, pa_subscription_event_type_t type,
                             std::uint32_t index, void* self);
  static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
  void notify(const Event& event);
  void dropContext();

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  bool wasReady_ = false;
  bool lostReported_ = false;
  std::optional<Defaults> knownDefaults_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t nextListener_ = 0;
};

// Sample format of 32-bit float interleaved audio, the only sample type this platform records
// and plays.
pa_sample_spec floatSpec(std::uint32_t rate_hz, std::uint32_t channels);

}  // namespace nimbel::pulse
