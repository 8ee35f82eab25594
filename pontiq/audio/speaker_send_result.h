#pragma once
// What became of one piece of meeting audio handed to the room's speaker.

namespace pontiq::audio {

enum class SpeakerSendResult { sent, dropped, failed };

}  // namespace pontiq::audio
