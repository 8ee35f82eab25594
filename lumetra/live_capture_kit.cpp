#include "lumetra/live_capture_kit.h"

#include <unistd.h>

#include "platform/audio/pulse_audio_hal.h"
#include "platform/audio/pulse_microphone.h"
#include "screen/pointer/pointer_ax_sampler.h"

namespace tal::lumetra {

LiveCaptureKit::LiveCaptureKit(Desktop& d, platform::capture::WindowCapture& capture, base::MainQueue& main) {
  kit_ = std::unique_ptr<CaptureKit>(new CaptureKit{d.permissions(),
                                                    d.capture(),
                                                    capture,
                                                    writers_,
                                                    d.displays(),
                                                    d.windows(),
                                                    d.clock(),
                                                    d.ownPid(),
                                                    main,
                                                    {},
                                                    {},
                                                    {},
                                                    {},
                                                    STDIN_FILENO,
                                                    true});
  kit_->sideChannels = [] { return screen::makeDefaultSideChannels(); };
  kit_->makeNarration = [this](const std::string& dir, const CaptureOptions& o, std::function<void(double)> onLevel) {
    if (!microphone_) {
      hal_ = std::make_unique<platform::audio::PulseAudioHal>();
      microphone_ = std::make_unique<platform::audio::PulseMicrophone>(*hal_);
    }
    return std::make_unique<screen::NarrationRecorder>(*microphone_, writers_, dir, o.micUID, o.micName, o.micMissing,
                                                       std::move(onLevel));
  };
  kit_->makeCamera = [](screen::CameraRecorder::Request request, std::string takeID,
                        std::function<void(const screen::CameraRecorderState&)> onState) {
    return screen::CameraRecorder::make(std::move(request), std::move(takeID), std::move(onState));
  };
  kit_->makeShortcuts = [](std::string takeID, std::vector<std::string> excluded) {
    return screen::ShortcutRecorder::createLive(
        std::move(takeID), std::string(screen::LayerEnvelope::unboundConversation), std::nullopt, excluded);
  };
}

LiveCaptureKit::~LiveCaptureKit() = default;

}  // namespace tal::lumetra
