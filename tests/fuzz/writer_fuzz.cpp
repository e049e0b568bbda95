// The output writer over arbitrary messages: statuses and duplex reports with any text (invalid
// UTF-8, control characters, texts far past the size limit), NaN and infinite numbers, and audio
// frames taken through the 32 frame slots, with the write queue run at arbitrary points.
//
// Every written line must be one compact JSON object of valid UTF-8, at most 12000 bytes before
// its single LF; lines leave in the order their messages were queued; a status or duplex report
// that certainly fits is never dropped; a status message is a prefix of its text (when that is
// valid UTF-8) of at most 256 grapheme clusters, cut only at the limit; and every frame slot
// comes back once its frame is written or dropped.

#include <fuzzer/FuzzedDataProvider.h>
#include <utf8proc.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "output/bounded_json_writer.h"
#include "platform/line_output.h"
#include "platform/sim/manual_serial_queue.h"

namespace {

using nimbel::BoundedJSONWriter;
using nimbel::OutputMessage;
using nimbel::OutputValue;

[[noreturn]] void fail() {
  __builtin_trap();
}

void check(bool condition) {
  if (!condition)
    fail();
}

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t codepoint = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      codepoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      codepoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      codepoint = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length)
      return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80)
        return false;
      codepoint = (codepoint << 6) | (next & 0x3F);
    }
    if ((length == 3 && codepoint < 0x800) || (length == 4 && codepoint < 0x10000) ||
        codepoint > 0x10FFFF || (codepoint >= 0xD800 && codepoint <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Extended grapheme clusters in valid UTF-8 text.
std::size_t graphemeClusters(std::string_view text) {
  std::size_t clusters = 0;
  utf8proc_int32_t state = 0;
  utf8proc_int32_t previous = -1;
  std::size_t offset = 0;
  while (offset < text.size()) {
    utf8proc_int32_t codepoint = 0;
    const utf8proc_ssize_t length =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset),
                         static_cast<utf8proc_ssize_t>(text.size() - offset), &codepoint);
    check(length > 0);
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state))
      ++clusters;
    previous = codepoint;
    offset += static_cast<std::size_t>(length);
  }
  return clusters;
}

// What a queued message must come out as; checked against its line when that is written.
struct Expected {
  enum class Kind { kStatus, kDuplex, kTiming, kFrame, kOther } kind;
  std::string state;
  std::optional<std::string> messageSource;  // status: the text handed over, before cutting
  std::optional<std::int64_t> responseId;
  std::optional<std::int64_t> playbackId;
  std::optional<double> elapsedMs;
  double tapAgeMs = 0;
  double normalizationMs = 0;
  std::int64_t sequence = 0;  // frames
};

// Checks every line against the expectation queued for it, in order.
class CheckingOutput final : public nimbel::LineOutput {
 public:
  void writeLine(std::string_view line) override {
    check(!line.empty() && line.back() == '\n');
    const std::string_view body = line.substr(0, line.size() - 1);
    check(body.find('\n') == std::string_view::npos);
    check(body.size() <= BoundedJSONWriter::kMaxSerializedBytes);
    check(isValidUtf8(body));
    nlohmann::json object;
    try {
      object = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception&) {
      fail();
    }
    check(object.is_object());
    check(object.dump() == body);  // compact

    check(!expected.empty());
    const Expected want = std::move(expected.front());
    expected.pop_front();
    switch (want.kind) {
      case Expected::Kind::kStatus:
        checkStatus(object, want);
        break;
      case Expected::Kind::kDuplex:
        check(object.at("type") == "duplex" && object.at("state") == want.state);
        checkOptional(object, "responseId", want.responseId);
        checkOptional(object, "playbackId", want.playbackId);
        checkOptional(object, "elapsedMs", want.elapsedMs);
        check(object.size() == 2u + want.responseId.has_value() + want.playbackId.has_value() +
                                   want.elapsedMs.has_value());
        break;
      case Expected::Kind::kTiming:
        check(object.at("type") == "duplex" && object.at("state") == "capture-timing");
        check(object.at("tapAgeMs").get<double>() == want.tapAgeMs);
        check(object.at("normalizationMs").get<double>() == want.normalizationMs);
        break;
      case Expected::Kind::kFrame:
        check(object.at("type") == "audio_frame");
        check(object.at("sequence").get<std::int64_t>() == want.sequence);
        ++framesWritten;
        break;
      case Expected::Kind::kOther:
        break;
    }
  }

