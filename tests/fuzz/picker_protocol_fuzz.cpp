// The picker window's line protocol over arbitrary input: the first byte picks chunk sizes, the
// rest is fed to the line splitter as the pipe would deliver it. Nothing may crash; every text
// that decodes is already clean (cleaning it again changes nothing), and what decodes survives
// being encoded and decoded again unchanged.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/pulse/display_text.h"
#include "platform/pulse/picker_protocol.h"

namespace {

using namespace nimbel::pulse;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void checkRows(const picker::Message& message) {
  for (const auto& row : message.rows) {
    for (const auto* text : {&row.label, &row.detail, &row.output, &row.process}) {
      check(displayText(*text) == *text);
    }
    check(!row.level || (*row.level >= 0.0 && *row.level <= 1.0));
  }
  const auto again = picker::decodeMessage(picker::encodeRows(message.rows, message.selected));
  check(again && again->rows == message.rows && again->selected == message.selected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t chunk_bytes = 1 + data[0] * 37u;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  picker::LineSplitter splitter;
  while (!input.empty()) {
    const auto chunk = input.substr(0, chunk_bytes);
    input.remove_prefix(chunk.size());
    for (const auto& line : splitter.feed(chunk)) {
      if (const auto message = picker::decodeMessage(line)) {
        if (message->kind == picker::Message::Kind::kRows) {
          checkRows(*message);
        }
        if (message->kind == picker::Message::Kind::kTitle) {
          check(displayText(message->title.application) == message->title.application);
        }
      }
      if (const auto answer = picker::decodeAnswer(line)) {
        check(picker::decodeAnswer(picker::encodeAnswer(*answer)) == answer);
      }
    }
  }
  return 0;
}
