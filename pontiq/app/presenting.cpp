// Presenting requests: starting a run, the presenter's states and units, and the gate between the
// presenter and the library.
#include <unistd.h>

#include "pontiq/app/helper_app.h"

namespace pontiq::app {

using namespace pontiq::core;

namespace {
// The parent application's windows are never offered.
const char* const kParentBundleID = "com.talvane.desktop";
}  // namespace

void HelperApp::startPresenting() {
  const auto link = lifecycle_.current();
  if (!link || link->phase != Link::Phase::live) {
    emit(events::Error{RoomOp::present, RoomErrorCode::badRequest, std::nullopt});
    return;
  }
  if (presenter_) {
    if (presentState_) emit(events::PresentState{*presentState_});
    return;
  }
  const uint64_t token = ++presentToken_;
  gate_->arm(token);
  PresenterRequest request{{kParentBundleID},
                           {static_cast<int32_t>(::getpid()), static_cast<int32_t>(::getppid())},
                           [this](const std::string& line) { log(line); }};
  presenter_ = env_.makePresenter(std::move(request));
  if (!presenter_) return;

  const auto gate = gate_;
  const auto holder = link->holder;
  const std::weak_ptr<HelperApp*> weakApp = self_;
  const auto queue = queue_;
  auto onState = [gate, holder, weakApp, queue, token](media::PresentState state) {
    if (state == media::PresentState::presenting) {
      // The box is told to show this computer once per run, when its pictures are about to flow.
      gate->startFlowing(token, [&] {
        if (!libraryHasCompanions()) return;
        holder->with([](tlpq_session* s) {
          if (s != nullptr) tlpq_shim_session_present(s, true);
        });
      });
    } else if (state != media::PresentState::picking) {
      gate->closeFor(token);  // an older run's late end leaves a newer run's gate alone
    }
    queue->async([weakApp, state, token] {
      const auto self = weakApp.lock();
      if (self && *self) (*self)->presenterState(state, token);
    });
  };
  const std::weak_ptr<ScreenPresenter> weakPresenter = presenter_;
  auto onUnit = [gate, holder, token, weakPresenter](std::span<const uint8_t> bytes, bool keyframe) {
    if (!gate->passes(token)) return;
    const tlpq_status status = holder->with([&](tlpq_session* s) -> tlpq_status {
      if (s == nullptr) return TLPQ_OK;
      return tlpq_session_send_screen(s, bytes.data(), bytes.size(), keyframe ? 1 : 0);
    });
    // The library's queue of units is full: what follows must not depend on the unit it refused.
    if (status == TLPQ_BUFFER_TOO_SMALL) {
      if (const auto p = weakPresenter.lock()) p->requestKeyframe();
    }
  };
  presenter_->start(std::move(onState), std::move(onUnit));
}

void HelperApp::presenterState(media::PresentState state, uint64_t token) {
  if (token != presentToken_) return;
  const PresentStateWire wire = fromWord<PresentStateWire>(media::rawValue(state)).value_or(PresentStateWire::failed);
  if (wire == PresentStateWire::picking) {
    emit(events::PresentState{wire});
    presentState_ = wire;
    return;
  }
  if (wire == PresentStateWire::presenting) {
    presentingSince_ = env_.clock->wallNanos();
    emit(events::PresentState{wire});
    presentState_ = wire;
    return;
  }
  // The run ended by itself.
  const auto previous = presentState_;
  gate_->close();
  presenter_.reset();
  ++presentToken_;
  if (displacedTimer_) std::exchange(displacedTimer_, std::nullopt)->cancel();
  if (previous == PresentStateWire::presenting && libraryHasCompanions()) {
    if (const auto link = lifecycle_.current()) {
      link->holder->with([](tlpq_session* s) {
        if (s != nullptr) tlpq_shim_session_present(s, false);
      });
    }
  }
  emit(events::PresentState{wire});
  presentState_.reset();
}

}  // namespace pontiq::app
