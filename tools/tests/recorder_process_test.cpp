// nimbel-record driving nimbel-capture-sim, run as a person runs it: arguments in, text and WAV
// files out, an exit status at the end.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/base64.h"
#include "platform/sim/sim_signal_source.h"
#include "recorder/wav_file.h"

extern char** environ;

namespace nimbel::record {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

struct Outcome {
  int exitCode = -1;  // -1: did not end in time (then killed)
  std::string out;
  std::string err;
};

class RecorderProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("nimbel-record-process-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs nimbel-record with `arguments` against nimbel-capture-sim (unless --capture is among
  // them), its output in files. `whileRunning` is called with the pid once it runs.
  Outcome run(std::vector<std::string> arguments, const std::string& scenario = "",
              const std::function<void(pid_t)>& whileRunning = nullptr) {
    std::vector<std::string> argv = {NIMBEL_RECORD_PATH};
    if (std::find(arguments.begin(), arguments.end(), "--capture") == arguments.end()) {
      argv.insert(argv.end(), {"--capture", NIMBEL_CAPTURE_SIM_PATH});
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    if (!scenario.empty())
      envStrings.push_back("NIMBEL_SIM_SCENARIO=" + scenario);
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("NIMBEL_SIM_SCENARIO=", 0) != 0)
        envStrings.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto& e : envStrings)
      env.push_back(e.data());
    env.push_back(nullptr);

    const std::string outPath = (dir_ / "stdout").string(), errPath = (dir_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << args[0];
      return {};
    }
    if (whileRunning)
      whileRunning(pid);
    Outcome outcome;
    int status = 0;
    if (waitWithin(pid, 20s, status)) {
      outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    outcome.out = readFile(outPath);
    outcome.err = readFile(errPath);
    return outcome;
  }

  static bool waitWithin(pid_t pid, std::chrono::milliseconds limit, int& status) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
      pollfd ended{pidfd, POLLIN, 0};
      ::poll(&ended, 1, static_cast<int>(limit.count()));
      ::close(pidfd);
    }
    return ::waitpid(pid, &status, WNOHANG) == pid;
  }

  fs::path path(const std::string& name) const { return dir_ / name; }
  fs::path dir_;
};

// A WAV file as the recorder leaves it: the header's sizes must match the file.
SampledAudio validWav(const fs::path& path) {
  const std::string bytes = readFile(path);
  EXPECT_GE(bytes.size(), 44u) << path;
  if (bytes.size() < 44)
    return {};
  auto le32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
      value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
  };
  EXPECT_EQ(le32(4), bytes.size() - 8) << path;
  EXPECT_EQ(le32(40), bytes.size() - 44) << path;
  if (bytes.size() == 44)
    return SampledAudio{16000, {{}}};
  auto audio = decodeWav(bytes);
  EXPECT_TRUE(audio) << path;
  if (!audio)
    return {};
  EXPECT_EQ(audio->sampleRate_hz, 16000);
  EXPECT_EQ(audio->channels.size(), 1u);
  return *audio;
}

// How much of the signal's power lies at `frequency_hz` (1 for a pure tone).
double toneShare(const std::vector<float>& samples, double rate_hz, double frequency_hz) {
  double re = 0, im = 0, energy = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    re += samples[i] * std::cos(2 * std::numbers::pi * frequency_hz * i / rate_hz);
    im += samples[i] * std::sin(2 * std::numbers::pi * frequency_hz * i / rate_hz);
    energy += samples[i] * samples[i];
  }
  return energy == 0 ? 0 : (re * re + im * im) / (energy * samples.size() / 2);
}

