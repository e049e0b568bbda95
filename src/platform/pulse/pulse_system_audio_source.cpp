#include "platform/pulse/pulse_system_audio_source.h"

#include "platform/pulse/pulse_application_stream.h"
#include "platform/pulse/pulse_content_picker.h"
#include "platform/pulse/pulse_monitor_stream.h"

namespace nimbel::pulse {

std::shared_ptr<CaptureStream> PulseCaptureStreamFactory::makeStream(
    std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
    std::weak_ptr<CaptureStreamDelegate> delegate) {
  std::string monitor;
  if (const auto* chosen = dynamic_cast<const PulseContentFilter*>(filter.get())) {
    if (!chosen->application.empty()) {
      return std::make_shared<PulseApplicationStream>(connection_, mainQueue_, chosen->application,
                                                      configuration, std::move(delegate));
    }
    monitor = chosen->monitorSource;
  }
  return std::make_shared<PulseMonitorStream>(connection_, mainQueue_, std::move(monitor),
                                              configuration, std::move(delegate));
}

}  // namespace nimbel::pulse
