// lumetra over the simulated desktop: the test build of the program. Every platform backend is a
// simulated one (displays, windows, grants, capture streams, cameras, keyboard, pointer, microphone);
// movies are still written by FFmpeg. Never installed.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/main_queue.h"
#include "lumetra/desktop.h"
#include "lumetra/dispatch.h"
#include "lumetra/sim_capture_kit.h"
#include "platform/accessibility/sim_accessibility.h"
#include "platform/text/sim_text_recognizer.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = tal::lumetra::prepareProcess(argc, argv);

  tal::lumetra::SimCaptureKit sim(tal::base::MainQueue::main());
  platform::accessibility::SimAccessibility accessibility;
  accessibility.setTrusted(false);
  tal::lumetra::Desktop desktop{sim.windows,
                                sim.displays,
                                sim.content,
                                sim.permission,
                                accessibility,
                                tal::base::SystemClock::instance(),
                                static_cast<int32_t>(::getpid()),
                                sim.cameras.get(),
                                nullptr,
                                false,
                                &sim.kit()};
  platform::text::SimTextRecognizer recognizer;
  tal::lumetra::StandardIo io;
  tal::lumetra::Services services{sim.workspace, recognizer, io, &desktop};
  return tal::lumetra::dispatch(args, services);
}
