/*
 * Runs one recording: starts the capture program as a child, sends it a start line and turns the
 * JSON lines it writes into WAV files, meters and text. After the setup, run works in a single
 * poll loop that waits for child output, signals and the next due time. Complete lines go through
 * handleLine to the handler for their type; audio ends up in the aligner, which writes the files.
 * Stopping takes two steps: a request with a deadline, then the end of the loop through done_ or a
 * break.
 */
#include "recorder/recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "common/base64.h"
#include "recorder/capture_child.h"
#include "recorder/level_meter.h"
#include "recorder/sequence_gaps.h"
#include "recorder/track_aligner.h"
#include "recorder/voice_packets.h"
#include "recorder/wav_file.h"

namespace nimbel::record {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint32_t kAudioRate_hz = 16000;
constexpr auto kStopWait = 3s;
// Packets sent ahead of real time, so that the player never runs dry between two of them.
constexpr int kPlayLead_packets = 2;

// Ctrl-C and friends arrive here; the loop polls the pipe.
int gSignalPipe[2] = {-1, -1};

// Runs in signal context, where write is one of the few calls allowed. The pipe does not block:
// when it is full the byte is lost, but then the loop has bytes waiting to wake it anyway.
extern "C" void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
}

// One recorded source: its file, meter and frame numbers, and what was said about its track.
struct Source {
  std::string name;
  std::unique_ptr<WavFile> file;
  LevelMeter meter;
  // The last levels drawn, shown again when the meter has nothing new.
  Levels shown;
  SequenceGaps gaps;
  bool failureReported = false;
  std::uint64_t segmentsReported = 0;
};

// --capture is taken as given. Otherwise canonical follows symbolic links, so a linked
// nimbel-record still finds the program beside the real file; if that fails, the directory part of
// selfPath serves.
std::string resolveCapturePath(const RecordOptions& options, const std::string& selfPath) {
  if (!options.capturePath.empty())
    return options.capturePath;
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path self = fs::canonical(selfPath, error);
  const fs::path dir = error ? fs::path(selfPath).parent_path() : self.parent_path();
  // Installed side by side, or in the build tree (tools/ next to src/).
  for (const fs::path& candidate :
       {dir / "nimbel-capture", dir / ".." / "src" / "nimbel-capture"}) {
    if (fs::exists(candidate, error))
      return candidate.lexically_normal().string();
  }
  // With neither candidate there, the usual place is returned all the same, and the start of the
  // child has to deal with it.
  return (dir / "nimbel-capture").string();
}

// 75.3 seconds become " 1:15.3"; the zero-padded seconds keep the width steady.
std::string formatElapsed(Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  char text[32];
  std::snprintf(text, sizeof text, "%2d:%04.1f", static_cast<int>(seconds / 60),
                std::fmod(seconds, 60.0));
  return text;
}

// The width of the terminal on `fd`; COLUMNS when it does not say; 80 when nothing does.
std::size_t terminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    // Text that is not a number gives 0 and falls through to 80.
    const long value = std::strtol(columns, nullptr, 10);
    if (value > 0)
      return static_cast<std::size_t>(value);
  }
  return 80;
}

std::string formatSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

class Recorder {
 public:
  Recorder(const RecordOptions& options, std::string capturePath)
      : options_(options), capturePath_(std::move(capturePath)) {
    // In raw mode stdout carries only the capture's JSON lines, so the recorder's own text goes to
    // stderr and no meters are drawn.
    interactive_ = !options.raw && ::isatty(STDOUT_FILENO);
    text_ = options.raw ? stderr : stdout;
  }

  int run();

 private:
  bool openFiles();
  void handleLine(const std::string& line);
  void handleAudio(const json& message);
  void reportTrackChanges();
  void handleStatus(const json& message);
  void handleDuplex(const json& message);
  void sendDuePackets(Clock::time_point now);
  void requestStop(const char* why);
  void printText(const std::string& line);
  void drawMeters(bool plainLines);
  void eraseMeters();
  Source* sourceNamed(const std::string& name);
  std::string stamp() const;
  void report(const std::string& problem);

  // Held by reference, so the options must outlive the recorder.
  const RecordOptions& options_;
  std::string capturePath_;
  bool interactive_ = false;
  std::FILE* text_ = stdout;

  std::unique_ptr<CaptureChild> child_;
  // Declared before aligner_ and so destroyed after it, because the aligner works on plain
  // pointers to these files.
  std::vector<Source> sources_;
  std::unique_ptr<TrackAligner> aligner_;  // writes the files, one track per source
  bool saidUnstamped_ = false;
  std::vector<ByteBuffer> packets_;
  std::size_t packetsSent_ = 0;
  std::optional<Clock::time_point> playStart_;
  Clock::duration playedAhead_{};  // audio length of the packets sent so far

