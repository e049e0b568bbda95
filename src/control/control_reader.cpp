/*
 * Cuts a byte stream into lines wherever the chunks happen to break, decodes each line and posts
 * the command to the main queue. End of input takes the same route as a made-up "stop", posted
 * behind the commands already accepted.
 */
#include "control/control_reader.h"

#include <utility>

#include "output/status_text.h"

namespace nimbel {

ControlReader::ControlReader(MainQueue& mainQueue, BoundedJSONWriter& writer, CommandHandler handle)
    : mainQueue_(mainQueue), writer_(writer), handle_(std::move(handle)) {}

void ControlReader::onBytes(std::string_view chunk) {
  pending_.append(chunk);
  std::size_t line_start = 0;
  for (std::size_t lf = pending_.find('\n'); lf != std::string::npos;
       lf = pending_.find('\n', line_start)) {
    // The view points into pending_, so erasing waits until the loop ends. With "a\nb\nc", lines
    // start at 0 and 2, then four bytes go and "c" stays.
    takeLine(std::string_view(pending_).substr(line_start, lf - line_start));
    line_start = lf + 1;
  }
  pending_.erase(0, line_start);
  if (pending_.size() > kMaxLineBytes) {
    pending_.clear();
    pending_.shrink_to_fit();
    writer_.writeStatus(state::kError, text::kControlMessageTooLarge);
  }
}

void ControlReader::takeLine(std::string_view line) {
  if (line.size() > kMaxLineBytes) {
    writer_.writeStatus(state::kError, text::kInvalidControlMessage);
    return;
  }
  std::optional<CaptureCommand> command = decodeCaptureCommand(line);
  if (!command) {
    writer_.writeStatus(state::kError, text::kInvalidControlMessage);
    return;
  }
  // The task owns copies of handler and command.
  mainQueue_.post([handle = handle_, command = std::move(*command)] { handle(command); });
}

void ControlReader::onEndOfInput() {
  if (endOfInputSeen_) {
    return;
  }
  endOfInputSeen_ = true;
  CaptureCommand stop;
  stop.type = "stop";
  stop.consentConfirmed = false;
  mainQueue_.post([handle = handle_, stop = std::move(stop)] { handle(stop); });
}

}  // namespace nimbel
