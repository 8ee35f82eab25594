#include "platform/cursor/sim_cursor_source.h"

namespace platform::cursor {

namespace {
class Scripted final : public Cursor {
 public:
  Scripted(SimCursor c, std::shared_ptr<std::atomic<size_t>> reads) : c_(std::move(c)), reads_(std::move(reads)) {}
  HotSpot hotSpot() const override { return c_.hotSpot; }
  std::optional<Image> image() const override {
    ++*reads_;
    return c_.image;
  }

 private:
  SimCursor c_;
  std::shared_ptr<std::atomic<size_t>> reads_;
};
}  // namespace

std::shared_ptr<const Cursor> SimCursorSource::make(const SimCursor& c) const {
  return std::make_shared<Scripted>(c, imageReads_);
}

std::shared_ptr<const Cursor> SimCursorSource::current() {
  std::lock_guard lock(mu_);
  return current_ ? make(*current_) : nullptr;
}

std::shared_ptr<const Cursor> SimCursorSource::system(SystemCursor which) {
  std::lock_guard lock(mu_);
  ++systemLoads_;
  const auto it = system_.find(which);
  return it == system_.end() ? nullptr : make(it->second);
}

void SimCursorSource::setCurrent(std::optional<SimCursor> cursor) {
  std::lock_guard lock(mu_);
  current_ = std::move(cursor);
}

void SimCursorSource::setSystem(SystemCursor which, std::optional<SimCursor> cursor) {
  std::lock_guard lock(mu_);
  if (cursor) {
    system_[which] = std::move(*cursor);
  } else {
    system_.erase(which);
  }
}

}  // namespace platform::cursor
