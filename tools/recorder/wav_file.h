#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "recorder/track_aligner.h"

namespace nimbel::record {

// The 44-byte header of a PCM WAV file whose data chunk holds `data_bytes` bytes.
std::array<std::uint8_t, 44> wavHeader(std::uint32_t data_bytes, std::uint32_t sampleRate_hz,
                                       std::uint16_t channels, std::uint16_t bitsPerSample);

// A 16-bit PCM WAV file that is valid after every append: the header's sizes are patched as
// soon as the samples are written, so a recorder that is killed still leaves a playable file.
class WavFile : public TrackSink {
 public:
  // Creates (or truncates) `path` and writes a header for no samples; nothing on failure.
  static std::unique_ptr<WavFile> create(const std::string& path, std::uint32_t sampleRate_hz,
                                         std::uint16_t channels = 1);
  ~WavFile() override;
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;

  // Appends whole samples (a trailing odd byte is left out) and patches the header. False when
  // a write failed or the file would outgrow the 32-bit sizes of the format.
  bool append(const ByteBuffer& pcm16le) override;
  bool appendSilence(std::uint64_t samples) override;

  const std::string& path() const { return path_; }
  std::uint64_t dataBytes() const { return dataBytes_; }

 private:
  WavFile(int fd, std::string path, std::uint32_t sampleRate_hz, std::uint16_t channels);
  bool write(const std::uint8_t* bytes, std::size_t length);
  bool patchHeader();

  int fd_;
  std::string path_;
  std::uint32_t sampleRate_hz_;
  std::uint16_t channels_;
  std::uint32_t dataBytes_ = 0;
};

}  // namespace nimbel::record