TEST_F(RecorderProcess, RecordsTheScenarioToneAndPrintsTheStatuses) {
  const auto outcome =
      run({"--mode", "mic-only", "--seconds", "1.2", "--out", path("take").string()},
          R"({"microphone": {"signal": {"kind": "tone", "frequencyHz": 1000, "levelDbfs": -6}}})");
  EXPECT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("status capturing: Microphone-only capture is active."),
            std::string::npos);
  EXPECT_NE(outcome.out.find("status stopped"), std::string::npos);
  EXPECT_NE(outcome.out.find("missing 0"), std::string::npos);  // plain meter lines
  EXPECT_EQ(outcome.out.find("\033["), std::string::npos);      // no terminal codes off a TTY
  EXPECT_FALSE(fs::exists(path("take-system.wav")));

  const SampledAudio audio = validWav(path("take-microphone.wav"));
  ASSERT_EQ(audio.channels.size(), 1u);
  const auto& samples = audio.channels[0];
  ASSERT_GE(samples.size(), 16000u * 8 / 10);
  // Past the resampler's start, a clean 1 kHz tone with a peak of -6 dBFS.
  const std::vector<float> middle(samples.begin() + 1600, samples.end());
  EXPECT_GT(toneShare(middle, 16000, 1000), 0.95);
  float peak = 0;
  for (float s : middle)
    peak = std::max(peak, std::abs(s));
  EXPECT_NEAR(20 * std::log10(peak), -6.0, 0.5);
}

TEST_F(RecorderProcess, CtrlCMidRunStopsTheCaptureAndLeavesValidFiles) {
  const fs::path microphone = path("take-microphone.wav");
  const auto outcome = run({"--out", path("take").string()}, "", [&](pid_t pid) {
    // Interrupt once a few frames are on disk.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline &&
           !(fs::exists(microphone) && fs::file_size(microphone) > 44 + 3 * 3200)) {
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGINT);
  });
  EXPECT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("interrupted; stopping the capture"), std::string::npos);
  EXPECT_NE(outcome.out.find("status stopped"), std::string::npos) << outcome.out;
  EXPECT_GE(validWav(microphone).channels.at(0).size(), 3u * 1600);
  // Full mode: the system file exists and is valid even though the simulated picker never
  // answers.
  validWav(path("take-system.wav"));
}

TEST_F(RecorderProcess, ExitStatusSaysWhatWentWrong) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string scenario;
    int exitCode;
    std::string said;  // on standard output or standard error
  };
  const Case cases[] = {
      {"unknown option", {"--loud"}, "", 2, "unknown option --loud"},
      {"missing capture program",
       {"--capture", "/nonexistent/capture"},
       "",
       2,
       "cannot run the capture program"},
      {"missing file to play",
       {"--mode", "voice-duplex", "--play", "/nonexistent.wav"},
       "",
       2,
       "cannot read /nonexistent.wav"},
      {"the capture reports an error",
       {"--mode", "mic-only", "--seconds", "5"},
       R"({"permission": {"granted": false}})",
       1,
       "status error: Microphone permission was not granted."},
      // echo writes an empty line (not JSON) and ends: both are reported.
      {"a capture program that is not one",
       {"--capture", "/bin/echo", "--seconds", "5"},
       "",
       1,
       "ended unexpectedly"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--out", path("take").string()});
    const Outcome outcome = run(arguments, c.scenario);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << c.name << "\n" << outcome.out << outcome.err;
    EXPECT_NE((outcome.out + outcome.err).find(c.said), std::string::npos)
        << c.name << "\n"
        << outcome.out << outcome.err;
  }
}

TEST_F(RecorderProcess, PlaysAFileInVoiceDuplexAndPrintsTheDuplexEvents) {
  // 0.5 s of 440 Hz at 48 kHz mono: 12000 samples at 24 kHz, 13 packets.
  {
    ByteBuffer body;
    for (int i = 0; i < 24000; ++i) {
      const auto s = static_cast<std::int16_t>(
          std::lround(6000 * std::sin(2 * std::numbers::pi * 440 * i / 48000.0)));
      body.push_back(static_cast<std::uint8_t>(s & 0xff));
      body.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(s) >> 8) & 0xff));
    }
    auto file = WavFile::create(path("speech.wav").string(), 48000);
    ASSERT_TRUE(file && file->append(body));
  }
  const auto outcome = run({"--mode", "voice-duplex", "--play", path("speech.wav").string(),
                            "--seconds", "2", "--out", path("take").string()});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("duplex ready"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("duplex playing response 1 packet 1"), std::string::npos);
  EXPECT_NE(outcome.out.find("duplex drained response 1 packet 13"), std::string::npos);
  EXPECT_NE(outcome.out.find("played 13 of 13 packets"), std::string::npos);
  EXPECT_GT(validWav(path("take-microphone.wav")).channels.at(0).size(), 16000u);
}

