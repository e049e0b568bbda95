#include "platform/pcm_buffer.h"

namespace nimbel {

PCMBuffer::PCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {}

std::unique_ptr<PCMBuffer> PCMBuffer::create(const AudioFormat& format,
                                             std::uint32_t frameCapacity) {
  const std::size_t plane_bytes = format.bytesPerFramePerPlane() * frameCapacity;
  if (frameCapacity == 0 || format.planeCount() == 0 ||
      plane_bytes > kMaxBytes / format.planeCount()) {
    return nullptr;
  }
  std::unique_ptr<PCMBuffer> buffer(new PCMBuffer(format, frameCapacity));
  buffer->storage_.resize(plane_bytes * format.planeCount());
  for (std::uint32_t i = 0; i < format.planeCount(); ++i) {
    buffer->planes_.push_back(buffer->storage_.data() + i * plane_bytes);
  }
  return buffer;
}

std::unique_ptr<PCMBuffer> PCMBuffer::viewNoCopy(const AudioFormat& format,
                                                 const std::vector<std::byte*>& planes,
                                                 std::uint32_t frameLength) {
  if (planes.size() != format.planeCount() || planes.empty()) {
    return nullptr;
  }
  for (std::byte* plane : planes) {
    if (plane == nullptr) return nullptr;
  }
  std::unique_ptr<PCMBuffer> buffer(new PCMBuffer(format, frameLength));
  buffer->frameLength_ = frameLength;
  buffer->planes_ = planes;
  return buffer;
}

bool PCMBuffer::setFrameLength(std::uint32_t frameLength) {
  if (frameLength > frameCapacity_) {
    return false;
  }
  frameLength_ = frameLength;
  return true;
}

std::int16_t* const* PCMBuffer::int16ChannelData() const {
  if (format_.sampleFormat != SampleFormat::kInt16) return nullptr;
  return reinterpret_cast<std::int16_t* const*>(planes_.data());
}

float* const* PCMBuffer::floatChannelData() const {
  if (format_.sampleFormat != SampleFormat::kFloat32) return nullptr;
  return reinterpret_cast<float* const*>(planes_.data());
}

}  // namespace nimbel
