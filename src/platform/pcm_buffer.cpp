/*
 * Builds PCM buffers either over zeroed memory of their own or over planes the caller keeps. Both
 * factories return null on input they cannot use, and otherwise hand their plane pointers to
 * setPlanes, which also derives the typed pointers that the channel accessors return.
 */
#include "platform/pcm_buffer.h"

#include <utility>

namespace nimbel {

PCMBuffer::PCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {}

std::unique_ptr<PCMBuffer> PCMBuffer::create(const AudioFormat& format,
                                             std::uint32_t frameCapacity) {
  const std::size_t plane_bytes = format.bytesPerFramePerPlane() * frameCapacity;
  // A zero plane count is ruled out before the division; dividing the limit keeps the planes'
  // total from overflowing in the check.
  if (frameCapacity == 0 || format.planeCount() == 0 ||
      plane_bytes > kMaxBytes / format.planeCount()) {
    return nullptr;
  }
  std::unique_ptr<PCMBuffer> buffer(new PCMBuffer(format, frameCapacity));
  buffer->storage_.resize(plane_bytes * format.planeCount());
  std::vector<std::byte*> planes;
  for (std::uint32_t i = 0; i < format.planeCount(); ++i) {
    // Planes lie back to back: at 4 bytes per frame and 480 frames, plane 1 starts at byte 1920.
    // The storage is sized first, since a later resize could leave these pointers dangling.
    planes.push_back(buffer->storage_.data() + i * plane_bytes);
  }
  buffer->setPlanes(std::move(planes));
  return buffer;
}

std::unique_ptr<PCMBuffer> PCMBuffer::viewNoCopy(const AudioFormat& format,
                                                 const std::vector<std::byte*>& planes,
                                                 std::uint32_t frameLength) {
  if (planes.size() != format.planeCount() || planes.empty()) {
    return nullptr;
  }
  for (std::byte* plane : planes) {
    if (plane == nullptr)
      return nullptr;
  }
  // Capacity equals the given length, so setFrameLength can shorten a view but not extend it past
  // the caller's memory.
  std::unique_ptr<PCMBuffer> buffer(new PCMBuffer(format, frameLength));
  buffer->frameLength_ = frameLength;
  buffer->setPlanes(planes);
  return buffer;
}

void PCMBuffer::setPlanes(std::vector<std::byte*> planes) {
  planes_ = std::move(planes);
  for (std::byte* plane : planes_) {
    if (format_.sampleFormat == SampleFormat::kInt16) {
      int16Planes_.push_back(reinterpret_cast<std::int16_t*>(plane));
    } else if (format_.sampleFormat == SampleFormat::kFloat32) {
      floatPlanes_.push_back(reinterpret_cast<float*>(plane));
    }
  }
}

bool PCMBuffer::setFrameLength(std::uint32_t frameLength) {
  if (frameLength > frameCapacity_) {
    return false;
  }
  frameLength_ = frameLength;
  return true;
}

std::int16_t* const* PCMBuffer::int16ChannelData() const {
  return int16Planes_.empty() ? nullptr : int16Planes_.data();
}

float* const* PCMBuffer::floatChannelData() const {
  return floatPlanes_.empty() ? nullptr : floatPlanes_.data();
}

}  // namespace nimbel
