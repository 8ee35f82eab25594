#pragma once
// Deterministic capture service for tests: scripted shareable content, filtered by the query's
// flags, or a scripted failure; counts the queries it answers.

#include <mutex>

#include "platform/capture/capture_service.h"

namespace platform::capture {

class SimCaptureService final : public CaptureService {
 public:
  // Windows front to back; a window flagged as a desktop window is left out when a query asks.
  void setContent(ShareableContent content, std::vector<uint32_t> desktopWindowIDs = {});
  void failWith(std::optional<CaptureError> error);
  int queries() const;
  std::optional<ContentQuery> lastQuery() const;

  std::expected<ShareableContent, CaptureError> shareableContent(const ContentQuery& query) override;

 private:
  mutable std::mutex mu_;
  ShareableContent content_;
  std::vector<uint32_t> desktop_;
  std::optional<CaptureError> error_;
  int queries_ = 0;
  std::optional<ContentQuery> last_;
};

}  // namespace platform::capture