TEST_F(RecorderProcess, RawPassesTheCaptureLinesThroughUnchanged) {
  const auto outcome =
      run({"--raw", "--mode", "mic-only", "--seconds", "0.6", "--out", path("take").string()});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  std::istringstream lines(outcome.out);
  std::string line, last;
  int frames = 0;
  while (std::getline(lines, line)) {
    const auto message = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(message.is_object()) << line;
    if (message["type"] == "audio_frame")
      ++frames;
    last = line;
  }
  EXPECT_GE(frames, 3);
  EXPECT_EQ(nlohmann::json::parse(last),
            nlohmann::json({{"type", "status"}, {"state", "stopped"}}));
  // The recorder's own words go to standard error.
  EXPECT_NE(outcome.err.find("take-microphone.wav"), std::string::npos);
}

// The simulated capture in full mode: the picker answers 300 ms after it is shown, so the system
// audio starts that much after the microphone.
TEST_F(RecorderProcess, AFullCaptureLeavesFilesThatStartAndEndTogether) {
  const auto outcome = run({"--seconds", "1.5", "--out", path("take").string()});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
  if (outcome.out.find("the capture sends no capture times") != std::string::npos)
    GTEST_SKIP() << "this simulated capture sends no capture times";
  const auto microphone = validWav(path("take-microphone.wav")).channels.at(0);
  const auto system = validWav(path("take-system.wav")).channels.at(0);
  EXPECT_GE(microphone.size(), 24000u);
  // Within 50 ms of each other (the recorder makes them the same length).
  EXPECT_NEAR(static_cast<double>(microphone.size()), static_cast<double>(system.size()), 800);
  const auto leadingSilence = [](const std::vector<float>& samples) {
    return static_cast<std::size_t>(
        std::find_if(samples.begin(), samples.end(), [](float s) { return s != 0; }) -
        samples.begin());
  };
  EXPECT_LT(leadingSilence(microphone), 800u);
  EXPECT_GE(leadingSilence(system), 16000u * 250 / 1000);
}

// A capture program that answers "start" with the lines of a file and then "stopped", and keeps
// the start line it was sent. The frames are made by the test, so their times are known.
class ScriptedCapture : public RecorderProcess {
 protected:
  struct Frame {
    const char* source;
    std::int64_t sequence;
    std::optional<double> captureTime_ms;
    std::int16_t value;        // every sample...
    std::size_t click = 1600;  // ...but this one, which is full scale (1600: none)
  };

  // Writes the program and its lines; returns its path.
  std::string write(const std::vector<Frame>& frames) {
    std::ofstream lines(path("lines.jsonl"));
    for (const Frame& frame : frames) {
      ByteBuffer bytes;
      for (std::size_t i = 0; i < 1600; ++i) {
        const std::int16_t sample = i == frame.click ? std::int16_t{32767} : frame.value;
        bytes.push_back(static_cast<std::uint8_t>(sample & 0xff));
        bytes.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(sample) >> 8)));
      }
      nlohmann::json line = {
          {"type", "audio_frame"},      {"source", frame.source}, {"sequence", frame.sequence},
          {"sampleRate", 16000},        {"channels", 1},          {"encoding", "pcm_s16le"},
          {"data", encodeBase64(bytes)}};
      if (frame.captureTime_ms)
        line["captureTimeMs"] = *frame.captureTime_ms;
      lines << line.dump() << "\n";
    }
    lines << R"({"type":"status","state":"stopped"})"
          << "\n";
    const fs::path program = path("capture.sh");
    std::ofstream(program) << "#!/bin/sh\n"
                           << "IFS= read -r start\n"
                           << "printf '%s\\n' \"$start\" > '" << path("start.json").string()
                           << "'\n"
                           << "cat '" << path("lines.jsonl").string() << "'\n"
                           << "cat > /dev/null\n";
    fs::permissions(program, fs::perms::owner_all);
    return program.string();
  }

  // Both sources of a full capture, 100 ms frames. The microphone starts at 500 ms and loses its
  // frame 3; the system audio starts 230 ms later. A click at 1000 ms of the capture is in both:
  // the microphone's frame 5 at its first sample, the system's frame 2 (930 ms) 70 ms in.
  static std::vector<Frame> clickInBoth(bool stamped) {
    std::vector<Frame> frames;
    for (std::int64_t n = 0; n < 12; ++n) {
      if (n == 3)
        continue;
      frames.push_back({"microphone", n, 500.0 + 100 * n, 1000, n == 5 ? 0u : 1600u});
      if (n < 9)
        frames.push_back({"system", n, 730.0 + 100 * n, 2000, n == 2 ? 1120u : 1600u});
    }
    if (!stamped) {
      for (Frame& frame : frames)
        frame.captureTime_ms.reset();
    }
    return frames;
  }
};

