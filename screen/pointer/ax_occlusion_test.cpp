#include "screen/pointer/ax_occlusion.h"

#include <gtest/gtest.h>

#include "screen/pointer/ax_occlusion_probe.h"
#include "screen/pointer/ax_point_hit.h"

namespace tal::screen {
namespace {

using TargetGeometry::WindowEntry;

WindowEntry win(uint32_t id, int32_t pid, Rect bounds, int64_t layer = 0, double alpha = 1.0) {
  return WindowEntry{id, pid, "", std::nullopt, layer, alpha, bounds, true};
}

TEST(AXOcclusion, CoverWalk) {
  constexpr int32_t kTool = 66;
  const auto excluded = [](int32_t pid) { return pid == kTool || pid == 67; };
  const auto bubble = win(1, kTool, {0, 0, 100, 100});
  const auto other = win(2, 67, {0, 0, 100, 100});
  const auto panel = win(3, 5, {0, 0, 100, 100}, 25);
  const auto target = win(4, 10, {0, 0, 500, 500});
  const auto behind = win(5, kTool, {0, 0, 500, 500});
  struct Case {
    const char* what;
    std::vector<WindowEntry> windows;
    Point p;
    AXOcclusion::Cover cover;
  };
  const Case cases[] = {
      {"excluded window over the target", {bubble, target}, {50, 50}, {true, target}},
      {"excluded window behind the first ordinary one", {target, behind}, {50, 50}, {false, target}},
      {"two excluded, a layer-25 panel, then the target", {bubble, other, panel, target}, {50, 50}, {true, target}},
      {"alpha exactly 0.01 takes no part",
       {win(1, kTool, {0, 0, 100, 100}, 0, 0.01), target},
       {50, 50},
       {false, target}},
      {"layer -1 takes no part", {win(1, kTool, {0, 0, 100, 100}, -1), target}, {50, 50}, {false, target}},
      {"right edge is outside", {bubble, target}, {100, 50}, {false, target}},
      {"bottom edge is outside", {bubble, target}, {50, 100}, {false, target}},
      {"left and top edges are inside", {bubble, target}, {0, 0}, {true, target}},
      {"only excluded windows", {bubble, behind}, {50, 50}, {true, std::nullopt}},
      {"no window at the point", {bubble, target}, {600, 600}, {false, std::nullopt}},
      {"empty list", {}, {50, 50}, {false, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(AXOcclusion::cover(c.p, c.windows, excluded), c.cover) << c.what;
  // Without a predicate nothing is excluded.
  EXPECT_EQ(AXOcclusion::cover({50, 50}, std::vector{bubble, target}, nullptr), (AXOcclusion::Cover{false, bubble}));
}

TEST(AXOcclusion, OccludesTarget) {
  const auto targetWindow = win(4, 10, {0, 0, 500, 500});
  const auto otherWindow = win(9, 11, {0, 0, 500, 500});
  CaptureTarget window;
  window.kind = CaptureTarget::Kind::window;
  window.windowID = 4;
  window.frame = {0, 0, 500, 500};
  CaptureTarget area;
  area.kind = CaptureTarget::Kind::area;
  area.frame = {100, 100, 200, 200};
  CaptureTarget display;
  display.kind = CaptureTarget::Kind::display;
  display.frame = {0, 0, 1280, 800};
  struct Case {
    const char* what;
    AXOcclusion::Cover cover;
    const CaptureTarget& target;
    Point p;
    bool occludes;
  };
  const Case cases[] = {
      {"covered over the target window", {true, targetWindow}, window, {50, 50}, true},
      {"not covered", {false, targetWindow}, window, {50, 50}, false},
      {"covered outside the frame", {true, targetWindow}, window, {600, 50}, false},
      {"covered over another window", {true, otherWindow}, window, {50, 50}, false},
      {"covered, no window beneath", {true, std::nullopt}, window, {50, 50}, false},
      {"area target, nothing beneath", {true, std::nullopt}, area, {150, 150}, true},
      {"area target, outside", {true, std::nullopt}, area, {50, 50}, false},
      {"area target, frame edge is outside", {true, std::nullopt}, area, {300, 150}, false},
      {"display target", {true, otherWindow}, display, {50, 50}, true},
      {"display target, not covered", {false, std::nullopt}, display, {50, 50}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(AXOcclusion::occludesTarget(c.cover, c.target, c.p), c.occludes) << c.what;

  EXPECT_EQ(AXOcclusion::hitPolicy(std::nullopt), AXOcclusion::OccludedHit::none);
  EXPECT_EQ(AXOcclusion::hitPolicy(false), AXOcclusion::OccludedHit::none);
  EXPECT_EQ(AXOcclusion::hitPolicy(true), AXOcclusion::OccludedHit::appScoped);
  // As built, a covered point gets no hit.
  EXPECT_EQ(AXOcclusion::hitPolicy(AXOcclusion::appScopedHitTestSeesThrough), AXOcclusion::OccludedHit::none);
}

TEST(AXPointHit, SlugsAndJSON) {
  const std::pair<int32_t, const char*> slugs[] = {
      {-25212, "no-value"},         {-25211, "api-disabled"},      {-25204, "cannot-complete"},
      {-25202, "invalid-element"},  {-25201, "illegal-argument"},  {-25205, "ax-error--25205"},
      {0, "ax-error-0"},            {-25200, "ax-error--25200"},
  };
  for (const auto& [code, slug] : slugs) EXPECT_EQ(axErrorSlug(code), slug) << code;

  EXPECT_EQ((AXPointHit{42, "AXButton", std::nullopt, std::nullopt}).json().compact(),
            R"({"pid":42,"role":"AXButton","subrole":null,"error":null})");
  EXPECT_EQ((AXPointHit{std::nullopt, std::nullopt, std::nullopt, "no-value"}).json().compact(),
            R"({"pid":null,"role":null,"subrole":null,"error":"no-value"})");
}

// Answers as scripted and counts the questions.
class ScriptedTester final : public AXPointHitTesting {
 public:
  ScriptedTester(bool trusted, AXPointHit system, AXPointHit app)
      : trusted_(trusted), system_(std::move(system)), app_(std::move(app)) {}
  bool trusted() const override { return trusted_; }
  AXPointHit systemWide(Point) override { return system_; }
  AXPointHit application(int32_t pid, Point) override {
    askedPid = pid;
    return app_;
  }
  int32_t askedPid = 0;

 private:
  bool trusted_;
  AXPointHit system_;
  AXPointHit app_;
};

TEST(AXOcclusionProbe, Verdicts) {
  using AXOcclusionProbe::Verdict;
  constexpr int32_t kTarget = 10;
  const AXPointHit target{kTarget, "AXTextArea", std::nullopt, std::nullopt};
  const AXPointHit bubble{66, "AXWindow", std::nullopt, std::nullopt};
  const AXPointHit unreadable{0, std::nullopt, std::nullopt, std::nullopt};
  const AXPointHit disabled{std::nullopt, std::nullopt, std::nullopt, "api-disabled"};
  const AXPointHit noValue{std::nullopt, std::nullopt, std::nullopt, "no-value"};
  const AXPointHit empty{};
  struct Case {
    const char* what;
    bool trusted;
    std::optional<int32_t> covering;
    AXPointHit system;
    AXPointHit app;
    Verdict verdict;
    const char* reason;
  };
  const Case cases[] = {
      {"untrusted", false, 66, bubble, target, Verdict::undetermined, "accessibility-not-granted"},
      {"system-wide api disabled", true, 66, disabled, target, Verdict::undetermined, "accessibility-not-granted"},
      {"app api disabled", true, 66, bubble, disabled, Verdict::undetermined, "accessibility-not-granted"},
      {"not covered", true, std::nullopt, target, target, Verdict::undetermined,
       "point-not-covered-by-another-process"},
      {"covered by the target itself", true, kTarget, target, target, Verdict::undetermined,
       "point-not-covered-by-another-process"},
      {"answers for the target", true, 66, bubble, target, Verdict::seesThrough,
       "app-scoped-answered-for-the-target"},
      {"answers with an error", true, 66, bubble, noValue, Verdict::doesNotSeeThrough, "no-value"},
      {"answers for the covering process", true, 66, bubble, bubble, Verdict::doesNotSeeThrough,
       "app-scoped-answered-for-pid-66"},
      {"process id unreadable", true, 66, bubble, unreadable, Verdict::doesNotSeeThrough,
       "app-scoped-answered-for-pid-0"},
      {"answers nothing at all", true, 66, bubble, empty, Verdict::doesNotSeeThrough,
       "app-scoped-answered-for-pid-none"},
  };
  for (const auto& c : cases) {
    const auto [v, reason] = AXOcclusionProbe::verdict(c.trusted, kTarget, c.covering, c.system, c.app);
    EXPECT_EQ(v, c.verdict) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
  }
}

TEST(AXOcclusionProbe, CoveringProcessAndReport) {
  constexpr int32_t kTarget = 10;
  const Rect display{0, 0, 1280, 800};
  const std::vector<Rect> displays{display, {1280, 0, 1920, 1080}};
  const auto target = win(4, kTarget, {0, 0, 500, 500});
  const auto bubble = win(1, 66, {0, 0, 100, 100}, 3);
  const auto overlay = win(2, 70, display, 25);
  const auto panel = win(3, 71, {0, 0, 300, 300}, 25);  // floating, but not display-sized
  struct Case {
    const char* what;
    std::vector<WindowEntry> stack;
    Point p;
    std::optional<int32_t> covering;
  };
  const Case cases[] = {
      {"target front-most", {target, bubble}, {50, 50}, std::nullopt},
      {"covered by the bubble", {bubble, target}, {50, 50}, 66},
      {"a full-display overlay never counts", {overlay, target}, {50, 50}, std::nullopt},
      {"overlay, then the bubble", {overlay, bubble, target}, {50, 50}, 66},
      {"a smaller floating panel counts", {panel, bubble, target}, {50, 50}, 71},
      {"the first candidate stays", {bubble, win(8, 67, {0, 0, 100, 100}), target}, {50, 50}, 66},
      {"target not at the point", {bubble, target}, {700, 50}, std::nullopt},
      {"target absent", {bubble}, {50, 50}, std::nullopt},
      {"transparent and negative-layer windows take no part",
       {win(5, 80, {0, 0, 100, 100}, 0, 0.01), win(6, 81, {0, 0, 100, 100}, -1), target},
       {50, 50},
       std::nullopt},
      {"empty stack", {}, {50, 50}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AXOcclusionProbe::coveringPID(c.stack, kTarget, c.p, displays), c.covering) << c.what;
  }

  // Six windows at the point: the excerpt holds the front five; the one off the point is left out.
  std::vector<WindowEntry> stack{win(20, 66, {0, 0, 100, 100}, 3), win(21, 67, {200, 200, 10, 10})};
  for (uint32_t i = 0; i < 4; ++i) stack.push_back(win(22 + i, 68 + static_cast<int32_t>(i), {0, 0, 100, 100}));
  stack.push_back(target);
  for (auto& w : stack) w.owner = "p" + std::to_string(w.pid);
  ScriptedTester tester(true, {66, "AXWindow", std::nullopt, std::nullopt},
                        {kTarget, "AXTextArea", std::nullopt, std::nullopt});
  const auto report = AXOcclusionProbe::report(kTarget, {50.5, 60}, tester, stack, displays);
  EXPECT_EQ(tester.askedPid, kTarget);
  EXPECT_EQ(report.compact(),
            R"({"point":{"x":50.5,"y":60},"target_pid":10,"ax_trusted":true,"stack":[)"
            R"({"pid":66,"owner":"p66","layer":3},{"pid":68,"owner":"p68","layer":0},)"
            R"({"pid":69,"owner":"p69","layer":0},{"pid":70,"owner":"p70","layer":0},)"
            R"({"pid":71,"owner":"p71","layer":0}],"covering_pid":66,)"
            R"("system_wide":{"pid":66,"role":"AXWindow","subrole":null,"error":null},)"
            R"("app_scoped":{"pid":10,"role":"AXTextArea","subrole":null,"error":null},)"
            R"("verdict":"sees-through","reason":"app-scoped-answered-for-the-target"})");
  // The point's coordinates are numbers even when whole.
  const auto whole = AXOcclusionProbe::report(kTarget, {50, 60}, tester, {}, displays);
  EXPECT_EQ((*(*whole["point"])["x"]).kind(), OJSON::Kind::number);
  EXPECT_EQ(whole["stack"]->compact(), "[]");
  EXPECT_EQ(whole["covering_pid"]->kind(), OJSON::Kind::null);
  EXPECT_EQ(whole["reason"]->compact(), R"("point-not-covered-by-another-process")");
}

}  // namespace
}  // namespace tal::screen
