/*
 * Turns what the picker chose into a capture stream: a chosen output is recorded from its monitor
 * source, and everything else goes through a playback selection that names one application or all
 * outputs.
 */
#include "platform/pulse/pulse_system_audio_source.h"

#include "platform/pulse/pulse_application_stream.h"
#include "platform/pulse/pulse_content_picker.h"
#include "platform/pulse/pulse_monitor_stream.h"

namespace nimbel::pulse {

std::shared_ptr<CaptureStream> PulseCaptureStreamFactory::makeStream(
    std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
    std::weak_ptr<CaptureStreamDelegate> delegate) {
  // The cast gives null for a null filter as well as for another platform's, so both end in the
  // selection of all outputs below.
  const auto* chosen = dynamic_cast<const PulseContentFilter*>(filter.get());
  if (chosen != nullptr && chosen->kind == PulseContentFilter::Kind::kOutput) {
    return std::make_shared<PulseMonitorStream>(connection_, mainQueue_, chosen->monitorSource,
                                                configuration, std::move(delegate));
  }
  PlaybackSelection selection;
  if (chosen != nullptr && chosen->kind == PulseContentFilter::Kind::kApplication) {
    selection.application = chosen->application;
  } else {
    selection.allOutputs = true;  // all system audio, or a filter from another platform
  }
  return std::make_shared<PulseApplicationStream>(connection_, mainQueue_, std::move(selection),
                                                  configuration, std::move(delegate));
}

}  // namespace nimbel::pulse
