#include "lumetra/stdin_controls.h"

#include <string>

#include "base/unicode.h"
#include "screen/camera/camera_recorder.h"

namespace tal::lumetra {

void MarkTarget::open(std::shared_ptr<screen::PointerAXSampler> sampler) {
  Marker marker;
  if (sampler) marker = [sampler](uint64_t atHostNs) { return sampler->mark(atHostNs); };
  open(std::move(marker));
}

void MarkTarget::open(Marker sampler) {
  std::lock_guard g(lock_);
  state_ = Open{std::move(sampler)};
}

void MarkTarget::close() {
  std::lock_guard g(lock_);
  state_ = Closed{};
}

MarkTarget::State MarkTarget::state() const {
  std::lock_guard g(lock_);
  return state_;
}

void CameraLayoutTarget::setRecorder(std::shared_ptr<screen::CameraRecorder> recorder) {
  Recorder layout;
  if (recorder) {
    layout = [recorder](const screen::CameraRect& rect, uint64_t atHostNs) { recorder->layout(rect, atHostNs); };
  }
  setRecorder(std::move(layout));
}

void CameraLayoutTarget::setRecorder(Recorder recorder) {
  std::lock_guard g(lock_);
  recorder_ = std::move(recorder);
}

CameraLayoutTarget::Recorder CameraLayoutTarget::recorder() const {
  std::lock_guard g(lock_);
  return recorder_;
}

void StdinControls::handle(std::string_view bytes, uint64_t hostNs) {
  std::vector<screen::CaptureStdinCommand> commands;
  {
    std::lock_guard g(box_->lock);
    commands = box_->reader.feed(bytes);
  }
  for (const auto& command : commands) {
    if (std::holds_alternative<screen::CaptureStdinCommand::Mark>(command.value)) {
      mark(hostNs);
    } else if (const auto* rect = std::get_if<screen::CaptureStdinCommand::CameraRect>(&command.value)) {
      cameraRect(rect->rect, hostNs);
    } else {
      const auto& unknown = std::get<screen::CaptureStdinCommand::Unknown>(command.value);
      targets_.io.err("lumetra: ignored stdin command '" + base::printable(unknown.text) + "'\n");
    }
  }
}

void StdinControls::end() {
  targets_.io.stopWaitingForReaders();
  if (targets_.requestStop) targets_.requestStop(screen::StopReason{screen::StopReason::Interrupt{}});
}

void StdinControls::mark(uint64_t hostNs) {
  const MarkTarget::State state = targets_.marks ? targets_.marks->state() : MarkTarget::State{MarkTarget::Closed{}};
  screen::ScreenEvents::Event event;
  if (const auto* open = std::get_if<MarkTarget::Open>(&state)) {
    if (!open->sampler) {
      event = screen::ScreenEvents::markFailed("no-hints-layer");
    } else if (auto marked = open->sampler(hostNs)) {
      event = screen::ScreenEvents::marked(marked->seq, marked->tMs, marked->tUTC);
    } else {
      event = screen::ScreenEvents::markFailed(
          marked.error() == screen::PointerAXSampler::MarkRefusal::writeFailed ? "write-failed" : "not-recording");
    }
  } else {
    event = screen::ScreenEvents::markFailed("not-recording");
  }
  if (auto line = screen::ScreenEvents::line(event)) targets_.io.out(*line + "\n");
}

void StdinControls::cameraRect(const screen::CameraRect& rect, uint64_t hostNs) {
  const CameraLayoutTarget::Recorder recorder =
      targets_.cameraLayout ? targets_.cameraLayout->recorder() : CameraLayoutTarget::Recorder{};
  if (recorder) {
    recorder(rect, hostNs);
  } else {
    targets_.io.err("lumetra: camera-rect ignored: no camera in this take\n");
  }
}

std::unique_ptr<StdinHandler> StdinHandler::install(int fd, StdinControlTargets targets,
                                                    std::function<uint64_t()> now) {
  std::unique_ptr<StdinHandler> handler(new StdinHandler);
  handler->controls_ = std::make_shared<StdinControls>(std::move(targets));
  const std::shared_ptr<StdinControls> controls = handler->controls_;
  handler->pump_ = StdinPump::start(
      fd, [controls](std::string_view bytes, uint64_t hostNs) { controls->handle(bytes, hostNs); },
      [controls] { controls->end(); }, std::move(now));
  if (!handler->pump_) return nullptr;
  return handler;
}

StdinHandler::~StdinHandler() = default;

}  // namespace tal::lumetra