  Clock::time_point start_;
  // Set by the stop request that reached the child; from then on it also marks the recorder as
  // stopping.
  std::optional<Clock::time_point> stopDeadline_;
  bool done_ = false;
  int exitCode_ = kExitDone;
  int metersDrawn_ = 0;  // meter lines on the screen below the cursor's line
  std::string pending_;  // child output after the last LF
};

std::string Recorder::stamp() const {
  char text[32];
  std::snprintf(text, sizeof text, "[%6.1fs]",
                std::chrono::duration<double>(Clock::now() - start_).count());
  return text;
}

void Recorder::report(const std::string& problem) {
  printText(stamp() + " nimbel-record: " + problem);
}

bool Recorder::openFiles() {
  std::vector<std::string> names = {"microphone"};
  if (options_.mode == CaptureMode::kFull)
    names.push_back("system");
  for (const auto& name : names) {
    Source source;
    source.name = name;
    const std::string path = options_.outPrefix + "-" + name + ".wav";
    source.file = WavFile::create(path, kAudioRate_hz);
    if (!source.file) {
      std::fprintf(stderr, "nimbel-record: cannot write %s\n", path.c_str());
      return false;
    }
    sources_.push_back(std::move(source));
  }
  // Track n of the aligner is sources_[n]; handleAudio and the final totals rely on this order.
  std::vector<TrackSink*> sinks;
  for (auto& source : sources_)
    sinks.push_back(source.file.get());
  aligner_ = std::make_unique<TrackAligner>(std::move(sinks));
  return true;
}

Source* Recorder::sourceNamed(const std::string& name) {
  for (auto& source : sources_) {
    if (source.name == name)
      return &source;
  }
  return nullptr;
}

void Recorder::eraseMeters() {
  if (!interactive_ || metersDrawn_ == 0)
    return;
  // Moves up over the drawn lines, back to the first column, and clears to the end of the screen.
  // Resetting the count afterwards keeps a second call from erasing other text.
  std::fprintf(text_, "\033[%dA\r\033[J", metersDrawn_);
  metersDrawn_ = 0;
}

// Text scrolls above the meters: they are taken off, the line is printed in their place, and they
// are drawn again below it.
void Recorder::printText(const std::string& line) {
  eraseMeters();
  std::fprintf(text_, "%s\n", line.c_str());
  if (interactive_)
    drawMeters(false);
  std::fflush(text_);
}

// plainLines is true for the timed calls, which also write meters to a file or pipe; after a line
// of text only meters on a terminal are redrawn.
void Recorder::drawMeters(bool plainLines) {
  if (options_.raw || (!interactive_ && !plainLines))
    return;
  eraseMeters();
  const std::string elapsed = formatElapsed(Clock::now() - start_);
  // Meters redrawn in place fit the terminal's width, read again each time (it may change).
  const std::size_t columns = interactive_ ? terminalColumns(::fileno(text_)) : 0;
  for (auto& source : sources_) {
    if (auto levels = source.meter.take())
      source.shown = *levels;
    const std::string line = formatMeterLine(
        {source.name, elapsed, source.shown, source.gaps.received(), source.gaps.missing()},
        columns);
    std::fprintf(text_, "%s%s\n", interactive_ ? "\033[K" : "", line.c_str());
  }
  if (interactive_)
    metersDrawn_ = static_cast<int>(sources_.size());
  std::fflush(text_);
}

// Once a stop has been sent, further calls do nothing, so the loop may call this on every round.
// Audio is still taken until the capture answers or the deadline passes.
void Recorder::requestStop(const char* why) {
  if (stopDeadline_)
    return;
  report(std::string(why) + "; stopping the capture");
  // A child that cannot be told to stop will not answer either, so the loop ends without waiting.
  if (!child_->sendLine(R"({"type":"stop"})")) {
    done_ = true;
    return;
  }
  stopDeadline_ = Clock::now() + kStopWait;
}

