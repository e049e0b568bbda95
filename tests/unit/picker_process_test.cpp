#include "platform/pulse/picker_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace nimbel::pulse {
namespace {

using namespace std::chrono_literals;
using picker::Answer;

// A stand-in for the window: a shell script speaking the pipe (the "--parent PID" the process
// appends become the script's $0 and $1).
struct Window {
  std::shared_ptr<PickerProcess> process;
  std::mutex mutex;
  std::vector<Answer> answers;
  std::promise<void> heard;
  std::future<void> firstAnswer = heard.get_future();
  std::promise<int> end;
  std::future<int> ended = end.get_future();

  explicit Window(const std::string& script) {
    signal(SIGPIPE, SIG_IGN);  // as the capture process does: a window gone is a failed write
    std::string error;
    process = PickerProcess::start(
        {"/bin/sh", "-c", script},
        [this](const Answer& answer) {
          std::lock_guard lock(mutex);
          answers.push_back(answer);
          if (answers.size() == 1) {
            heard.set_value();
          }
        },
        [this](int status) { end.set_value(status); }, error);
    EXPECT_TRUE(process) << error;
  }
  std::optional<int> exitStatus() {
    if (ended.wait_for(30s) != std::future_status::ready) {
      return std::nullopt;
    }
    return ended.get();
  }
};

TEST(PickerProcess, SendsMessagesAndHearsAnswersInOrder) {
  // Echoes what it reads as answers, so that both directions are seen; its parent is this process.
  Window run(R"(test "$1" = "$PPID" || exit 9
             printf '{"type":"shown"}\n'
             read first; read second
             printf '%s\n%s\n' "$first" "$second" | sed 's/rows/chosen/; s/close/cancelled/')");
  ASSERT_TRUE(run.process);
  EXPECT_TRUE(run.process->send(R"({"type":"rows","id":"a1"})"
                                "\n"));
  EXPECT_TRUE(run.process->send(picker::encodeClose()));
  EXPECT_EQ(run.exitStatus(), 0);
  const std::vector<Answer> expected = {{Answer::Kind::kShown, {}, {}},
                                        {Answer::Kind::kChosen, "a1", {}},
                                        {Answer::Kind::kCancelled, {}, {}}};
  EXPECT_EQ(run.answers, expected);
  EXPECT_FALSE(run.process->send(picker::encodeClose())) << "the window is gone";
}

TEST(PickerProcess, ClosingEndsTheInputOfThatWindowAlone) {
  // Once shown, neither script can be ended by SIGTERM: only the end of its input ends it.
  const char* script = R"(trap '' TERM; printf '{"type":"shown"}\n'; cat >/dev/null)";
  Window first(script);
  Window second(script);
  ASSERT_TRUE(first.process && second.process);
  ASSERT_EQ(first.firstAnswer.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.firstAnswer.wait_for(30s), std::future_status::ready);
  first.process->close();
  EXPECT_EQ(first.exitStatus(), 0) << "the second window must not hold the first one's input";
  EXPECT_EQ(second.ended.wait_for(0s), std::future_status::timeout);
  second.process->close();
  EXPECT_EQ(second.exitStatus(), 0);
}

TEST(PickerProcess, AProgramThatCannotStartSaysWhy) {
  std::string error;
  EXPECT_FALSE(PickerProcess::start(
      {"/nonexistent/nimbel-picker"}, [](const Answer&) {}, [](int) {}, error));
  EXPECT_NE(error.find("/nonexistent/nimbel-picker: "), std::string::npos) << error;
}

TEST(PickerProcess, NamesProcessesForTheTitle) {
  EXPECT_FALSE(processName(getpid()).empty());
  EXPECT_EQ(processName(-1), "");
}

}  // namespace
}  // namespace nimbel::pulse
