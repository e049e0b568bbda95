// Voice processing on a private sound server, side by side with PulseAudio's own echo canceller,
// and end-to-end latency beside parec. Prints key=value lines for scripts/bench.
//
//   echo_bench echo RUNS [CASE...]   each canceller (or only the cases named: ours.direct,
//                                    ours.loopback, module_webrtc.loopback,
//                                    module_speex.loopback) RUNS times: this process on the
//                                    direct echo path (the microphone hears the default sink)
//                                    and on a loopback path, module-echo-cancel (webrtc,
//                                    speex) on the same loopback path
//   echo_bench latency SECONDS   clicks into the microphone, timed to the line that carries
//                                them, for mic-only, voice-duplex and parec
//
// A run plays the far speech alone (ERLE from one second into it; the start-up leak: every
// 100 ms window from its first packet against the raw echo), then again with the near speaker
// starting half a second in (double talk: the near speech's share of the output), then the near
// speech alone (its correlation). Near speech is a LibriVox utterance of pocketsphinx-testdata
// (one per run, in turn) at the far speech's level (0 dB speech-to-echo). This process runs
// with "bargeIn": true: barge-in lines during the far speech alone are false triggers, the one
// in double talk is timed from the near speech's onset in the raw microphone. With
// NIMBEL_ECHO_RECORDINGS set to a folder, each run's three stretches of the output (and of the
// raw microphone, as case raw_mic) are written there as 16 kHz s16le files
// (CASE/runN-far.raw, -talk.raw, -alone.raw) for scripts/bench-recogniser score. The raw microphone
// is recorded by parec beside the canceller, so the echo is located on the far-end-only stretch and
// measured on the same path. module-echo-cancel deadlocks the server when its microphone is derived
// from the sink it plays to, so the loopback path carries the speakers' monitor into the microphone
// feed through module-loopback without rate adjustment (adjust_time=0).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/base64.h"
#include "sound_server.h"
#include "speech.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing::BackgroundCommand;
using testing::ChildProcess;
using testing::PrivateSoundServer;

constexpr double kRate_hz = 16000.0;

// 16 kHz mono samples of one stream with the time each piece arrived.
struct Stream {
  std::vector<double> samples;
  std::vector<std::pair<Clock::time_point, std::size_t>> arrivals;  // (when, samples so far)

  void add(const std::uint8_t* bytes, std::size_t size) {
    for (std::size_t i = 0; i + 1 < size; i += 2) {
      samples.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)) / 32768.0);
    }
    arrivals.emplace_back(Clock::now(), samples.size());
  }
  // The sample heard at `when`: pieces are taken to end at their arrival.
  std::size_t sampleAt(Clock::time_point when) const {
    for (const auto& [arrived, end] : arrivals) {
      if (arrived >= when) {
        const auto back = std::chrono::duration<double>(arrived - when).count() * kRate_hz;
        return end > back ? end - static_cast<std::size_t>(back) : 0;
      }
    }
    return samples.size();
  }
  Clock::time_point timeOf(std::size_t sample) const {
    for (const auto& [arrived, end] : arrivals) {
      if (end > sample) {
        return arrived - std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>((end - sample) / kRate_hz));
      }
    }
    return Clock::now();
  }
  bool flowing() const { return samples.size() >= 3200; }
};

// User plus system CPU time of a process, in clock ticks (0 when it is gone).
long cpuTicksOf(pid_t pid) {
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) {
    return 0;
  }
  char content[1024] = {};
  const std::size_t got = std::fread(content, 1, sizeof content - 1, stat);
  std::fclose(stat);
  const char* after = std::strrchr(content, ')');
  long utime = 0, stime = 0;
  if (got > 0 && after != nullptr) {
    // Fields 14 and 15 (utime, stime), counting from the state after the command name.
    std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime);
  }
  return utime + stime;
}

