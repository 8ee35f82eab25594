#pragma once
// The presenters the helper makes: the screen presenter over given services, and the one over this
// desktop's window capture (X11) and x264.

#include "pontiq/app/present_gate.h"
#include "pontiq/media/screen/screen_presenter.h"

namespace pontiq::app {

PresenterFactory mediaPresenterFactory(media::PresenterServices services);
// Connects to the desktop anew for each presenting run, on the presenter's own threads; without a
// display the run fails.
PresenterFactory systemPresenterFactory();

}  // namespace pontiq::app
