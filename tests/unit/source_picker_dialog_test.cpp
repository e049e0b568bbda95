#include "platform/pulse/source_picker_dialog.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <sstream>

namespace nimbel::pulse {
namespace {

using namespace std::chrono_literals;

const std::vector<PlaybackOutput> kOutputs = {
    {0, "speakers", "Speakers", "speakers.monitor"},
    {1, "headset", "", "headset.monitor"},
};

PlaybackStream stream(std::uint32_t index, std::string application, std::string media,
                      std::int64_t pid = 100, bool fromApplication = true) {
  return {index, 0, fromApplication, std::move(application), std::move(media), pid};
}

TEST(SourceChoices, DefaultOutputFirstThenOtherOutputsThenEachApplicationOnce) {
  const std::vector<PlaybackStream> streams = {
      stream(7, "Firefox", "Meeting"),
      stream(8, "Firefox", "Music"),
      stream(9, "Firefox", "Meeting"),
      stream(3, "Audacious", "Song"),
      stream(4, "NimbelCapture", "Voice", /*pid=*/42),
      stream(5, "loopback", "x", -1, false),
  };
  const auto choices = sourceChoices("headset", kOutputs, streams, /*ownProcessId=*/42);
  ASSERT_EQ(choices.size(), 4u);
  EXPECT_EQ(choices[0].label, "All system audio");
  EXPECT_EQ(choices[0].monitorSource, "headset.monitor")
      << "the default output, whatever its place";
  EXPECT_EQ(choices[0].playing, "Everything played through headset") << "named when undescribed";
  EXPECT_EQ(choices[1].label, "Audio of Speakers");
  EXPECT_EQ(choices[1].monitorSource, "speakers.monitor");
  // Applications by name; the process's own streams and server modules' are not offered.
  EXPECT_EQ(choices[2].kind, SourceChoice::Kind::kApplication);
  EXPECT_EQ(choices[2].application, "Audacious");
  EXPECT_EQ(choices[3].application, "Firefox");
  EXPECT_EQ(choices[3].playing, "Meeting, Music") << "one row for all its streams";
  // Every row answers with its own id.
  for (std::size_t i = 0; i < choices.size(); ++i)
    for (std::size_t j = i + 1; j < choices.size(); ++j)
      EXPECT_NE(choices[i].id, choices[j].id);
}

TEST(SourceChoices, ManyMediaNamesAreCountedNotListed) {
  std::vector<PlaybackStream> streams;
  for (std::uint32_t i = 0; i < 5; ++i)
    streams.push_back(stream(i, "Browser", "Tab " + std::to_string(i)));
  const auto choices = sourceChoices("speakers", kOutputs, streams, -1);
  EXPECT_EQ(choices.back().playing, "Tab 0, Tab 1, Tab 2 and 2 more");
}

TEST(ZenityArguments, RowTextsCannotBeReadAsOptionsOrBreakLines) {
  const std::vector<SourceChoice> choices = {
      {SourceChoice::Kind::kApplication, "a0", "--help", "line\none", {}, "--help"},
      {SourceChoice::Kind::kApplication, "a1", std::string(300, 'x'), "", {}, "long"},
  };
  const auto arguments = zenityArguments(choices);
  ASSERT_GE(arguments.size(), 6u);
  EXPECT_EQ(arguments.front(), "zenity");
  const std::vector<std::string> rows(arguments.end() - 6, arguments.end());
  EXPECT_EQ(rows[0], "a0");
  EXPECT_EQ(rows[1], " --help");
  EXPECT_EQ(rows[2], "line one");
  EXPECT_EQ(rows[4].size(), 120u + std::string("\u2026").size());
  EXPECT_EQ(rows[5], " ") << "an empty cell is still an argument of its own";
}

TEST(ReadZenityAnswer, ExitStatusAndWordsSayWhatTheUserDid) {
  struct Case {
    const char* name;
    DialogProcess::Result result;
    DialogAnswer::Kind kind;
    std::string text;  // the id, or the reason
  };
  const std::vector<Case> cases = {
      {"row chosen", {true, 0, "a3\n", ""}, DialogAnswer::Kind::kChosen, "a3"},
      {"OK without a row", {true, 0, "\n", ""}, DialogAnswer::Kind::kNothingChosen, ""},
      {"closed",
       {true, 1, "", "Gtk-Message: mapped without a transient parent\n"},
       DialogAnswer::Kind::kCancelled,
       ""},
      {"no display",
       {true, 1, "", "(zenity:12): Gtk-WARNING **: 19:50:19.433: cannot open display: :9\n"},
       DialogAnswer::Kind::kFailed,
       "cannot open display: :9"},
      {"crashed with words",
       {false, -1, "", "first\nSegmentation fault\n"},
       DialogAnswer::Kind::kFailed,
       "Segmentation fault"},
      {"ended silently",
       {true, 255, "", ""},
       DialogAnswer::Kind::kFailed,
       "The source picker dialog ended with status 255"},
  };
  for (const auto& c : cases) {
    const DialogAnswer answer = readZenityAnswer(c.result);
    EXPECT_EQ(answer.kind, c.kind) << c.name;
    EXPECT_EQ(c.kind == DialogAnswer::Kind::kFailed ? answer.reason : answer.id, c.text) << c.name;
  }
}

// Starts `argv` and waits (with a deadline) for its end.
std::optional<DialogProcess::Result> runDialog(const std::vector<std::string>& argv,
                                               std::string& error, bool closeAtOnce = false) {
  auto promise = std::make_shared<std::promise<DialogProcess::Result>>();
  auto future = promise->get_future();
  auto dialog = DialogProcess::start(
      argv, [promise](DialogProcess::Result result) { promise->set_value(std::move(result)); },
      error);
  if (!dialog)
    return std::nullopt;
  if (closeAtOnce)
    dialog->close();
  if (future.wait_for(30s) != std::future_status::ready)
    return std::nullopt;
  return future.get();
}

TEST(DialogProcess, RunsWithoutAShellAndReportsOutputStatusAndEnd) {
  std::string error;
  // The argument is handed over as one word: nothing of it is run.
  const auto printed = runDialog({"printf", "%s|", "a b; echo no"}, error);
  ASSERT_TRUE(printed) << error;
  EXPECT_TRUE(printed->exited);
  EXPECT_EQ(printed->exitStatus, 0);
  EXPECT_EQ(printed->output, "a b; echo no|");

  const auto reading = runDialog({"cat"}, error);
  ASSERT_TRUE(reading) << error;
  EXPECT_EQ(reading->output, "") << "standard input is /dev/null, not the process's own";

  const auto failing = runDialog({"ls", "/no/such/folder"}, error);
  ASSERT_TRUE(failing) << error;
  EXPECT_NE(failing->exitStatus, 0);
  EXPECT_NE(failing->errors.find("/no/such/folder"), std::string::npos);

  const auto closed = runDialog({"sleep", "30"}, error, /*closeAtOnce=*/true);
  ASSERT_TRUE(closed) << "a closed dialog ends and is reaped";
  EXPECT_FALSE(closed->exited && closed->exitStatus == 0);

  EXPECT_FALSE(runDialog({"no-such-dialog-program"}, error));
  EXPECT_EQ(error, "no-such-dialog-program: No such file or directory");
}

// A descriptor this process holds without close-on-exec (as a host may hand it over) never
// reaches the dialog: it has its three standard streams and nothing else.
TEST(DialogProcess, InheritsNothingButItsOwnStandardStreams) {
  char path[] = "/tmp/nimbel-inherited-XXXXXX";
  const int inherited = ::mkstemp(path);  // open without close-on-exec
  ASSERT_GE(inherited, 0);
  ::unlink(path);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);

  std::string error;
  // ls lists its own descriptors, and one more for the folder it reads.
  const auto listed = runDialog({"ls", "-l", "/proc/self/fd"}, error);
  ::close(inherited);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  ASSERT_TRUE(listed) << error;
  std::map<int, std::string> open;
  std::istringstream lines(listed->output);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos)
      continue;  // the "total" line
    const auto name = line.rfind(' ', arrow - 1);
    open[std::stoi(line.substr(name + 1, arrow - name - 1))] = line.substr(arrow + 4);
  }
  std::erase_if(open, [](const auto& fd) { return fd.second.ends_with("/fd"); });
  ASSERT_EQ(open.size(), 3u) << listed->output;
  EXPECT_EQ(open[0], "/dev/null");
  EXPECT_TRUE(open[1].starts_with("pipe:")) << open[1];
  EXPECT_TRUE(open[2].starts_with("pipe:")) << open[2];
}

}  // namespace
}  // namespace nimbel::pulse