  std::deque<Expected> expected;
  std::int64_t framesWritten = 0;

 private:
  template <typename T>
  static void checkOptional(const nlohmann::json& object, const char* key,
                            const std::optional<T>& value) {
    check(object.contains(key) == value.has_value());
    if (value)
      check(object.at(key).get<T>() == *value);
  }

  static void checkStatus(const nlohmann::json& object, const Expected& want) {
    check(object.at("type") == "status" && object.at("state") == want.state);
    check(object.contains("message") == want.messageSource.has_value());
    if (!want.messageSource)
      return;
    const auto message = object.at("message").get<std::string>();
    const std::size_t clusters = graphemeClusters(message);
    check(clusters <= BoundedJSONWriter::kMaxMessageCharacters);
    if (isValidUtf8(*want.messageSource)) {
      // Cut at a cluster boundary, and only when the text is longer than the limit.
      check(std::string_view(*want.messageSource).starts_with(message));
      check(message.size() == want.messageSource->size() ||
            clusters == BoundedJSONWriter::kMaxMessageCharacters);
      if (message.size() < want.messageSource->size()) {
        check(graphemeClusters(*want.messageSource) > clusters);
      }
    } else if (!want.messageSource->empty()) {
      check(!message.empty());  // each bad byte became a character
    }
  }
};

// A text from the input: a piece of bytes, optionally repeated to reach sizes far past the input.
std::string text(FuzzedDataProvider& input, std::size_t maxBytes = 200000) {
  const std::string piece = input.ConsumeRandomLengthString(64);
  const unsigned repeats = input.ConsumeBool() ? input.ConsumeIntegralInRange(1u, 4000u) : 1u;
  std::string result;
  for (unsigned i = 0; i < repeats && result.size() + piece.size() <= maxBytes; ++i)
    result += piece;
  return result;
}

double number(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return std::nan("");
    case 1:
      return input.ConsumeBool() ? HUGE_VAL : -HUGE_VAL;
    case 2:
      return input.ConsumeIntegral<std::int32_t>() / 8.0;
    default: {
      const auto bits = input.ConsumeIntegral<std::uint64_t>();
      double value;
      std::memcpy(&value, &bits, sizeof value);
      return value;
    }
  }
}

template <typename T>
std::optional<T> maybe(FuzzedDataProvider& input, T value) {
  return input.ConsumeBool() ? std::optional<T>(value) : std::nullopt;
}

