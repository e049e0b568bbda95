/*
 * Writes 16-bit PCM WAV files whose header is kept in step with the samples. Both append methods
 * check the size limit, write at the end of the file, add to dataBytes_ and then have patchHeader
 * rewrite the sizes from that count. The WavFile owns its descriptor and closes it when destroyed.
 */
#include "recorder/wav_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace nimbel::record {
namespace {

// Low byte first whatever the host's byte order, as WAV requires: 16000 (0x3E80) becomes 80 3E.
void put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// RIFF sizes are 32-bit and count the 36 header bytes after the size field too.
constexpr std::uint32_t kMaxData_bytes = std::numeric_limits<std::uint32_t>::max() - 36;

}  // namespace

std::array<std::uint8_t, 44> wavHeader(std::uint32_t data_bytes, std::uint32_t sampleRate_hz,
                                       std::uint16_t channels, std::uint16_t bitsPerSample) {
  std::array<std::uint8_t, 44> header{};
  std::uint8_t* h = header.data();
  // Bytes for one sample of every channel: 2 for 16-bit mono, which at 16 kHz makes a byte rate of
  // 32000.
  const std::uint16_t blockAlign = static_cast<std::uint16_t>(channels * bitsPerSample / 8);
  std::memcpy(h, "RIFF", 4);
  // The cap keeps the sum from wrapping past 32 bits.
  put32(h + 4, 36 + std::min(data_bytes, kMaxData_bytes));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);  // fmt chunk size
  put16(h + 20, 1);   // integer PCM
  put16(h + 22, channels);
  put32(h + 24, sampleRate_hz);
  put32(h + 28, sampleRate_hz * blockAlign);
  put16(h + 32, blockAlign);
  put16(h + 34, bitsPerSample);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data_bytes);
  return header;
}

std::unique_ptr<WavFile> WavFile::create(const std::string& path, std::uint32_t sampleRate_hz,
                                         std::uint16_t channels) {
  // Without O_APPEND on purpose: on Linux, pwrite on such a descriptor adds to the end instead of
  // overwriting the header.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return nullptr;
  std::unique_ptr<WavFile> file(new WavFile(fd, path, sampleRate_hz, channels));
  const auto header = wavHeader(0, sampleRate_hz, channels, 16);
  if (!file->write(header.data(), header.size()))
    return nullptr;
  return file;
}

WavFile::WavFile(int fd, std::string path, std::uint32_t sampleRate_hz, std::uint16_t channels)
    : fd_(fd), path_(std::move(path)), sampleRate_hz_(sampleRate_hz), channels_(channels) {}

WavFile::~WavFile() {
  ::close(fd_);
}

bool WavFile::write(const std::uint8_t* bytes, std::size_t length) {
  while (length > 0) {
    // May take fewer bytes than asked, so the loop carries on with the rest; an interrupted call
    // is simply repeated.
    const ssize_t n = ::write(fd_, bytes, length);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// pwrite leaves the file offset alone, so the next append still continues after the last sample.
bool WavFile::patchHeader() {
  const auto header = wavHeader(dataBytes_, sampleRate_hz_, channels_, 16);
  // Only the two size fields change.
  return ::pwrite(fd_, header.data() + 4, 4, 4) == 4 &&
         ::pwrite(fd_, header.data() + 40, 4, 40) == 4;
}

bool WavFile::append(const ByteBuffer& pcm16le) {
  const std::size_t length = pcm16le.size() & ~std::size_t{1};
  // dataBytes_ never exceeds the maximum, so the subtraction cannot wrap, as adding the two
  // lengths could.
  if (length > kMaxData_bytes - dataBytes_)
    return false;
  if (!write(pcm16le.data(), length))
    return false;
  dataBytes_ += static_cast<std::uint32_t>(length);
  return patchHeader();
}

bool WavFile::appendSilence(std::uint64_t samples) {
  // Halves the room left instead of doubling samples, which could overflow for a huge count.
  if (samples > (kMaxData_bytes - dataBytes_) / 2)
    return false;
  // A second at a time (at 16 kHz), so that a long stretch needs no buffer of its size.
  constexpr std::size_t kChunk_samples = 16000;
  // Sized for the largest chunk needed and reused: 20000 samples go out as 16000 and then 4000.
  // For 0 samples the loop is skipped.
  const ByteBuffer zeros(
      2 * static_cast<std::size_t>(std::min<std::uint64_t>(samples, kChunk_samples)), 0);
  while (samples > 0) {
    const std::size_t chunk_samples =
        static_cast<std::size_t>(std::min<std::uint64_t>(samples, kChunk_samples));
    if (!write(zeros.data(), 2 * chunk_samples))
      return false;
    dataBytes_ += static_cast<std::uint32_t>(2 * chunk_samples);
    samples -= chunk_samples;
  }
  return patchHeader();
}

}  // namespace nimbel::record
