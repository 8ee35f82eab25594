#include "platform/capture/sim_capture_service.h"

#include <algorithm>

namespace platform::capture {

void SimCaptureService::setContent(ShareableContent content, std::vector<uint32_t> desktopWindowIDs) {
  std::lock_guard lock(mu_);
  content_ = std::move(content);
  desktop_ = std::move(desktopWindowIDs);
}

void SimCaptureService::failWith(std::optional<CaptureError> error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}

int SimCaptureService::queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

std::optional<ContentQuery> SimCaptureService::lastQuery() const {
  std::lock_guard lock(mu_);
  return last_;
}

std::expected<ShareableContent, CaptureError> SimCaptureService::shareableContent(const ContentQuery& query) {
  std::lock_guard lock(mu_);
  ++queries_;
  last_ = query;
  if (error_) return std::unexpected(*error_);
  ShareableContent out = content_;
  std::erase_if(out.windows, [&](const Window& w) {
    const bool desktop = std::find(desktop_.begin(), desktop_.end(), w.windowID) != desktop_.end();
    return (query.onScreenWindowsOnly && !w.onScreen) || (query.excludeDesktopWindows && desktop);
  });
  return out;
}

}  // namespace platform::capture
