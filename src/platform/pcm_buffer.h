#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio_format.h"

namespace nimbel {

// A buffer of linear PCM frames in one format: either owning its memory, or a view over
// memory that someone else holds (as a capture stream's sample buffers are, which must not
// be copied on the audio path). Not thread-safe; one thread uses it at a time.
class PCMBuffer {
 public:
  // A zeroed owning buffer for `frameCapacity` frames, with a frame length of 0; nothing when
  // the capacity is 0 or its bytes would exceed kMaxBytes.
  static std::unique_ptr<PCMBuffer> create(const AudioFormat& format, std::uint32_t frameCapacity);
  // A view of `frameLength` frames over `planes` (format.planeCount() pointers, each to
  // frameLength * format.bytesPerFramePerPlane() bytes) that stay owned by the caller and
  // must outlive the view. Nothing when the plane count does not match or a plane is null.
  static std::unique_ptr<PCMBuffer> viewNoCopy(const AudioFormat& format,
                                               const std::vector<std::byte*>& planes,
                                               std::uint32_t frameLength);

  static constexpr std::size_t kMaxBytes = std::size_t{1} << 30;

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  // Sets the valid frame count; a value above the capacity is refused (returns false).
  bool setFrameLength(std::uint32_t frameLength);

  // One pointer per plane, to raw bytes.
  std::byte* plane(std::uint32_t index) const { return planes_[index]; }
  std::uint32_t planeCount() const { return static_cast<std::uint32_t>(planes_.size()); }

  // One sample pointer per plane when the buffer holds that sample type, else nullptr.
  // In an interleaved buffer the single plane holds every channel, frame by frame.
  std::int16_t* const* int16ChannelData() const;
  float* const* floatChannelData() const;

 private:
  PCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity);
  void setPlanes(std::vector<std::byte*> planes);

  AudioFormat format_;
  std::uint32_t frameCapacity_ = 0;
  std::uint32_t frameLength_ = 0;
  std::vector<std::byte> storage_;  // empty for a view
  std::vector<std::byte*> planes_;
  // The same planes as typed sample pointers, filled for the matching sample type only.
  std::vector<std::int16_t*> int16Planes_;
  std::vector<float*> floatPlanes_;
};

}  // namespace nimbel
