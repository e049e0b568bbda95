/*
 * Checks the path from playback streams to the user's answer. sourceChoices turns outputs and
 * streams into choices, which pickerRows and zenityArguments lay out as rows; the binding kept in
 * an application's choice then decides through matches which streams belong to it.
 * DialogProcess::start runs an argument list as a child process and passes a Result to a callback,
 * and readZenityAnswer turns such a Result into an answer. The choice tests work on made-up
 * streams, while the DialogProcess tests start real programs such as printf and ls and read /proc,
 * so they depend on the machine they run on.
 */
#include "platform/pulse/source_picker_dialog.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <sstream>

namespace nimbel::pulse {
namespace {

using namespace std::chrono_literals;

// These two give the rows at index 1 and 2, after the one for all system audio, so application
// rows start at index 3 in the tests below. The headset's empty third field makes its name stand
// in wherever a description would be shown.
const std::vector<PlaybackOutput> kOutputs = {
    {0, "speakers", "Speakers", "speakers.monitor", ""},
    {1, "headset", "", "headset.monitor", ""},
};

PlaybackStream stream(std::uint32_t index, std::string application, std::string media,
                      std::int64_t pid = 100, std::string binary = "player",
                      std::string user = "ann") {
  PlaybackStream stream;
  stream.index = index;
  stream.application = std::move(application);
  stream.mediaName = std::move(media);
  stream.processId = pid;
  // Gives streams with different indexes different connections even when they share a process, so
  // a test that groups streams by process cannot pass by grouping connections.
  stream.client = static_cast<std::uint32_t>(index + 50);
  stream.binary = std::move(binary);
  stream.user = std::move(user);
  return stream;
}

TEST(SourceChoices, AllSystemAudioThenEachOutputThenEachApplicationProcessOnce) {
  auto module = stream(5, "loopback", "x", -1);
  module.fromApplication = false;
  auto onHeadset = stream(8, "Firefox", "Music");
  onHeadset.sink = 1;
  onHeadset.icon = "firefox";
  // Six streams make two application rows: 7, 8 and 9 belong to process 100 and 3 to process 200,
  // while 4 is dropped as process 42's own and 5 as a server module's. With the three fixed rows
  // that is five.
  const std::vector<PlaybackStream> streams = {
      stream(7, "Firefox", "Meeting"),         onHeadset,
      stream(9, "Firefox", "Meeting"),         stream(3, "Firefox", "Song", 200),
      stream(4, "NimbelCapture", "Voice", 42), module,
  };
  const auto choices = sourceChoices(kOutputs, streams, /*ownProcessId=*/42);
  ASSERT_EQ(choices.size(), 5u);
  EXPECT_EQ(choices[0].kind, SourceChoice::Kind::kAllOutputs);
  EXPECT_EQ(choices[0].label, "All system audio");
  EXPECT_EQ(choices[0].id, "all");
  EXPECT_EQ(choices[1].monitorSource, "speakers.monitor");
  EXPECT_EQ(choices[2].label, "Audio of headset") << "named when undescribed";
  // One row for each process, whatever name it shares; the process's own streams and server
  // modules' are not offered.
  const SourceChoice& first = choices[3];
  EXPECT_EQ(first.kind, SourceChoice::Kind::kApplication);
  // Streams 7 and 9 both play "Meeting", which is listed once; "Music" comes from stream 8.
  EXPECT_EQ(first.playing, "Meeting, Music") << "one row for all its streams";
  EXPECT_EQ(first.output, "Speakers, headset");
  // Only stream 8, not the first of the process, has an icon, so the row must look through its
  // streams for one.
  EXPECT_EQ(first.icon, "firefox");
  EXPECT_EQ(first.processId, 100);
  EXPECT_EQ(first.application.processIds, std::set<std::int64_t>{100});
  // Process 200 has the same name but a row of its own. The binding remembers it so that choosing
  // 100 does not take in its streams, even where program and user agree.
  EXPECT_EQ(first.application.otherProcessIds, std::set<std::int64_t>{200});
  EXPECT_EQ(choices[4].label, "Firefox");
  EXPECT_EQ(choices[4].processId, 200);
  std::set<std::string> ids;
  for (const auto& choice : choices)
    ids.insert(choice.id);
  EXPECT_EQ(ids.size(), choices.size()) << "every row answers with its own id";
  // Ids stay while the rows do, whatever else comes and goes.
  const auto later = sourceChoices(kOutputs, {streams[3]}, 42);
  // streams[3] is the stream of process 200. Its row has moved from index 4 to index 3, so an id
  // built from the position would fail here.
  EXPECT_EQ(later.back().id, choices[4].id);
}

TEST(SourceChoices, AnApplicationNamedLikeABuiltInRowIsStillAnApplicationRow) {
  const auto choices =
      sourceChoices(kOutputs, {stream(1, "All system audio", "Everything every output plays")}, -1);
  const auto rows = pickerRows(choices);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].kind, picker::Row::Kind::kBuiltin);
  EXPECT_EQ(rows[1].kind, picker::Row::Kind::kOutput);
  EXPECT_EQ(rows[3].kind, picker::Row::Kind::kApplication);
  EXPECT_EQ(rows[3].label, "All system audio");
  EXPECT_NE(rows[3].id, rows[0].id);
  EXPECT_EQ(rows[3].process, "player");
  EXPECT_EQ(rows[3].processId, 100);
  const auto arguments = zenityArguments(choices);
  // A row ends the argument list with four cells: id, label, what it is, and what it plays. The
  // last but one is therefore the third cell of the last row.
  EXPECT_EQ(arguments[arguments.size() - 2], "Application \u00b7 player \u00b7 process 100")
      << "zenity shows what a row is in a column of its own";
}