// parec reading a source as 16 kHz mono s16le, in 20 ms fragments.
class RawCapture {
 public:
  RawCapture(const PrivateSoundServer& server, const std::string& source) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      ::putenv(const_cast<char*>(server.environment().c_str()));
      ::execlp("parec", "parec", "-d", source.c_str(), "--raw", "--rate=16000", "--channels=1",
               "--format=s16le", "--latency-msec=20", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~RawCapture() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(fd_);
  }
  pid_t pid() const { return pid_; }
  void pump() {
    std::uint8_t buffer[8192];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer + odd_, sizeof buffer - odd_);
      if (got <= 0) {
        return;
      }
      const std::size_t total = odd_ + static_cast<std::size_t>(got);
      stream.add(buffer, total - total % 2);
      odd_ = total % 2;
      if (odd_ != 0) {
        buffer[0] = buffer[total - 1];
      }
    }
  }
  Stream stream;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::size_t odd_ = 0;
};

// nimbel-capture in one mode: its "microphone" frames as a stream.
class Capture {
 public:
  Capture(const PrivateSoundServer& server, const std::string& mode)
      : child_(NIMBEL_CAPTURE_PATH, {server.environment()}) {
    json start{{"type", "start"}, {"consentConfirmed", true}, {"mode", mode}};
    if (mode == "voice-duplex") {
      start["bargeIn"] = true;
    }
    child_.write(start.dump() + "\n");
  }
  void pump() {
    while (auto line = child_.readLine(2ms)) {
      const json message = json::parse(*line, nullptr, false);
      if (message.is_object() && message.value("state", "") == "barge-in") {
        bargeIns.push_back(Clock::now());
      }
      if (message.is_object() && message.value("type", "") == "audio_frame") {
        const auto bytes = decodeBase64Strict(message["data"].get<std::string>());
        if (bytes) {
          stream.add(bytes->data(), bytes->size());
        }
      }
    }
  }
  void write(const std::string& line) { child_.write(line); }
  // Arrival times of "barge-in" lines.
  std::vector<Clock::time_point> bargeIns;
  long cpuTicks() const { return child_.cpuTicks(); }
  Stream stream;

 private:
  ChildProcess child_;
};

// Sends 24 kHz speech as 40 ms "voice-play" packets, paced a little ahead of playing.
class VoiceSender {
 public:
  VoiceSender(Capture& capture, const std::vector<std::uint8_t>& pcm, std::int64_t response)
      : capture_(capture), pcm_(pcm), response_(response), start_(Clock::now()) {}
  void pump() {
    const auto due = Clock::now() - start_ + 300ms;
    while (offset_ < pcm_.size() &&
           std::chrono::duration<double>(due).count() * 48000.0 >= double(offset_)) {
      const std::size_t take = std::min<std::size_t>(1920, pcm_.size() - offset_);
      ByteBuffer packet(pcm_.begin() + offset_, pcm_.begin() + offset_ + take);
      capture_.write(json{{"type", "voice-play"},
                          {"responseId", response_},
                          {"playbackId", next_++},
                          {"sampleRate", 24000},
                          {"data", encodeBase64(packet)}}
                         .dump() +
                     "\n");
      offset_ += take;
    }
  }

 private:
  Capture& capture_;
  const std::vector<std::uint8_t>& pcm_;
  std::int64_t response_;
  Clock::time_point start_;
  std::size_t offset_ = 0;
  std::int64_t next_ = 0;
};

struct Figures {
  double erle_db = NAN;
  double nearOverRest_db = NAN;
  double nearAloneCorrelation = NAN;
  double echoPathCorrelation = NAN;
  // CPU of the canceller's side (this process, or the parec reading the module's source) plus
  // the sound server, over the three stretches, in % of one core.
  double cpu_percent = NAN;
  // 100 ms windows of the far speech alone, from its first packet, that an energy detector
  // could take for speech: less than 30 dB under the raw echo and above -50 dBFS.
  int leakyWindows = 0;
  double firstHalfSecondPeakRms = NAN;  // the loudest 100 ms window of its first 0.5 s
  int falseBargeIns = 0;
  double farSeconds = 0;
  double bargeInDelay_ms = NAN;  // from the near speech's onset in the raw microphone
};

std::vector<double> slice(const std::vector<double>& samples, std::size_t from, std::size_t to) {
  to = std::min(to, samples.size());
  from = std::min(from, to);
  return {samples.begin() + static_cast<std::ptrdiff_t>(from),
          samples.begin() + static_cast<std::ptrdiff_t>(to)};
}

