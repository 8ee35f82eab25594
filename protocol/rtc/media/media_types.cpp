#include "protocol/rtc/media/media_types.h"

namespace talpontiq::rtc {

std::string_view describe(MediaError e) {
  switch (e) {
    case MediaError::UnknownMid:
      return "no media with this id";
    case MediaError::DuplicateMid:
      return "a media with this id exists already";
    case MediaError::NotSending:
      return "the media does not send";
    case MediaError::NotReceiving:
      return "the media does not receive";
    case MediaError::UnknownPayloadType:
      return "the payload type is not configured for this media";
    case MediaError::EmptyFrame:
      return "the frame is empty";
    case MediaError::FrameTooLarge:
      return "the frame is too large";
    case MediaError::NoNalUnits:
      return "the access unit holds no nal unit";
    case MediaError::PacketTooLarge:
      return "the packet does not fit the largest rtp packet";
    case MediaError::NoRemoteSource:
      return "the remote source of the media is not known yet";
    case MediaError::BadClockRate:
      return "the clock rate is zero";
    case MediaError::BadConfig:
      return "the media configuration is inconsistent";
  }
  return "unknown media error";
}

std::ostream& operator<<(std::ostream& os, MediaError e) {
  return os << describe(e);
}

}  // namespace talpontiq::rtc
