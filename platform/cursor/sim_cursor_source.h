#pragma once
// Scripted cursors: the test sets the current cursor and each system cursor, and counts how many
// images were read and how many system cursors were loaded.

#include <atomic>
#include <map>
#include <mutex>

#include "platform/cursor/cursor_source.h"

namespace platform::cursor {

struct SimCursor {
  HotSpot hotSpot;
  std::optional<Image> image;  // nothing: a cursor without image data
};

class SimCursorSource final : public CursorSource {
 public:
  std::shared_ptr<const Cursor> current() override;
  std::shared_ptr<const Cursor> system(SystemCursor which) override;

  // Nothing: no cursor is shown.
  void setCurrent(std::optional<SimCursor> cursor);
  // Nothing: that system cursor cannot be loaded.
  void setSystem(SystemCursor which, std::optional<SimCursor> cursor);

  size_t imageReads() const { return imageReads_->load(); }
  size_t systemLoads() const { return systemLoads_.load(); }

 private:
  std::shared_ptr<const Cursor> make(const SimCursor& c) const;

  std::mutex mu_;
  std::optional<SimCursor> current_;
  std::map<SystemCursor, SimCursor> system_;
  std::shared_ptr<std::atomic<size_t>> imageReads_ = std::make_shared<std::atomic<size_t>>(0);
  std::atomic<size_t> systemLoads_{0};
};

}  // namespace platform::cursor