// The near reference's share of `output` (scaled to fit) against everything else, in dB.
double nearOverRest(const std::vector<double>& output, const std::vector<double>& near) {
  if (output.size() < near.size()) {
    return NAN;
  }
  const std::size_t lag = testing::bestLag(output, near);
  double cross = 0, referencePower = 0;
  for (std::size_t i = 0; i < near.size(); ++i) {
    cross += near[i] * output[lag + i];
    referencePower += near[i] * near[i];
  }
  const double gain = cross / referencePower;
  double nearPower = 0, restPower = 0;
  for (std::size_t i = 0; i < near.size(); ++i) {
    const double kept = gain * near[i];
    nearPower += kept * kept;
    restPower += (output[lag + i] - kept) * (output[lag + i] - kept);
  }
  return testing::decibels(nearPower / restPower);
}

enum class Canceller { kOurs, kModuleWebrtc, kModuleSpeex };

struct Case {
  std::string name;
  Canceller canceller;
  bool loopback;
};

class EchoRig {
 public:
  EchoRig(const Case& c) : case_(c) {
    far_ = testing::makeSpeech(
        server_.folder(), "far", "en",
        "Hello, this is the assistant speaking. I will read you the weather for tomorrow "
        "morning. Expect light rain in the north, clearing by the afternoon, with a gentle "
        "breeze from the west and highs around fourteen degrees.");
    if (!c.loopback) {
      must("pactl set-default-sink micfeed");
    } else {
      must(
          "pactl load-module module-loopback source=speakers.monitor sink=micfeed "
          "adjust_time=0 latency_msec=20 source_dont_move=true sink_dont_move=true");
    }
  }

  // The run's near speech: the next LibriVox utterance at the far speech's level.
  void nextNear() {
    static const char* const kUtterances[] = {"0870", "0880", "0890", "0920", "0930"};
    const std::string source = std::string(kLibriVox) + "sense_and_sensibility_01_austen_64kb-" +
                               kUtterances[nearIndex_++ % 5] + ".wav";
    const std::string raw = server_.folder() + "/near-16k.raw";
    if (std::system(("sox '" + source + "' -b 16 -e signed -c 1 -t raw '" + raw + "'").c_str()) !=
        0) {
      throw std::runtime_error("pocketsphinx-testdata is not installed");
    }
    std::vector<double> samples;
    if (std::FILE* file = std::fopen(raw.c_str(), "rb")) {
      std::uint8_t pair[2];
      while (std::fread(pair, 1, 2, file) == 2) {
        samples.push_back(static_cast<std::int16_t>(pair[0] | (pair[1] << 8)) / 32768.0);
      }
      std::fclose(file);
    }
    const double gain = std::sqrt(testing::meanSquare(far_.at16k, 0, far_.at16k.size()) /
                                  testing::meanSquare(samples, 0, samples.size()));
    near_.wavPath = server_.folder() + "/near.wav";
    must("sox '" + source + "' '" + near_.wavPath + "' vol " + std::to_string(gain));
    near_.at16k = samples;
    for (double& sample : near_.at16k) {
      sample *= gain;
    }
  }