// A frame with an unusable field is dropped whole and makes the exit status 1, but the recording
// goes on. It is not observed, so the next good frame counts it as missing: 5 dropped and 6
// accepted gives a gap of 1. A frame without captureTimeMs is accepted; one whose time is not a
// finite number is not.
void Recorder::handleAudio(const json& message) {
  const auto source = message.find("source");
  const auto sequence = message.find("sequence");
  const auto data = message.find("data");
  const auto captureTime = message.find("captureTimeMs");
  Source* target = source != message.end() && source->is_string() ? sourceNamed(*source) : nullptr;
  std::optional<ByteBuffer> pcm;
  if (data != message.end() && data->is_string())
    pcm = decodeBase64Strict(data->get<std::string>());
  const bool timeUsable = captureTime == message.end() ||
                          (captureTime->is_number() && std::isfinite(captureTime->get<double>()));
  if (target == nullptr || sequence == message.end() || !sequence->is_number_integer() || !pcm ||
      !timeUsable || message.value("sampleRate", 0) != static_cast<int>(kAudioRate_hz) ||
      message.value("channels", 0) != 1 || message.value("encoding", "") != "pcm_s16le") {
    report("an audio_frame the recorder cannot use: " + message.dump().substr(0, 120));
    exitCode_ = kExitCaptureError;
    return;
  }
  // Missing frames are taken to be as long as this one: 2 missing before a 640-byte frame make 2 *
  // 320 = 640 samples of silence. Only unstamped frames use the count that way; a capture time
  // already says where its frame belongs.
  const std::uint64_t missing = target->gaps.observe(sequence->get<std::int64_t>());
  target->meter.add(*pcm);
  const auto track = static_cast<std::size_t>(target - sources_.data());
  if (captureTime != message.end()) {
    aligner_->placeStamped(track, captureTime->get<double>(), *pcm);
  } else {
    if (!saidUnstamped_) {
      report(
          "the capture sends no capture times (an older version?): the files are not aligned "
          "to each other, missing frames become silence");
      saidUnstamped_ = true;
    }
    // Dropped frames become silence of their length, so the file keeps real time.
    aligner_->appendUnstamped(track, *pcm, missing * (pcm->size() / 2));
  }
  reportTrackChanges();
}

// Compares the aligner's figures with what was already told, so a failure is reported once, and
// several new segments since the last look make one line.
void Recorder::reportTrackChanges() {
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    Source& source = sources_[i];
    const TrackAligner::Figures& figures = aligner_->figures(i);
    if (figures.failed && !source.failureReported) {
      source.failureReported = true;
      report("writing " + source.file->path() + " failed; its audio from here on is lost");
    }
    if (figures.segments > source.segmentsReported) {
      source.segmentsReported = figures.segments;
      report("the " + source.name +
             " capture times went back or jumped; its file goes on from here without a gap");
    }
  }
}

void Recorder::handleStatus(const json& message) {
  const std::string state = message.value("state", "");
  const std::string text = message.value("message", "");
  printText(stamp() + " status " + state + (text.empty() ? "" : ": " + text));
  if (state == "error") {
    // A failure ends the capture without a "stopped" line.
    exitCode_ = kExitCaptureError;
    done_ = true;
  } else if (state == "stopped") {
    // Without a stop request the capture ended by itself; that is told, but the exit status stays
    // as it was.
    if (!stopDeadline_)
      report("the capture stopped");
    done_ = true;
  }
}

void Recorder::handleDuplex(const json& message) {
  const std::string state = message.value("state", "");
  std::string line = stamp() + " duplex " + state;
  // dump keeps the JSON form, so numbers print as sent and a string keeps its quotes; a missing
  // key gives empty text.
  auto number = [&](const char* key) -> std::string {
    const auto it = message.find(key);
    return it == message.end() ? std::string() : it->dump();
  };
  if (message.contains("responseId"))
    line += " response " + number("responseId");
  if (message.contains("playbackId"))
    line += " packet " + number("playbackId");
  if (message.contains("elapsedMs"))
    line += " after " + number("elapsedMs") + " ms";
  if (state == "capture-timing") {
    line +=
        ": tap age " + number("tapAgeMs") + " ms, conversion " + number("normalizationMs") + " ms";
  }
  printText(line);
  // The first "ready" starts the playing; later ones find playStart_ set and change nothing.
  if (state == "ready" && !packets_.empty() && !playStart_) {
    playStart_ = Clock::now();
    sendDuePackets(*playStart_);
  }
}

