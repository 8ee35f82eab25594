#include "pontiq/app/presenters.h"

#include <mutex>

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

PresenterFactory systemPresenterFactory() {
  struct Lazy {
    std::once_flag once;
    PresenterFactory factory;
  };
  auto lazy = std::make_shared<Lazy>();
  return [lazy](PresenterRequest request) {
    std::call_once(lazy->once, [&] {
      media::PresenterServices services;
      services.capture = std::make_shared<platform::capture::X11WindowCapture>();
      services.windows = platform::windows::X11WindowList::open();  // none: no window is left out by pid
      services.compression = std::make_shared<platform::video::X264CompressionBackend>();
      services.main = &tal::base::MainQueue::main();
      lazy->factory = mediaPresenterFactory(std::move(services));
    });
    return lazy->factory(std::move(request));
  };
}

}  // namespace pontiq::app