  Figures run(int index, const std::string& recordings) {
    nextNear();
    // The module starts afresh for every run, as this process does.
    std::optional<Module> canceller;
    if (case_.canceller != Canceller::kOurs) {
      canceller.emplace(*this,
                        std::string("module-echo-cancel source_master=mic "
                                    "sink_master=speakers source_name=cancelled "
                                    "sink_name=cancelling aec_method=") +
                            (case_.canceller == Canceller::kModuleWebrtc ? "webrtc" : "speex"));
    }
    std::unique_ptr<Capture> ours;
    std::unique_ptr<RawCapture> module;
    RawCapture mic(server_, "mic");
    if (case_.canceller == Canceller::kOurs) {
      ours = std::make_unique<Capture>(server_, "voice-duplex");
    } else {
      module = std::make_unique<RawCapture>(server_, "cancelled");
    }
    const auto output = [&]() -> Stream& { return ours ? ours->stream : module->stream; };
    VoiceSender* sender = nullptr;
    const auto pumpFor = [&](std::chrono::milliseconds duration) {
      const auto end = Clock::now() + duration;
      do {
        if (sender != nullptr) {
          sender->pump();
        }
        mic.pump();
        ours ? ours->pump() : module->pump();
        std::this_thread::sleep_for(5ms);
      } while (Clock::now() < end);
    };
    for (const auto limit = Clock::now() + 8s;
         Clock::now() < limit && !(mic.stream.flowing() && output().flowing());) {
      pumpFor(20ms);
    }
    pumpFor(500ms);
    const auto farLength = std::chrono::milliseconds(far_.at16k.size() / 16);
    const auto nearLength = std::chrono::milliseconds(near_.at16k.size() / 16);
    const auto playFar = [&](std::int64_t response, auto&& during) {
      if (ours) {
        VoiceSender voice(*ours, far_.pcm24k, response);
        sender = &voice;
        during();
        sender = nullptr;
      } else {
        BackgroundCommand play(server_, "paplay -d cancelling '" + far_.wavPath + "'");
        during();
      }
    };

    const auto cancellerTicks = [&] { return ours ? ours->cpuTicks() : cpuTicksOf(module->pid()); };
    const long ticksBefore = cancellerTicks() + cpuTicksOf(server_.daemonPid());
    const auto echoStart = Clock::now();
    playFar(1, [&] { pumpFor(farLength + 700ms); });
    const auto talkStart = Clock::now();
    playFar(2, [&] {
      pumpFor(500ms);
      BackgroundCommand talk(server_, "paplay -d micfeed '" + near_.wavPath + "'");
      pumpFor(farLength + 200ms);
    });
    const auto aloneStart = Clock::now();
    {
      BackgroundCommand talk(server_, "paplay -d micfeed '" + near_.wavPath + "'");
      pumpFor(nearLength + 700ms);
    }
    const auto end = Clock::now();
    const long ticks = cancellerTicks() + cpuTicksOf(server_.daemonPid()) - ticksBefore;

    Figures figures;
    figures.cpu_percent = 100.0 * double(ticks) / double(::sysconf(_SC_CLK_TCK)) /
                          std::chrono::duration<double>(end - echoStart).count();
    const Stream& heard = mic.stream;
    const Stream& processed = output();
    // The echo, located on the far-end-only stretch of the raw microphone.
    const auto echoOnly =
        slice(heard.samples, heard.sampleAt(echoStart), heard.sampleAt(talkStart));
    if (echoOnly.size() <= far_.at16k.size()) {
      return figures;
    }
    const std::size_t lag = testing::bestLag(echoOnly, far_.at16k);
    figures.echoPathCorrelation = testing::correlationAt(echoOnly, far_.at16k, lag);
    const std::size_t echoFrom = heard.sampleAt(echoStart) + lag;
    const auto from = heard.timeOf(echoFrom) + 1s;
    const auto to = heard.timeOf(echoFrom + far_.at16k.size());
    const double echo =
        testing::meanSquare(heard.samples, heard.sampleAt(from), heard.sampleAt(to));
    const double residual =
        testing::meanSquare(processed.samples, processed.sampleAt(from), processed.sampleAt(to));
    figures.erle_db = testing::decibels(echo / std::max(residual, 1e-30));
    figures.nearOverRest_db = nearOverRest(
        slice(processed.samples, processed.sampleAt(talkStart), processed.sampleAt(aloneStart)),
        near_.at16k);
    const auto alone =
        slice(processed.samples, processed.sampleAt(aloneStart), processed.sampleAt(end));
    if (alone.size() > near_.at16k.size()) {
      figures.nearAloneCorrelation =
          testing::correlationAt(alone, near_.at16k, testing::bestLag(alone, near_.at16k));
    }

    // The start-up leak, from the first echo sample on.
    figures.firstHalfSecondPeakRms = 0;
    for (std::size_t at = echoFrom; at + 1600 <= echoFrom + far_.at16k.size(); at += 1600) {
      const auto when = heard.timeOf(at);
      const auto next = heard.timeOf(at + 1600);
      const double raw = testing::meanSquare(heard.samples, at, at + 1600);
      const double out = testing::meanSquare(processed.samples, processed.sampleAt(when),
                                             processed.sampleAt(next));
      if (testing::decibels(out) > -50 && testing::decibels(raw / std::max(out, 1e-30)) < 30) {
        ++figures.leakyWindows;
      }
      if (at < echoFrom + 8000) {
        figures.firstHalfSecondPeakRms = std::max(figures.firstHalfSecondPeakRms, std::sqrt(out));
      }
    }
    figures.farSeconds = double(far_.at16k.size()) / kRate_hz;
    if (ours) {
      for (const auto at : ours->bargeIns) {
        if (at >= echoStart && at < talkStart) {
          ++figures.falseBargeIns;
        }
      }
      // The near speech's onset: its first 20 ms above -40 dBFS, where it sits in the raw
      // microphone's double-talk stretch.
      std::size_t onset = 0;
      while (onset + 320 < near_.at16k.size() &&
             testing::meanSquare(near_.at16k, onset, onset + 320) < 1e-4) {
        onset += 320;
      }
      const auto talkRaw =
          slice(heard.samples, heard.sampleAt(talkStart), heard.sampleAt(aloneStart));
      if (talkRaw.size() > near_.at16k.size()) {
        const auto onsetAt = heard.timeOf(heard.sampleAt(talkStart) +
                                          testing::bestLag(talkRaw, near_.at16k) + onset);
        for (const auto at : ours->bargeIns) {
          if (at >= talkStart && at < aloneStart) {
            figures.bargeInDelay_ms =
                std::chrono::duration<double, std::milli>(at - onsetAt).count();
            break;
          }
        }
      }
    }

    if (!recordings.empty()) {
      const auto save = [&](const std::string& name, const Stream& stream) {
        const std::string folder = recordings + "/" + name;
        std::system(("mkdir -p '" + folder + "'").c_str());
        const std::pair<const char*, std::pair<Clock::time_point, Clock::time_point>> parts[] = {
            {"far", {echoStart, talkStart}},
            {"talk", {talkStart, aloneStart}},
            {"alone", {aloneStart, end}}};
        for (const auto& [part, span] : parts) {
          const auto samples =
              slice(stream.samples, stream.sampleAt(span.first), stream.sampleAt(span.second));
          std::vector<std::uint8_t> bytes;
          for (const double v : samples) {
            const auto s16 = static_cast<std::int16_t>(std::clamp(v * 32768.0, -32768.0, 32767.0));
            bytes.push_back(static_cast<std::uint8_t>(s16 & 0xff));
            bytes.push_back(static_cast<std::uint8_t>((s16 >> 8) & 0xff));
          }
          std::FILE* file = std::fopen(
              (folder + "/run" + std::to_string(index) + "-" + part + ".raw").c_str(), "wb");
          if (file != nullptr) {
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
          }
        }
      };
      save(case_.name, processed);
      save(case_.name + ".raw_mic", heard);
    }
    return figures;
  }

