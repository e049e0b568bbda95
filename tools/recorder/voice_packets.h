#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.h"

namespace nimbel::record {

// What "voice-play" carries: 24 kHz mono 16-bit little-endian PCM, at most 1920 bytes (40 ms)
// a packet.
inline constexpr double kVoiceRate_hz = 24000.0;
inline constexpr std::size_t kMaxVoicePacket_bytes = 1920;

// The audio of a WAV file (any rate and channel count decodeWav reads) converted to 24 kHz
// mono 16-bit by the project's converter, channels averaged; or why it could not be.
std::variant<ByteBuffer, std::string> loadVoiceAudio(const std::string& path);

// Cuts PCM into packets of at most `packet_bytes` (even) bytes, in order.
std::vector<ByteBuffer> cutIntoPackets(const ByteBuffer& pcm,
                                       std::size_t packet_bytes = kMaxVoicePacket_bytes);

}  // namespace nimbel::record
