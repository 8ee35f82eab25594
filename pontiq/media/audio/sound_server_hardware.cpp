#include "platform/audio/pulse_audio_hal.h"
#include "pontiq/media/audio/system_audio_hardware.h"

namespace pontiq::media {

std::shared_ptr<AudioHardware> makeSoundServerAudioHardware(SystemAudioHardware::Log log) {
  return std::make_shared<SystemAudioHardware>(std::make_shared<platform::audio::PulseAudioHal>(), std::move(log));
}

}  // namespace pontiq::media