TEST(SourceChoices, ManyMediaNamesAreCountedNotListed) {
  std::vector<PlaybackStream> streams;
  for (std::uint32_t i = 0; i < 5; ++i)
    streams.push_back(stream(i, "Browser", "Tab " + std::to_string(i)));
  const auto choices = sourceChoices(kOutputs, streams, -1);
  // Three names are written out and the other 5 - 3 = 2 are counted.
  EXPECT_EQ(choices.back().playing, "Tab 0, Tab 1, Tab 2 and 2 more");
}

// The binding made when the user chooses process 100 ("player", run by ann) while process 200
// plays under the same name in another row.
TEST(ApplicationBinding, TakesTheChosenProcessAndLaterOnesOfItsProgramAndUserOnly) {
  const auto choices =
      sourceChoices(kOutputs, {stream(1, "Radio", "News"), stream(2, "Radio", "Ad", 200)}, -1);
  const ApplicationBinding& binding = choices[3].application;
  auto anonymous = stream(9, "Radio", "x", -1);
  auto module = stream(10, "Radio", "x");
  module.fromApplication = false;
  struct Case {
    const char* name;
    PlaybackStream stream;
    bool recorded;
  };
  // Process 300 is accepted; 301 differs from it in the program and 302 in the user, so each of
  // those two conditions is tested apart from the other. Streams built with the defaults are
  // process 100, "player", run by ann.
  const std::vector<Case> cases = {
      {"another stream of the chosen process", stream(3, "Renamed", "y"), true},
      {"the other process of the same name", stream(4, "Radio", "z", 200), false},
      {"a later process of the same program and user", stream(5, "Radio", "z", 300), true},
      {"a later process of another program", stream(6, "Radio", "z", 301, "fake"), false},
      {"a later process of another user", stream(7, "Radio", "z", 302, "player", "bob"), false},
      {"a stream naming no process", anonymous, false},
      {"a server module's stream", module, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(binding.matches(c.stream), c.recorded) << c.name;

  // A process that names no process id is bound by its connection.
  const auto unnamed = sourceChoices(kOutputs, {anonymous}, -1);
  EXPECT_TRUE(unnamed.back().application.matches(anonymous));
  auto otherConnection = anonymous;
  // The bound connection is 9 + 50 = 59; 60 is another one, and nothing else about the stream
  // differs.
  otherConnection.client += 1;
  EXPECT_FALSE(unnamed.back().application.matches(otherConnection));
}

TEST(ZenityArguments, RowTextsCannotBeReadAsOptionsOrBreakLines) {
  SourceChoice option;
  option.kind = SourceChoice::Kind::kApplication;
  option.id = "a0";
  option.label = "--help";
  option.playing = "line\none\u202e";
  SourceChoice longName = option;
  longName.id = "a1";
  longName.label = std::string(300, 'x');
  longName.playing = "";
  const auto arguments = zenityArguments({option, longName});
  // Must stop the test when it fails, since end() - 8 below would otherwise point before the first
  // argument.
  ASSERT_GE(arguments.size(), 8u);
  EXPECT_EQ(arguments.front(), "zenity");
  const std::vector<std::string> rows(arguments.end() - 8, arguments.end());
  EXPECT_EQ(rows[0], "a0");
  // The leading space keeps the label from starting with dashes, which zenity would parse as an
  // option.
  EXPECT_EQ(rows[1], " --help");
  EXPECT_EQ(rows[2], "Application");
  EXPECT_EQ(rows[3], "line one") << "no line break, no reordering mark";
  // 300 characters are cut to 120: 119 of the label and the ellipsis.
  EXPECT_EQ(rows[5], std::string(119, 'x') + "\u2026");
  EXPECT_EQ(rows[7], " ") << "an empty cell is still an argument of its own";
}

TEST(ReadZenityAnswer, ExitStatusAndWordsSayWhatTheUserDid) {
  struct Case {
    const char* name;
    DialogProcess::Result result;
    DialogAnswer::Kind kind;
    std::string text;  // the id, or the reason
  };
  // Status 1 stands for both a closed dialog and a missing display, so the error output has to
  // decide: a Gtk-Message line is still a cancel, "cannot open display" a failure. A crash gives
  // the last line of its errors as the reason, and a silent end gives the status.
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
      {"no display named",
       {true, 1, "", "(zenity:12): Gtk-WARNING **: cannot open display: \n"},
       DialogAnswer::Kind::kFailed,
       "cannot open display:"},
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
  // Shared with the callback, so that a result arriving after this function gave up at its
  // deadline still finds a promise to fill. The callback may run only once, because a second
  // set_value throws.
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
  // printf repeats its format for each further argument, so a single bar shows that the text
  // arrived as one word.
  EXPECT_EQ(printed->output, "a b; echo no|");

  // cat copies its input until it ends. With a terminal inherited as input it would wait until the
  // deadline instead of returning at once.
  const auto reading = runDialog({"cat"}, error);
  ASSERT_TRUE(reading) << error;
  EXPECT_EQ(reading->output, "") << "standard input is /dev/null, not the process's own";

  const auto failing = runDialog({"ls", "/no/such/folder"}, error);
  ASSERT_TRUE(failing) << error;
  EXPECT_NE(failing->exitStatus, 0);
  EXPECT_NE(failing->errors.find("/no/such/folder"), std::string::npos);

  // The sleep lasts as long as runDialog's deadline, so a result in time depends on close ending
  // the child.
  const auto closed = runDialog({"sleep", "30"}, error, /*closeAtOnce=*/true);
  ASSERT_TRUE(closed) << "a closed dialog ends and is reaped";
  // Leaves open whether the child dies by a signal or exits with an error; only a normal exit with
  // status 0 is ruled out.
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
    // In a line ending in "0 -> /dev/null" the number lies between the last space before the arrow
    // and the arrow itself; the target starts four characters after the arrow's position.
    const auto name = line.rfind(' ', arrow - 1);
    open[std::stoi(line.substr(name + 1, arrow - name - 1))] = line.substr(arrow + 4);
  }
  // Drops the descriptor ls opened to read the folder, whose target is the fd folder itself.
  std::erase_if(open, [](const auto& fd) { return fd.second.ends_with("/fd"); });
  // A leaked temporary file or pipe end would appear here as a fourth entry.
  ASSERT_EQ(open.size(), 3u) << listed->output;
  EXPECT_EQ(open[0], "/dev/null");
  EXPECT_TRUE(open[1].starts_with("pipe:")) << open[1];
  EXPECT_TRUE(open[2].starts_with("pipe:")) << open[2];
}

}  // namespace
}  // namespace nimbel::pulse
