/*
 * Checks how a PulseAudio error code becomes a failure kind, and how PendingStart holds the
 * callbacks of starts that have no answer yet. Callbacks go in through add() and leave through
 * answer(), which runs them at once, or answerStopped(), which leaves the answer to the main
 * queue. Either way the holder is empty afterwards and tests false.
 */
#include "platform/pulse/pulse_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/sim/manual_main_queue.h"

namespace nimbel::pulse {
namespace {

using Kind = PlatformFailure::Kind;

TEST(PulseFailureKind, ARefusedAccessIsADenialAndAMissingServerOrSourceIsUnavailable) {
  const struct {
    int serverError;
    Kind kind;
  } cases[] = {
      {PA_ERR_ACCESS, Kind::kDenied},
      {PA_ERR_CONNECTIONREFUSED, Kind::kUnavailable},
      {PA_ERR_CONNECTIONTERMINATED, Kind::kUnavailable},
      {PA_ERR_NOENTITY, Kind::kUnavailable},
      {PA_ERR_INVALID, Kind::kOther},
      {PA_ERR_TIMEOUT, Kind::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureKind(c.serverError), c.kind) << pa_strerror(c.serverError);
  }
}

TEST(PendingStart, OverlappingStartsShareOneAnswerGivenOnce) {
  PendingStart pending;
  std::vector<std::optional<PlatformFailure>> answers;
  const auto record = [&answers](std::optional<PlatformFailure> failure) {
    answers.push_back(failure);
  };
  EXPECT_FALSE(pending);
  pending.add(record);
  pending.add(record);
  EXPECT_TRUE(pending);
  pending.answer(PlatformFailure{Kind::kDenied, "Access denied"});
  pending.answer(std::nullopt);  // owes nothing any more
  // Two answers, not four: the first answer() emptied the list, so the later nullopt reached no
  // callback.
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Kind::kDenied);
    EXPECT_EQ(answer->words, "Access denied");
  }
  EXPECT_FALSE(pending);
}

TEST(PendingStart, AStopFirstAnswersTheStartAsFailedOnTheMainQueueNeverInsideTheCall) {
  ManualMainQueue mainQueue;
  PendingStart pending;
  // The outer optional tells whether the callback ran, the inner one whether it carried a failure.
  std::optional<std::optional<PlatformFailure>> answer;
  pending.add([&answer](std::optional<PlatformFailure> failure) { answer = failure; });
  pending.answerStopped(mainQueue);
  // The callback has left pending but still waits in the queue.
  EXPECT_FALSE(answer);
  EXPECT_FALSE(pending);
  mainQueue.runUntilIdle();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->words, pa_strerror(PA_ERR_KILLED));
}

}  // namespace
}  // namespace nimbel::pulse
