#include "lumetra/sim_capture_kit.h"

#include <unistd.h>

#include "screen/camera/camera_movie_writer.h"
#include "screen/capture/window_geometry.h"
#include "screen/pointer/pointer_ax_sampler.h"

namespace tal::lumetra {

namespace {
constexpr int64_t kFrameIntervalNs = 100'000'000;
}

SimCaptureKit::SimCaptureKit(base::MainQueue& main)
    : cameras(std::make_shared<platform::camera::SimCameraSystem>(cameraControl_, cameraFrames_,
                                                                  base::SystemClock::instance())),
      main_(main) {
  permission.setGranted(platform::privacy::Permission::screenRecording, true);
  displays.plug(platform::display::SimDisplayServer::display(1, 0, 0, 640, 400, 2));
  platform::capture::ShareableContent shareable;
  shareable.displays = {platform::capture::Display{1, {0, 0, 640, 400}, 640, 400}};
  content.setContent(shareable);
  capture.setPointPixelScale(2);
  capture.deliverEvery(kFrameIntervalNs);
  cameras->setDevices({platform::camera::SimCameraDevice{{"sim-camera-1", "Sim Camera", "built-in"}}});
  cameras->setDefaultDeviceID("sim-camera-1");
  cameras->setAuthorization(platform::camera::CameraAuthorization::granted);

  const auto& clock = base::SystemClock::instance();
  const int32_t ownPid = static_cast<int32_t>(::getpid());
  kit_ = std::unique_ptr<CaptureKit>(new CaptureKit{permission,
                                                    content,
                                                    capture,
                                                    writers,
                                                    displays,
                                                    windows,
                                                    clock,
                                                    ownPid,
                                                    main_,
                                                    {},
                                                    {},
                                                    {},
                                                    {},
                                                    STDIN_FILENO,
                                                    true});
  kit_->sideChannels = [this, ownPid]() -> screen::SideChannelList {
    auto work = std::make_shared<base::ThreadQueue>("lab.talvane.screen.pointer.work");
    screen::PointerAXSampler::Services services{
        base::SystemClock::instance(),
        *work,
        nullptr,
        main_,
        pointer,
        [] { return std::optional<std::string>("arrow"); },
        [this] { return screen::TargetGeometry::onScreenWindows(windows); },
        [this](const screen::CaptureTarget& t, const screen::Rect& bounds) {
          return screen::TargetGeometry::updated(displays, t, bounds);
        },
        [this](uint32_t id) { return displays.isAsleep(id); },
        [this](int32_t pid) -> std::optional<std::string> {
          const auto app = workspace.runningApplication(pid);
          return app ? app->bundleIdentifier : std::nullopt;
        },
        ownPid,
        nullptr,
        nullptr,
        work,
        nullptr,
    };
    return {screen::PointerAXSampler::create(screen::PointerAXSampler::Options{}, std::move(services))};
  };
  kit_->makeNarration = [this](const std::string& dir, const CaptureOptions& o, std::function<void(double)> onLevel) {
    return std::make_unique<screen::NarrationRecorder>(*microphone, writers, dir, o.micUID, o.micName, o.micMissing,
                                                       std::move(onLevel));
  };
  kit_->makeCamera = [this](screen::CameraRecorder::Request request, std::string takeID,
                            std::function<void(const screen::CameraRecorderState&)> onState) {
    screen::CameraRecorder::Params p;
    p.request = std::move(request);
    p.system = cameras;
    p.makeSink =
        [this](
            const std::string& path) -> std::expected<std::unique_ptr<screen::CameraSink>, screen::CameraWriterError> {
      auto w = screen::CameraMovieWriter::make(path, writers);
      if (!w) return std::unexpected(w.error());
      return std::unique_ptr<screen::CameraSink>(std::move(*w));
    };
    p.onState = std::move(onState);
    p.takeID = std::move(takeID);
    return screen::CameraRecorder::make(std::move(p));
  };
  kit_->makeShortcuts = [this, ownPid](std::string takeID, std::vector<std::string> excluded) {
    auto queue = std::make_shared<base::ThreadQueue>(std::string(screen::ShortcutRecorder::queueLabel));
    screen::ShortcutRecorder::Services services{base::SystemClock::instance(),
                                                *queue,
                                                keyboard,
                                                workspace,
                                                [this] { return screen::TargetGeometry::onScreenWindows(windows); },
                                                ownPid,
                                                nullptr,
                                                queue};
    return screen::ShortcutRecorder::create(
        std::move(takeID), std::string(screen::LayerEnvelope::unboundConversation), std::nullopt, excluded,
        [this] { return keyboardGranted; }, [] { return false; }, std::move(services));
  };
}

SimCaptureKit::~SimCaptureKit() = default;

}  // namespace tal::lumetra