 private:
  // A module loaded for the life of the object.
  struct Module {
    Module(EchoRig& rig, const std::string& arguments)
        : rig_(rig), name_(arguments.substr(0, arguments.find(' '))) {
      rig_.must("pactl load-module " + arguments);
    }
    ~Module() { rig_.server_.run("pactl unload-module " + name_); }
    EchoRig& rig_;
    std::string name_;
  };

  void must(const std::string& command) {
    if (server_.run(command) != 0) {
      throw std::runtime_error("failed: " + command);
    }
  }

  static constexpr const char* kLibriVox = "/usr/share/pocketsphinx/test/data/librivox/";
  Case case_;
  PrivateSoundServer server_;
  testing::Speech far_, near_;
  int nearIndex_ = 0;
};

double percentile(std::vector<double> values, double p) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
               values.end());
  if (values.empty()) {
    return NAN;
  }
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p / 100 * values.size()))];
}

void echoBench(int runs, const std::vector<std::string>& only) {
  const Case cases[] = {
      {"ours.direct", Canceller::kOurs, false},
      {"ours.loopback", Canceller::kOurs, true},
      {"module_webrtc.loopback", Canceller::kModuleWebrtc, true},
      {"module_speex.loopback", Canceller::kModuleSpeex, true},
  };
  for (const Case& c : cases) {
    if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end()) {
      continue;
    }
    std::cerr << "echo: " << c.name << " x" << runs << " ..." << std::endl;
    std::vector<double> erle, talk, alone, cpu, delays, peaks;
    int leaky = 0, falseBargeIns = 0;
    double farSeconds = 0;
    const char* recordings = std::getenv("NIMBEL_ECHO_RECORDINGS");
    try {
      EchoRig rig(c);
      for (int i = 0; i < runs; ++i) {
        const Figures f = rig.run(i + 1, recordings != nullptr ? recordings : "");
        leaky += f.leakyWindows;
        falseBargeIns += f.falseBargeIns;
        farSeconds += f.farSeconds;
        delays.push_back(f.bargeInDelay_ms);
        peaks.push_back(f.firstHalfSecondPeakRms);
        erle.push_back(f.erle_db);
        talk.push_back(f.nearOverRest_db);
        alone.push_back(f.nearAloneCorrelation);
        cpu.push_back(f.cpu_percent);
        std::printf(
            "echo.%s.run%d=erle %.1f dB, double talk %+.1f dB, near alone c %.3f, "
            "echo path c %.3f, cpu %.2f %%, leaky 100 ms windows %d, first 0.5 s peak rms "
            "%.4f, false barge-ins %d, barge-in delay %.0f ms\n",
            c.name.c_str(), i + 1, f.erle_db, f.nearOverRest_db, f.nearAloneCorrelation,
            f.echoPathCorrelation, f.cpu_percent, f.leakyWindows, f.firstHalfSecondPeakRms,
            f.falseBargeIns, f.bargeInDelay_ms);
        std::fflush(stdout);
      }
    } catch (const std::exception& error) {
      std::printf("echo.%s.error=%s\n", c.name.c_str(), error.what());
      continue;
    }
    const auto count = [](const std::vector<double>& values, auto&& pass) {
      return std::count_if(values.begin(), values.end(), pass);
    };
    std::printf("echo.%s.runs=%zu\n", c.name.c_str(), erle.size());
    std::printf("echo.%s.erle_min=%.1f\necho.%s.erle_median=%.1f\necho.%s.erle_met=%ld\n",
                c.name.c_str(), percentile(erle, 0), c.name.c_str(), percentile(erle, 50),
                c.name.c_str(), count(erle, [](double v) { return v >= 35; }));
    std::printf("echo.%s.talk_min=%.1f\necho.%s.talk_median=%.1f\necho.%s.talk_met=%ld\n",
                c.name.c_str(), percentile(talk, 0), c.name.c_str(), percentile(talk, 50),
                c.name.c_str(), count(talk, [](double v) { return v >= 8; }));
    std::printf("echo.%s.alone_min=%.3f\necho.%s.alone_median=%.3f\necho.%s.alone_met=%ld\n",
                c.name.c_str(), percentile(alone, 0), c.name.c_str(), percentile(alone, 50),
                c.name.c_str(), count(alone, [](double v) { return v >= 0.9; }));
    std::printf("echo.%s.cpu_median=%.2f\n", c.name.c_str(), percentile(cpu, 50));
    std::printf("echo.%s.startup_leaky_windows=%d\necho.%s.startup_peak_rms_max=%.4f\n",
                c.name.c_str(), leaky, c.name.c_str(), percentile(peaks, 100));
    if (c.canceller == Canceller::kOurs) {
      std::printf("echo.%s.false_barge_ins_per_minute=%.2f (%d in %.0f s of far speech)\n",
                  c.name.c_str(), farSeconds > 0 ? falseBargeIns * 60.0 / farSeconds : NAN,
                  falseBargeIns, farSeconds);
      std::printf(
          "echo.%s.barge_in_delay_ms_median=%.0f\necho.%s.barge_in_delay_ms_max=%.0f\n"
          "echo.%s.barge_in_detected=%zu of %zu\n",
          c.name.c_str(), percentile(delays, 50), c.name.c_str(), percentile(delays, 100),
          c.name.c_str(),
          static_cast<std::size_t>(
              std::count_if(delays.begin(), delays.end(), [](double d) { return !std::isnan(d); })),
          delays.size());
    }
    std::fflush(stdout);
  }
}

