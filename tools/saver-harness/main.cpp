// tal-saver-harness: runs saver views for a configuration on simulated displays (side by side) and
// one preview, on virtual time with a scripted web engine (every page unreachable, so the card and
// the base layer are what shows), then writes each view's picture to PNG and prints the file names.
//
//   tal-saver-harness <config.json> <out-dir> [displays] [seconds]
#include <cairo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/animation/cairo_renderer.h"
#include "platform/display/sim_display_server.h"
#include "platform/notifications/sim_notification_center.h"
#include "platform/web/sim_web_engine.h"
#include "screensaver/core/config_file.h"
#include "screensaver/view/saver_log.h"
#include "screensaver/view/talvane_screen_saver_view.h"

namespace fs = std::filesystem;
using namespace tal::screensaver;

namespace {

bool writeComposite(TalvaneScreenSaverView& view, const std::string& path) {
  view.layoutIfNeeded();
  const auto size = view.bounds();
  const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  const double t = view.baseLayer().sky().mediaTime();
  platform::animation::CairoRenderer::draw(cr, *view.baseLayer().layer(), t, h);
  platform::animation::CairoRenderer::draw(cr, *view.fixItCard().layer(), t, h);
  cairo_destroy(cr);
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tal-saver-harness <config.json> <out-dir> [displays] [seconds]\n");
    return 2;
  }
  const int displays = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
  const int seconds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream doc;
  doc << in.rdbuf();
  const fs::path out = argv[2];
  fs::create_directories(out);
  const fs::path home = fs::temp_directory_path() / fmt::format("saver-harness-{}", ::getpid());
  const fs::path config = *ConfigFile::url(home.string());
  fs::create_directories(config.parent_path());
  std::ofstream(config) << doc.str();

  tal::base::VirtualScheduler scheduler;
  auto main = scheduler.makeQueue("main");
  platform::display::SimDisplayServer screens;
  for (int i = 0; i < displays; ++i)
    screens.plug(platform::display::SimDisplayServer::display(static_cast<uint32_t>(i + 1), 1280.0 * i, 0, 1280, 800, 1));
  platform::notifications::SimNotificationCenter defaultCenter, workspaceCenter;
  platform::notifications::SimDistributedNotificationCenter distributed;
  auto engine = std::make_shared<platform::web::SimWebEngine>();
  std::mt19937 generator(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto random = [&generator, &unit] { return unit(generator); };
  const SaverEnvironment environment{*main,          scheduler.clock(), random,          [home] { return home.string(); },
                                     defaultCenter, distributed,       workspaceCenter, [] { return false; }};

  struct Run {
    std::string name;
    std::shared_ptr<TalvaneScreenSaverView> view;
  };
  std::vector<Run> runs;
  for (int i = 0; i < displays; ++i) {
    auto view = TalvaneScreenSaverView::make({{1280, 800}, false, environment, screens, engine, random});
    const auto id = static_cast<uint32_t>(i + 1);
    view->viewDidMoveToWindow([id]() -> std::optional<uint32_t> { return id; });
    runs.push_back({fmt::format("display-{}", i + 1), std::move(view)});
  }
  runs.push_back({"preview", TalvaneScreenSaverView::make({{320, 200}, true, environment, screens, engine, random})});

  for (auto& r : runs) r.view->startAnimation();
  for (int s = 0; s < seconds; ++s) {
    for (auto* v : std::vector(engine->views)) v->play();
    scheduler.runFor(1'000'000'000);
    for (auto& r : runs) r.view->animateOneFrame();
  }
  int status = 0;
  for (auto& r : runs) {
    const std::string path = (out / fmt::format("saver-{}.png", r.name)).string();
    if (writeComposite(*r.view, path)) {
      std::printf("%s\n", path.c_str());
    } else {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      status = 1;
    }
  }
  for (auto& r : runs) r.view->stopAnimation();
  scheduler.runReady();
  runs.clear();
  std::error_code ec;
  fs::remove_all(home, ec);
  return status;
}