std::vector<std::size_t> clicks(const std::vector<float>& samples) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] > 0.99f)
      at.push_back(i);
  }
  return at;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

TEST_F(ScriptedCapture, AlignsTheFilesByCaptureTime) {
  const std::string capture = write(clickInBoth(true));
  const auto outcome = run({"--capture", capture, "--out", path("take").string()});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
  EXPECT_EQ(nlohmann::json::parse(readFile(path("start.json")), nullptr, false),
            nlohmann::json({{"type", "start"}, {"consentConfirmed", true}, {"timestamps", true}}));

  const auto microphone = validWav(path("take-microphone.wav")).channels.at(0);
  const auto system = validWav(path("take-system.wav")).channels.at(0);
  // From 500 ms (the first time) to 1700 ms (the microphone's end), both.
  EXPECT_EQ(microphone.size(), 19200u);
  EXPECT_EQ(system.size(), 19200u);
  // The click at one place in both: 500 ms after the start of the files.
  EXPECT_EQ(clicks(microphone), std::vector<std::size_t>{8000});
  EXPECT_EQ(clicks(system), std::vector<std::size_t>{8000});
  // The dropped microphone frame is 100 ms of silence, once; the system audio begins with
  // 230 ms of silence and ends with 70 ms.
  const auto silentAt = [](const std::vector<float>& samples, std::size_t from, std::size_t to) {
    return std::all_of(samples.begin() + from, samples.begin() + to,
                       [](float s) { return s == 0; });
  };
  EXPECT_TRUE(silentAt(microphone, 4800, 6400));
  EXPECT_NE(microphone[4799], 0);
  EXPECT_NE(microphone[6400], 0);
  EXPECT_TRUE(silentAt(system, 0, 3680));
  EXPECT_NE(system[3680], 0);
  EXPECT_TRUE(silentAt(system, 18080, 19200));
  EXPECT_NE(system[18079], 0);
  EXPECT_NE(outcome.out.find("every file starts at 500.0 ms of the capture"), std::string::npos)
      << outcome.out;
  EXPECT_EQ(outcome.out.find("no capture times"), std::string::npos);
}

TEST_F(ScriptedCapture, WithoutCaptureTimesWritesTheFramesAsTheyComeAndSaysSoOnce) {
  const std::string capture = write(clickInBoth(false));
  const auto outcome = run({"--capture", capture, "--out", path("take").string()});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
  EXPECT_EQ(count(outcome.out, "the capture sends no capture times"), 1u) << outcome.out;
  // Each file from its own first frame; the dropped frame is silence; nothing is padded.
  const auto microphone = validWav(path("take-microphone.wav")).channels.at(0);
  const auto system = validWav(path("take-system.wav")).channels.at(0);
  EXPECT_EQ(microphone.size(), 19200u);
  EXPECT_EQ(system.size(), 14400u);
  EXPECT_EQ(clicks(microphone), std::vector<std::size_t>{8000});
  EXPECT_EQ(clicks(system), std::vector<std::size_t>{4320});
}

}  // namespace
}  // namespace nimbel::record