// Click onsets in a stream: the first sample above a threshold after 100 ms of quiet, with
// the arrival of the piece that carried it less the time that piece took to fill after it.
std::vector<Clock::time_point> clickTimes(const Stream& stream) {
  std::vector<Clock::time_point> times;
  std::size_t quiet = 0;
  for (std::size_t i = 0; i < stream.samples.size(); ++i) {
    if (std::abs(stream.samples[i]) < 0.05) {
      ++quiet;
      continue;
    }
    if (quiet >= 1600) {
      for (const auto& [arrived, end] : stream.arrivals) {
        if (end > i) {
          times.push_back(arrived - std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>((end - i) / kRate_hz)));
          break;
        }
      }
    }
    quiet = 0;
  }
  return times;
}

// `stream` cut into frames of `frame_samples` as the capture cuts its own: a frame leaves with
// the piece that completes it. parec framed so is the reference for the same frame size.
Stream framed(const Stream& stream, std::size_t frame_samples) {
  Stream frames;
  frames.samples = stream.samples;
  std::size_t next = frame_samples;
  for (const auto& [arrived, end] : stream.arrivals) {
    for (; next <= end; next += frame_samples) {
      frames.arrivals.emplace_back(arrived, next);
    }
  }
  return frames;
}

void latencyBench(int seconds) {
  constexpr double kPeriod_s = 0.5;
  PrivateSoundServer server;
  Capture mic(server, "mic-only");
  Capture duplex(server, "voice-duplex");
  RawCapture parec(server, "mic");
  const auto pumpFor = [&](std::chrono::milliseconds duration) {
    const auto end = Clock::now() + duration;
    do {
      mic.pump();
      duplex.pump();
      parec.pump();
      std::this_thread::sleep_for(2ms);
    } while (Clock::now() < end);
  };
  pumpFor(2s);
  // 5 ms bursts of 2 kHz every 250 ms, played on the server's clock.
  BackgroundCommand clicks(
      server,
      "sox -q -n -r 48000 -c 1 -b 16 -e signed -t raw - synth 0.005 sine 2000 gain -3 "
      "pad 0 0.495 repeat " +
          std::to_string(static_cast<int>(seconds / kPeriod_s) + 8) +
          " | pacat --raw -d micfeed --rate=48000 --channels=1 --format=s16le "
          "--latency-msec=100");
  pumpFor(std::chrono::seconds(seconds) + 1s);

  // Each stream's clicks against the click grid, whose phase is where parec, reading the
  // source directly, sees them earliest (the lower envelope of its clicks).
  const Stream parecIn100ms = framed(parec.stream, 1600);
  const Stream parecIn20ms = framed(parec.stream, 320);
  const std::pair<const char*, const Stream*> streams[] = {{"parec", &parec.stream},
                                                           {"parec_frames_100ms", &parecIn100ms},
                                                           {"parec_frames_20ms", &parecIn20ms},
                                                           {"mic-only", &mic.stream},
                                                           {"voice-duplex", &duplex.stream}};
  std::vector<std::vector<Clock::time_point>> found;
  for (const auto& [name, stream] : streams) {
    found.push_back(clickTimes(*stream));
  }
  if (found[0].empty()) {
    std::printf("latency.error=no clicks heard\n");
    return;
  }
  // Offsets on the grid from a quarter period before parec's first click to three quarters
  // after it.
  const auto origin = found[0].front();
  const auto offsetOf = [&](Clock::time_point t) {
    const double s = std::chrono::duration<double>(t - origin).count();
    return s - kPeriod_s * std::floor(s / kPeriod_s + 0.25);
  };
  double base = kPeriod_s;
  for (const auto t : found[0]) {
    base = std::min(base, offsetOf(t));
  }
  for (std::size_t s = 0; s < found.size(); ++s) {
    std::vector<double> late_ms;
    for (const auto t : found[s]) {
      late_ms.push_back((offsetOf(t) - base) * 1000.0);
    }
    std::printf("latency.%s.p50=%.1f\nlatency.%s.p99=%.1f\nlatency.%s.clicks=%zu\n",
                streams[s].first, percentile(late_ms, 50), streams[s].first,
                percentile(late_ms, 99), streams[s].first, late_ms.size());
  }
}

}  // namespace
}  // namespace nimbel

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string what = argc > 1 ? argv[1] : "";
  const int amount = argc > 2 ? std::atoi(argv[2]) : 0;
  if (what == "echo" && amount > 0) {
    nimbel::echoBench(amount, std::vector<std::string>(argv + std::min(argc, 3), argv + argc));
  } else if (what == "latency" && amount > 0) {
    nimbel::latencyBench(amount);
  } else {
    std::fprintf(stderr, "usage: echo_bench echo RUNS [CASE...] | echo_bench latency SECONDS\n");
    return 2;
  }
  return 0;
}