void Recorder::handleLine(const std::string& line) {
  if (options_.raw) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  }
  // With exceptions turned off, bad JSON comes back as a discarded value instead of a throw. Such
  // a line sets the exit status, but the recording goes on.
  const json message = json::parse(line, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    report("the capture wrote a line that is not a JSON object: " + line.substr(0, 120));
    exitCode_ = kExitCaptureError;
    return;
  }
  const std::string type = message.value("type", "");
  if (type == "audio_frame") {
    handleAudio(message);
  } else if (options_.raw) {
    // Raw mode repeats the state changes of handleStatus and handleDuplex without their text; a
    // change to those needs the same change here.
    if (type == "status" && message.value("state", "") == "error")
      exitCode_ = kExitCaptureError;
    if (type == "status" &&
        (message.value("state", "") == "error" || message.value("state", "") == "stopped")) {
      done_ = true;
    }
    if (type == "duplex" && message.value("state", "") == "ready" && !packets_.empty() &&
        !playStart_) {
      playStart_ = Clock::now();
      sendDuePackets(*playStart_);
    }
  } else if (type == "status") {
    handleStatus(message);
  } else if (type == "duplex") {
    handleDuplex(message);
  } else {
    // An unknown type is only mentioned; the exit status stays.
    report("the capture wrote a message of unknown type: " + line.substr(0, 120));
  }
}

void Recorder::sendDuePackets(Clock::time_point now) {
  // No packets go out before "ready" or once a stop was sent.
  if (!playStart_ || stopDeadline_)
    return;
  const auto packetLength = [](const ByteBuffer& packet) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(packet.size() / 2 / kVoiceRate_hz));
  };
  // Packet n goes out once the audio before it, less the lead, has had time to play.
  while (packetsSent_ < packets_.size()) {
    Clock::duration lead{};
    for (std::size_t i = packetsSent_; i < packets_.size() && i < packetsSent_ + kPlayLead_packets;
         ++i) {
      lead += packetLength(packets_[i]);
    }
    if (*playStart_ + playedAhead_ > now + lead)
      break;
    const ByteBuffer& packet = packets_[packetsSent_];
    const json play = {{"type", "voice-play"},
                       {"responseId", 1},
                       {"playbackId", packetsSent_ + 1},
                       {"sampleRate", static_cast<int>(kVoiceRate_hz)},
                       {"data", encodeBase64(packet)}};
    // A packet that could not be sent is not counted, so the next round tries it again and the
    // final total holds only packets handed over.
    if (!child_->sendLine(play.dump()))
      return;
    playedAhead_ += packetLength(packet);
    ++packetsSent_;
  }
}

