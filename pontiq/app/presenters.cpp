#include "pontiq/app/presenters.h"

#include "base/main_queue.h"
#include "platform/capture/x11_window_capture.h"
#include "platform/video/x264_compression.h"
#include "platform/windows/x11_window_list.h"

namespace pontiq::app {

namespace {
class MediaPresenter final : public ScreenPresenter {
 public:
  explicit MediaPresenter(std::shared_ptr<media::ScreenPresenter> presenter) : presenter_(std::move(presenter)) {}
  void start(StateHandler onState, UnitHandler onUnit) override {
    presenter_->start(std::move(onState), std::move(onUnit));
  }
  void stop() override { presenter_->stop(); }
  void requestKeyframe() override { presenter_->requestKeyframe(); }

 private:
  const std::shared_ptr<media::ScreenPresenter> presenter_;
};
}  // namespace

PresenterFactory mediaPresenterFactory(media::PresenterServices services) {
  return [services](PresenterRequest request) -> std::shared_ptr<ScreenPresenter> {
    return std::make_shared<MediaPresenter>(media::ScreenPresenter::make(
        std::move(request.excludedBundleIDs), std::move(request.excludedPids), std::move(request.log), services));
  };
}

namespace {
// The desktop's window list, read over a connection of its own for each look: a look comes once per
// presenting run, on the presenter's queue, and a display that came back (a new X server) serves the
// next run as the first one.
class EachLookWindowList final : public platform::windows::WindowList {
 public:
  std::optional<std::vector<platform::windows::Record>> list(
      const platform::windows::ListOptions& options) const override {
    const auto windows = platform::windows::X11WindowList::open();
    if (!windows) return std::nullopt;
    return windows->list(options);
  }
  std::optional<std::vector<platform::windows::Record>> window(platform::windows::WindowID id) const override {
    const auto windows = platform::windows::X11WindowList::open();
    if (!windows) return std::nullopt;
    return windows->window(id);
  }
};
}  // namespace

PresenterFactory systemPresenterFactory() {
  // Made once, without touching the display: the command queue that asks for a presenter never waits
  // on an X server. Each presenting run opens what it needs on its own threads.
  media::PresenterServices services;
  services.capture = std::make_shared<platform::capture::X11WindowCapture>();
  services.windows = std::make_shared<EachLookWindowList>();
  services.compression = std::make_shared<platform::video::X264CompressionBackend>();
  services.main = &tal::base::MainQueue::main();
  return mediaPresenterFactory(std::move(services));
}

}  // namespace pontiq::app