// Whether a message of these texts certainly serialises within the size limit: escaping makes at
// most six bytes of one (a control character as \u00XX, a bad byte as U+FFFD takes three).
bool certainlyFits(std::size_t textBytes) {
  return textBytes * 6 + 200 <= 12000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  auto output = std::make_shared<CheckingOutput>();
  auto queueOwner = std::make_unique<nimbel::ManualSerialQueue>();
  nimbel::ManualSerialQueue* queue = queueOwner.get();
  auto writer = std::make_unique<BoundedJSONWriter>(std::move(queueOwner), output);

  std::int64_t sequence = 0;
  std::int64_t framesQueued = 0;  // frame lines queued and not yet written: slots held
  // Queues `message` and records what its line must hold; true when a line was queued.
  const auto handOver = [&](auto&& write, Expected want) {
    const std::size_t before = queue->pendingCount();
    write();
    const std::size_t after = queue->pendingCount();
    check(after == before || after == before + 1);
    if (after == before)
      return false;
    output->expected.push_back(std::move(want));
    return true;
  };

  while (input.remaining_bytes() > 0) {
    switch (input.ConsumeIntegralInRange(0, 8)) {
      case 0: {  // status
        const std::string state = input.ConsumeRandomLengthString(24);
        std::optional<std::string> message;
        if (input.ConsumeBool())
          message = text(input);
        const bool queued = handOver(
            [&] {
              if (message)
                writer->writeStatus(state, std::string_view(*message));
              else
                writer->writeStatus(state);
            },
            {.kind = Expected::Kind::kStatus, .state = state, .messageSource = message});
        if (isValidUtf8(state) && certainlyFits(state.size() + (message ? message->size() : 0)))
          check(queued);
        if (!isValidUtf8(state))
          check(!queued);
        break;
      }
      case 1: {  // duplex report
        const std::string state = input.ConsumeRandomLengthString(24);
        const auto response = maybe(input, input.ConsumeIntegral<std::int64_t>());
        const auto playback = maybe(input, input.ConsumeIntegral<std::int64_t>());
        const auto elapsed = maybe(input, number(input));
        const bool queued =
            handOver([&] { writer->writeDuplex(state, response, playback, elapsed); },
                     {.kind = Expected::Kind::kDuplex,
                      .state = state,
                      .responseId = response,
                      .playbackId = playback,
                      .elapsedMs = elapsed});
        const bool serialisable = isValidUtf8(state) && (!elapsed || std::isfinite(*elapsed));
        check(queued == (serialisable && certainlyFits(state.size())));
        break;
      }
      case 2: {  // capture timing
        const double tapAge = number(input);
        const double normalization = number(input);
        const bool queued = handOver([&] { writer->writeCaptureTiming(tapAge, normalization); },
                                     {.kind = Expected::Kind::kTiming,
                                      .tapAgeMs = tapAge,
                                      .normalizationMs = normalization});
        check(queued == (std::isfinite(tapAge) && std::isfinite(normalization)));
        break;
      }
      case 3: {  // audio frames, as many as asked for or until the slots run out
        const unsigned wanted = input.ConsumeIntegralInRange(1u, 40u);
        const std::string source = input.ConsumeRandomLengthString(16);
        const std::string pcm = text(input, 12000);  // past the limit once encoded
        const bool poisoned = input.ConsumeBool();   // a NaN sample rate: cannot be serialised
        for (unsigned i = 0; i < wanted; ++i) {
          const std::int64_t number = sequence++;
          if (!writer->frameSlots().try_acquire()) {
            check(framesQueued == BoundedJSONWriter::kFrameSlotCount);
            continue;
          }
          check(framesQueued < BoundedJSONWriter::kFrameSlotCount);
          OutputMessage frame{
              {"type", std::string("audio_frame")},
              {"source", source},
              {"sequence", number},
              {"sampleRate", poisoned ? std::nan("") : 16000.0},
              {"channels", std::int64_t{1}},
              {"encoding", std::string("pcm_s16le")},
              {"data", nimbel::encodeBase64(reinterpret_cast<const std::uint8_t*>(pcm.data()),
                                            pcm.size())}};
          if (handOver([&] { writer->enqueue(frame, /*isAudioFrame=*/true); },
                       {.kind = Expected::Kind::kFrame, .sequence = number})) {
            ++framesQueued;
          }
        }
        break;
      }
      case 4: {  // any flat message
        OutputMessage message;
        const unsigned fields = input.ConsumeIntegralInRange(0u, 6u);
        for (unsigned i = 0; i < fields; ++i) {
          std::string key = input.ConsumeRandomLengthString(12);
          switch (input.ConsumeIntegralInRange(0, 2)) {
            case 0:
              message.emplace_back(std::move(key), OutputValue(text(input)));
              break;
            case 1:
              message.emplace_back(std::move(key),
                                   OutputValue(input.ConsumeIntegral<std::int64_t>()));
              break;
            default:
              message.emplace_back(std::move(key), OutputValue(number(input)));
              break;
          }
        }
        handOver([&] { writer->enqueue(message, false); }, {.kind = Expected::Kind::kOther});
        break;
      }
      case 5:
      case 6: {  // the consumer writes some lines
        const unsigned lines = input.ConsumeIntegralInRange(1u, 8u);
        for (unsigned i = 0; i < lines && queue->runOne(); ++i) {
        }
        break;
      }
      case 7:
        queue->runAll();
        break;
      default: {  // the writer goes away with lines still queued
        if (input.ConsumeIntegralInRange(0, 7) != 0)
          break;
        writer.reset();
        return 0;
      }
    }
    framesQueued = 0;
    for (const Expected& want : output->expected)
      framesQueued += want.kind == Expected::Kind::kFrame;
  }

  queue->runAll();
  check(output->expected.empty());
  // Every slot is back: exactly 32 more frames can be admitted.
  for (std::ptrdiff_t i = 0; i < BoundedJSONWriter::kFrameSlotCount; ++i)
    check(writer->frameSlots().try_acquire());
  check(!writer->frameSlots().try_acquire());
  writer->frameSlots().release(BoundedJSONWriter::kFrameSlotCount);
  return 0;
}
