// nimbel-picker, the source picker's window, on a virtual X display with a window manager: this
// test plays the capture process's side of the pipe and the user's hands (xdotool).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse/picker_protocol.h"
#include "virtual_display.h"

// Runs the picker program as a child process on a private X display and checks what it answers
// over a pair of pipes. `Program` spawns and reaps a process with a controlled environment, and
// `Picker` wraps one with pipes on its standard input and output. A window test sends a title and
// rows, waits for the picker to say it is shown, finds the window by title, presses keys and then
// reads the answer. The last two tests spawn their processes without `Picker`, because they need a
// killable parent or a display that does not exist.
extern char** environ;

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using pulse::picker::Answer;
using pulse::picker::Row;
using testing::VirtualDisplay;

// The name before the colon is the one `open` sends with encodeTitle. Change both together, or no
// window will be found.
const char* const kTitle = "Quillora: choose what to record";

// Builds the null-terminated array that posix_spawnp takes for arguments and environment. The
// entries point into `strings`, which must therefore outlive the result and not be changed while
// it is in use.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) {
    result.push_back(s.data());
  }
  result.push_back(nullptr);
  return result;
}

// The environment of this process with `settings` ("NAME=value") in place of its own, and no
// display but the one they name.
std::vector<std::string> environmentWith(const std::vector<std::string>& settings) {
  // Names keep their "=" so that only the whole name matches: "DISPLAY=:5" gives the prefix
  // "DISPLAY=", which leaves a variable such as DISPLAYS alone. Both display variables are dropped
  // even if no setting replaces them, so the desktop running the tests is never used by accident.
  // Each setting needs an "=", since without one the prefix is empty and matches every inherited
  // variable.
  std::vector<std::string> replaced = {"DISPLAY=", "WAYLAND_DISPLAY="};
  for (const auto& setting : settings) {
    replaced.push_back(setting.substr(0, setting.find('=') + 1));
  }
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string text = *variable;
    if (std::none_of(replaced.begin(), replaced.end(),
                     [&](const std::string& name) { return text.rfind(name, 0) == 0; })) {
      environment.push_back(text);
    }
  }
  environment.insert(environment.end(), settings.begin(), settings.end());
  return environment;
}

// Whether `pid` has ended (gone, or a zombie that its new parent has yet to reap).
bool ended(pid_t pid) {
  // A process that is gone has no status file, so the loop reads nothing and the function returns
  // true. A zombie still has one, with a line such as "State: Z (zombie)". Living states such as
  // "S (sleeping)" contain no capital Z or X.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) {
      return line.find('Z') != std::string::npos || line.find('X') != std::string::npos;
    }
  }
  return true;
}