int Recorder::run() {
  // The audio to play is loaded first, so that a bad file ends the run before a child or a WAV
  // file exists.
  if (!options_.playPath.empty()) {
    auto audio = loadVoiceAudio(options_.playPath);
    if (auto* problem = std::get_if<std::string>(&audio)) {
      std::fprintf(stderr, "nimbel-record: %s\n", problem->c_str());
      return kExitUsage;
    }
    packets_ = cutIntoPackets(std::get<ByteBuffer>(audio));
  }
  // Must exist before the handlers are installed, as they write to it. O_NONBLOCK also ends the
  // draining read loop once the pipe is empty.
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return kExitCaptureError;
  try {
    // A capture program that cannot be started ends the run here, before openFiles creates
    // anything.
    child_ = std::make_unique<CaptureChild>(capturePath_);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "nimbel-record: %s\n", error.what());
    return kExitUsage;
  }
  if (!openFiles())
    return kExitUsage;
  struct sigaction action {};
  action.sa_handler = onSignal;
  ::sigemptyset(&action.sa_mask);
  // SIGPIPE is ignored as well, because writing to a pipe whose reader has gone would otherwise
  // kill this process.
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    ::sigaction(signal, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // stamp and the meters measure from here, so this comes before the first text.
  start_ = Clock::now();
  // Capture times on every frame, so that the files can be aligned to each other.
  std::string startLine = R"({"type":"start","consentConfirmed":true,"timestamps":true)";
  if (options_.mode != CaptureMode::kFull) {
    startLine += std::string(R"(,"mode":")") + modeName(options_.mode) + "\"";
  }
  startLine += "}";
  printText(stamp() + " nimbel-record: " + capturePath_ + ", mode " + modeName(options_.mode) +
            (options_.seconds ? ", " + formatSeconds(*options_.seconds) + " s" : ""));
  child_->sendLine(startLine);

  const auto meterPeriod = interactive_ ? 100ms : 1000ms;
  auto nextMeter = start_ + meterPeriod;
  // --seconds counts audio in the files, not time since the start: a capture takes a moment
  // (on a sound server up to two seconds) before its first frames. A source that sends too
  // little is given up on ten seconds after the time asked for. Without --seconds, a deadline
  // that never comes.
  const Clock::time_point deadline =
      options_.seconds ? start_ + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(*options_.seconds + 10.0))
                       : Clock::time_point::max();
  // 5 s need 160000 bytes: 160000 / 2 bytes a sample / 16000 Hz. Frames still held by the aligner
  // are not in a file yet and do not count; silence it has written does.
  const auto everyFileHoldsTheTime = [&] {
    if (!options_.seconds)
      return false;
    for (const auto& source : sources_) {
      if (source.file->dataBytes() / 2.0 / kAudioRate_hz < *options_.seconds)
        return false;
    }
    return true;
  };
  bool childOutputOpen = true;
  while (!done_) {
    const auto now = Clock::now();
    if (everyFileHoldsTheTime())
      requestStop("every file holds the time asked for");
    else if (now >= deadline)
      requestStop("time is up, some audio missing");
    if (stopDeadline_ && now >= *stopDeadline_) {
      report("no \"stopped\" within 3 s; ending the capture anyway");
      break;
    }
    sendDuePackets(now);
    if (now >= nextMeter) {
      drawMeters(true);
      nextMeter = now + meterPeriod;
    }
    auto wake = nextMeter;
    // Left out once stopping: a deadline already past would make the timeout 0 and the loop spin
    // until the capture answers.
    if (!stopDeadline_)
      wake = std::min(wake, deadline);
    if (stopDeadline_)
      wake = std::min(wake, *stopDeadline_);
    if (playStart_ && packetsSent_ < packets_.size())
      wake = std::min(wake, now + 10ms);
    // duration_cast rounds down, so 1 ms is added; otherwise the last fraction of a millisecond
    // would be spent spinning with a timeout of 0. The wait never exceeds a meter period by more
    // than that, so it fits an int.
    const auto timeout_ms = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1);

    pollfd fds[2] = {{gSignalPipe[0], POLLIN, 0}, {child_->outputFd(), POLLIN, 0}};
    const int ready = ::poll(fds, childOutputOpen ? 2 : 1, static_cast<int>(timeout_ms));
    if (ready < 0)
      continue;  // EINTR: a signal, seen through the pipe next round
    if (fds[0].revents & POLLIN) {
      char drained[16];
      // Empties the pipe, so that several signals arriving together count as one.
      while (::read(gSignalPipe[0], drained, sizeof drained) > 0) {
      }
      // Also true when the stop came from --seconds: then the first Ctrl-C already ends the wait.
      if (stopDeadline_) {
        report("interrupted again; ending the capture now");
        break;
      }
      requestStop("interrupted");
    }
    if (childOutputOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[65536];
      const ssize_t n = ::read(child_->outputFd(), buffer, sizeof buffer);
      // Closed output counts as a failure even after a stop request, when no "stopped" line came
      // first.
      if (n <= 0) {
        childOutputOpen = false;
        report("the capture process ended unexpectedly");
        exitCode_ = kExitCaptureError;
        break;
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
      std::size_t lf;
      // One read may hold several lines or part of one; the part stays in pending_ for the next
      // read. Lines after the one that set done_ are not handled.
      while (!done_ && (lf = pending_.find('\n')) != std::string::npos) {
        const std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        handleLine(line);
      }
    }
  }
  // The child ends first, as no more of its output is read. finish then writes what is still held
  // and evens out the files, so the totals below have to wait for it.
  child_->end();
  aligner_->finish();
  reportTrackChanges();
  drawMeters(true);
  metersDrawn_ = 0;  // the last meters stay on the screen
  if (const auto origin_ms = aligner_->origin_ms()) {
    std::fprintf(text_, "aligned by capture time: every file starts at %.1f ms of the capture\n",
                 *origin_ms);
  }
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    const Source& source = sources_[i];
    const TrackAligner::Figures& figures = aligner_->figures(i);
    std::fprintf(text_,
                 "%s: %.2f s, %llu frames, %llu missing, %.2f s of silence added, %.2f s cut\n",
                 source.file->path().c_str(), source.file->dataBytes() / 2.0 / kAudioRate_hz,
                 static_cast<unsigned long long>(source.gaps.received()),
                 static_cast<unsigned long long>(source.gaps.missing()),
                 static_cast<double>(figures.silence_samples) / kAudioRate_hz,
                 static_cast<double>(figures.cut_samples) / kAudioRate_hz);
  }
  if (!packets_.empty()) {
    std::fprintf(text_, "played %zu of %zu packets from %s\n", packetsSent_, packets_.size(),
                 options_.playPath.c_str());
  }
  std::fflush(text_);
  return exitCode_;
}

}  // namespace

int runRecorder(const RecordOptions& options, const std::string& selfPath) {
  Recorder recorder(options, resolveCapturePath(options, selfPath));
  return recorder.run();
}

}  // namespace nimbel::record
