#pragma once
// Where the camera recorder puts the frames it keeps: the movie writer, or a test's own sink.

#include "platform/camera/camera_system.h"

namespace tal::screen {

class CameraSink {
 public:
  virtual ~CameraSink() = default;
  // True when the movie took the frame.
  virtual bool append(const platform::camera::CameraFrame& frame) = 0;
  // The sink has failed and will take nothing more.
  virtual bool failed() const = 0;
  // Completes the file; true when it is usable.
  virtual bool finish() = 0;
  // Abandons the file and deletes it.
  virtual void discard() = 0;
};

}  // namespace tal::screen