// Polls /proc instead of calling waitpid, so it also works for a process that is not a child of
// this test, such as a picker started by a shell.
bool endsWithin(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ended(pid)) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A program started on the display; ended by its pid when this goes away.
class Program {
 public:
  // Without a descriptor, standard input and output go to /dev/null. Standard error always does. A
  // descriptor passed in is duplicated for the child and still belongs to the caller, who has to
  // close its own copy.
  Program(std::vector<std::string> argv, const std::vector<std::string>& settings, int stdinFd = -1,
          int stdoutFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (stdoutFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    auto environment = environmentWith(settings);
    auto envp = pointers(environment);
    auto args = pointers(argv);
    // posix_spawnp reports failure through its return value and looks up a bare name such as
    // "openbox" in PATH. After a failure pid_ is -1, which tells the destructor that there is
    // nothing to kill.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) {
      // SIGKILL cannot be ignored, so the waitpid that follows does not hang on a program that
      // refuses to end. It also leaves no zombie behind.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it exits before `timeout`; its status in `status`.
  bool exitsWithin(std::chrono::milliseconds timeout, int* status = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        // waitpid has just reaped the process and its pid may be reused, so it is forgotten here
        // to keep the destructor from killing a stranger. From now on pid() returns -1.
        pid_ = -1;
        if (status != nullptr) {
          *status = raw;
        }
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// nimbel-picker with this test as its capture process.
class Picker {
 public:
  explicit Picker(const VirtualDisplay& display) {
    int input[2];
    int output[2];
    // O_CLOEXEC keeps the test's own ends out of the spawned programs, while the copies made by
    // dup2 on descriptors 0 and 1 stay open. If the picker inherited the writing end of its own
    // input, closeInput could never give it an end of file.
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    program_ = std::make_unique<Program>(
        std::vector<std::string>{NIMBEL_PICKER_PATH, "--parent", std::to_string(getpid())},
        display.environment(), input[0], output[1]);
    // The picker has its own copies by now. With output[1] closed here, its exit shows up as end
    // of file in `answer` instead of a wait until the deadline.
    close(input[0]);
    close(output[1]);
    toPicker_ = input[1];
    fromPicker_ = output[0];
  }
  ~Picker() {
    closeInput();
    close(fromPicker_);
  }

  // ASSERT_EQ returns only from this function, so after a failed write the test is marked as
  // failed but the caller goes on.
  void send(const std::string& line) {
    ASSERT_EQ(write(toPicker_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void closeInput() {
    if (toPicker_ >= 0) {
      close(toPicker_);
      // Marks the descriptor as closed, so that the destructor does not close it a second time
      // after a test has ended the input itself.
      toPicker_ = -1;
    }
  }
  // The next answer, or nothing at the deadline or the end of its output.
  std::optional<Answer> answer(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // One read may bring several lines or part of one. Whole lines queue up here and are handed
      // out one per call, before the deadline is looked at, while the splitter is kept across
      // calls for what follows.
      if (!lines_.empty()) {
        const std::string line = lines_.front();
        lines_.erase(lines_.begin());
        return pulse::picker::decodeAnswer(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        return std::nullopt;
      }
      pollfd poller{fromPicker_, POLLIN, 0};
      if (poll(&poller, 1, static_cast<int>(left.count())) <= 0) {
        // A timeout or an interrupted poll leads back to the deadline check above, which decides
        // whether to give up.
        continue;
      }
      char chunk[4096];
      const ssize_t got = read(fromPicker_, chunk, sizeof chunk);
      if (got <= 0) {
        return std::nullopt;
      }
      for (auto& line : splitter_.feed({chunk, static_cast<std::size_t>(got)})) {
        lines_.push_back(std::move(line));
      }
    }
  }
  bool waitShown() {
    // Takes the first answer off the queue whatever its kind, so it must be called before any key
    // is pressed. The next `answer` is then the user's choice.
    const auto shown = answer(20s);
    return shown && shown->kind == Answer::Kind::kShown;
  }
  Program& process() { return *program_; }

 private:
  std::unique_ptr<Program> program_;
  int toPicker_ = -1;
  int fromPicker_ = -1;
  pulse::picker::LineSplitter splitter_;
  std::vector<std::string> lines_;
};

// This builder and the two below fill Row by position, so a change to the order of its fields must
// be repeated in all three. Rows that belong to no process carry the pid -1.
Row builtIn() {
  return {"all",
          Row::Kind::kBuiltin,
          "All system audio",
          "Everything every output plays",
          {},
          {},
          {},
          -1,
          {}};
}
Row output(const std::string& id, const std::string& name) {
  return {id,
          Row::Kind::kOutput,
          "Audio of " + name,
          "Everything played through " + name,
          {},
          {},
          {},
          -1,
          {}};
}
Row application(const std::string& id, const std::string& name, std::int64_t pid,
                const std::string& icon = {}) {
  return {id, Row::Kind::kApplication, name, "Playing", "Speakers", icon, "paplay", pid, 0.3};
}

// GoogleTest makes a new fixture for each test, so every test has its own display and window
// manager. Repeated cases within one test share them.
class PickerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so the tests may rely on
    // display_ and windowManager_ being set.
    if (!testing::virtualDisplayToolsInstalled() ||
        std::system("command -v openbox >/dev/null") != 0) {
      GTEST_SKIP() << "Xvfb, openbox, xdotool or ImageMagick missing (scripts/install-deps.sh)";
    }
    display_ = std::make_unique<VirtualDisplay>();
    windowManager_ =
        std::make_unique<Program>(std::vector<std::string>{"openbox"}, display_->environment());
  }

  // Starts the picker with a title and `rows`, and waits for its window.
  std::optional<VirtualDisplay::Window> open(Picker& picker, const std::vector<Row>& rows,
                                             const std::string& selected) {
    picker.send(pulse::picker::encodeTitle({"Quillora", true}));
    picker.send(pulse::picker::encodeRows(rows, selected));
    if (!picker.waitShown()) {
      ADD_FAILURE() << "the picker did not say it is shown";
      return std::nullopt;
    }
    auto window = display_->waitForWindow(kTitle, 20s);
    EXPECT_TRUE(window) << "no window titled " << kTitle;
    return window;
  }

  std::unique_ptr<VirtualDisplay> display_;
  // Declared after display_ and so destroyed before it: the window manager is ended while its
  // display still exists.
  std::unique_ptr<Program> windowManager_;
};

// The second faked name begins with U+202E, the right-to-left override, which makes its reversed
// letters read "All system audio" on screen.
TEST_F(PickerWindow, EnterOnOpeningChoosesThePreselectedRow) {
  struct Case {
    const char* what;
    std::string selected;
    std::string chosen;
  };
  // The faked row comes first in the list and looks like the built-in row by name: the built-in
  // row still leads, apart from every application.
  const std::vector<Row> rows = {application("a9", "All system audio", 900),
                                 application("a3", "\u202eoidua metsys llA", 300), builtIn(),
                                 output("o1", "HDMI"), application("a4", "Firefox", 400)};
  // The built-in row is third in the list as sent. A window that simply opened on the first row
  // sent would answer "a9" in the last two cases, not "all".
  for (const Case& c : {Case{"the current choice", "a4", "a4"},
                        Case{"nothing named: the first built-in row", "", "all"},
                        Case{"an unknown id: the first built-in row", "a77", "all"}}) {
    Picker picker(*display_);
    const auto window = open(picker, rows, c.selected);
    ASSERT_TRUE(window) << c.what;
    ASSERT_TRUE(display_->press(window->id, "Return")) << c.what;
    const auto answer = picker.answer(20s);
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->kind, Answer::Kind::kChosen) << c.what;
    EXPECT_EQ(answer->id, c.chosen) << c.what;
    // As a wait status, -1 does not count as a normal exit, so the check of the exit code fails
    // too if the picker never ends.
    int status = -1;
    EXPECT_TRUE(picker.process().exitsWithin(20s, &status)) << c.what;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
    // The next case opens a window with the same title on the same display, and a leftover one
    // could be mistaken for it.
    ASSERT_TRUE(display_->waitUntilGone(kTitle, 20s)) << c.what;
  }
}

// The window shows all, o1, a5, a6 after the update, so Down from o1 reaches a5. A highlight reset
// to "all" would give o1, and rows kept in the order sent would give a6.
TEST_F(PickerWindow, RowsAppearInPlaceKeepingTheHighlight) {
  Picker picker(*display_);
  const auto window = open(picker, {builtIn(), output("o1", "HDMI")}, "all");
  ASSERT_TRUE(window);
  ASSERT_TRUE(display_->press(window->id, "Down")) << "the user highlights the second row";
  // Applications start playing while the window is open, one before the highlighted row.
  picker.send(pulse::picker::encodeRows(
      {builtIn(), application("a5", "Rhythmbox", 500, "rhythmbox"), output("o1", "HDMI"),
       application("a6", "Firefox", 600, "firefox")},
      "all"));
  picker.send(pulse::picker::encodeLevels({{"a5", 0.8}}));
  // The same window of the same process, and the highlight and the keyboard stayed where the
  // user put them: one more Down goes from the output to the first application (the system's
  // rows lead, whatever the order of the list).
  const auto same = display_->waitForWindow(kTitle, 20s);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->id, window->id);
  EXPECT_EQ(same->pid, std::to_string(picker.process().pid()));
  ASSERT_TRUE(display_->press(window->id, "Down Return"));
  const auto answer = picker.answer(20s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, Answer::Kind::kChosen);
  EXPECT_EQ(answer->id, "a5");
}

TEST_F(PickerWindow, TypingFindsANewRow) {
  Picker picker(*display_);
  const auto window = open(picker, {builtIn(), application("a1", "Firefox", 100)}, "all");
  ASSERT_TRUE(window);
  picker.send(pulse::picker::encodeRows(
      {builtIn(), application("a1", "Firefox", 100), application("a2", "Rhythmbox", 200)}, "all"));
  // The highlight starts on "all", so Return would choose that row if the letters were not used as
  // a search. They are typed in lower case, and must still find "Rhythmbox".
  ASSERT_TRUE(display_->press(window->id, "r h y t h m Return"));
  const auto answer = picker.answer(20s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, Answer::Kind::kChosen);
  EXPECT_EQ(answer->id, "a2");
}

TEST_F(PickerWindow, EscapeAndTheCloseButtonCancel) {
  for (const char* keys : {"Escape", "alt+F4"}) {
    Picker picker(*display_);
    const auto window = open(picker, {builtIn()}, "all");
    ASSERT_TRUE(window) << keys;
    ASSERT_TRUE(display_->press(window->id, keys)) << keys;
    const auto answer = picker.answer(20s);
    ASSERT_TRUE(answer) << keys;
    EXPECT_EQ(answer->kind, Answer::Kind::kCancelled) << keys;
    EXPECT_TRUE(picker.process().exitsWithin(20s)) << keys;
    // The picker has exited, so this normally returns at end of file without using the two
    // seconds. A second line written before the exit would still be read and fail the check.
    EXPECT_FALSE(picker.answer(2s)) << keys << ": one answer, then nothing";
  }
}

// Covers both ways the capture side can end the window: end of file on its input, and an explicit
// close message with the pipe still open.
TEST_F(PickerWindow, EndsWithoutAnAnswerWhenItsInputEndsOrItIsClosed) {
  for (const bool closeMessage : {false, true}) {
    Picker picker(*display_);
    ASSERT_TRUE(open(picker, {builtIn()}, "all"));
    if (closeMessage) {
      picker.send(pulse::picker::encodeClose());
    } else {
      picker.closeInput();
    }
    int status = -1;
    EXPECT_TRUE(picker.process().exitsWithin(20s, &status)) << closeMessage;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << closeMessage;
    EXPECT_FALSE(picker.answer(1s)) << "no answer: nobody asked";
    EXPECT_TRUE(display_->waitUntilGone(kTitle, 20s));
  }
}

// The capture process killed, at once or once the window is up, while this test still holds the
// pipe open: the window must go with its parent.
TEST_F(PickerWindow, EndsWhenItsParentIsKilled) {
  // A shell without job control gives background commands /dev/null as input, so the script saves
  // its own as descriptor 3 and hands that to the picker. `$0` is the picker's path, `$$` the
  // shell's pid and `$!` the picker's. The final wait keeps the shell alive until it is killed.
  for (const bool waitForWindow : {false, true}) {
    int input[2];
    int output[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    // A shell stands in for the capture process: it starts the picker and says its pid.
    Program parent({"/bin/sh", "-c", "exec 3<&0; \"$0\" --parent $$ <&3 3<&- & echo $!; wait",
                    NIMBEL_PICKER_PATH},
                   display_->environment(), input[0], output[1]);
    close(input[0]);
    close(output[1]);
    std::string pidText;
    char c;
    pollfd poller{output[0], POLLIN, 0};
    // Reads one byte at a time to stop right at the newline that ends the pid, because the picker
    // writes to the same pipe.
    while (poll(&poller, 1, 20000) > 0 && read(output[0], &c, 1) == 1 && c != '\n') {
      pidText += c;
    }
    ASSERT_FALSE(pidText.empty());
    const pid_t picker = static_cast<pid_t>(std::stol(pidText));
    if (waitForWindow) {
      // 26 is the length of the text in bytes, 25 of JSON and the newline, and has to change with
      // it. No title message is sent, so the searches here use only the part of the title without
      // an application name.
      ASSERT_TRUE(write(input[1], "{\"type\":\"rows\",\"rows\":[]}\n", 26) == 26);
      ASSERT_TRUE(display_->waitForWindow("choose what to record", 20s));
    }
    kill(parent.pid(), SIGKILL);
    EXPECT_TRUE(endsWithin(picker, 20s)) << "waited for the window: " << waitForWindow;
    EXPECT_TRUE(display_->waitUntilGone("choose what to record", 20s));
    // Reached only if the check above failed. `parent` kills just the shell, so the picker has to
    // be ended here or it would outlive the test.
    if (!ended(picker)) {
      kill(picker, SIGKILL);
    }
    close(input[1]);
    close(output[0]);
  }
}

// Without a display the picker says so and ends, so that the capture can explain it.
TEST(PickerWithoutDisplay, SaysItCannotShowItself) {
  // environmentWith removes both display variables first, so each case leaves the picker exactly
  // one display to try, and that one does not exist.
  for (const char* display : {"DISPLAY=:9999", "WAYLAND_DISPLAY=nimbel-nowhere"}) {
    int input[2];
    int output[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    Program picker({NIMBEL_PICKER_PATH}, {display}, input[0], output[1]);
    close(input[0]);
    close(output[1]);
    std::string line;
    char c;
    pollfd poller{output[0], POLLIN, 0};
    while (poll(&poller, 1, 20000) > 0 && read(output[0], &c, 1) == 1 && c != '\n') {
      line += c;
    }
    const auto answer = pulse::picker::decodeAnswer(line);
    ASSERT_TRUE(answer) << display << ": " << line;
    EXPECT_EQ(answer->kind, Answer::Kind::kFailed) << display;
    EXPECT_EQ(answer->reason, Answer::Failure::kNoDisplay) << display;
    // input[1] is still open at this point, so the picker has to end because of the missing
    // display and not because its input ended.
    EXPECT_TRUE(picker.exitsWithin(20s)) << display;
    close(input[1]);
    close(output[0]);
  }
}

}  // namespace
}  // namespace nimbel
