#include "screen/layers/layer_kinds.h"

#include <gtest/gtest.h>

#include "screen/capture/test_dir.h"
#include "screen/layers/keyframe_hints.h"

namespace tal::screen {
namespace {

using testing::readFile;
using testing::TempDir;

const CaptureTarget kWindow{
    CaptureTarget::Kind::window,      4711u, 1u, 321, "Safari", std::string("com.apple.Safari"), "Docs \"Plan\"",
    Rect{100.5, 50.4, 1280.4, 799.5}, 2.0};
const CaptureTarget kArea{CaptureTarget::Kind::area, std::nullopt, 3u, 0, "", std::nullopt, "",
                          Rect{-2.5, 10, 1280, 720}, 2.0};

LayerEnvelope envelopeFor(const CaptureTarget& t, FocusLayerKind kind) {
  const auto initial = LayerHeaders::targetInitial(t);
  return LayerEnvelope{"clyr_019b76da-a800-7001-8203-040506070809",
                       std::string(LayerEnvelope::unboundConversation),
                       std::string(rawValue(kind)),
                       LayerHeaders::label(displayName(kind), t),
                       LayerEnvelope::Retention::sacred,
                       "2026-01-01T00:00:00.000Z",
                       SourceBinding{"recording-capture", "take_018cc251-f400-7b60-8cf4-8a3c367d42d5",
                                     "take_018cc251-f400-7b60-8cf4-8a3c367d42d5"},
                       content(kind, initial)};
}

const CoverageClaim kClaim{
    {{"2026-01-01T00:00:00.000Z", "2026-01-01T00:00:09.900Z"}},
    {{"2026-01-01T00:00:02.000Z", "2026-01-01T00:00:03.500Z", "excluded-app", "com.x.y"},
     {"2026-01-01T00:00:05.000Z", "2026-01-01T00:00:05.100Z", "no-accessibility", std::nullopt}}};

// The headers of a window and an area layer, byte for byte, as written to disk.
TEST(LayerHeaders, GoldenLayerJson) {
  struct Case {
    const char* golden;
    CaptureTarget target;
    std::optional<CoverageClaim> claim;
  };
  const Case cases[] = {{"geometry-window.json", kWindow, std::nullopt},
                        {"geometry-window-coverage.json", kWindow, kClaim},
                        {"geometry-area.json", kArea, std::nullopt},
                        {"geometry-area-coverage.json", kArea, kClaim}};
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(envelopeFor(c.target, FocusLayerKind::geometry).write(dir.path(), c.claim));
    EXPECT_EQ(readFile(dir / "layer.json"), readFile(std::string(TAL_TEST_SOURCE_DIR) + "/layers/testdata/" + c.golden))
        << c.golden;
  }
}

TEST(LayerHeaders, TargetInitialAndLabels) {
  EXPECT_EQ(
      LayerHeaders::targetInitial(kArea).compact(),
      R"({"kind":"area","size":{"w":1280,"h":720},"backing_scale":2,"display_id":"disp_3","rect":{"x":-3,"y":10,"w":1280,"h":720}})");
  EXPECT_EQ(LayerHeaders::labelSuffix(kArea), "Screen area 1280\u00d7720");
  EXPECT_EQ(
      LayerHeaders::targetInitial(kWindow).compact(),
      R"({"kind":"window","app":"Safari","title":"Docs \"Plan\"","size":{"w":1280,"h":800},"backing_scale":2,"display_id":"disp_1"})");
  EXPECT_EQ(LayerHeaders::labelSuffix(kWindow), "Safari \u00b7 Docs \"Plan\"");
  EXPECT_EQ(LayerHeaders::label("Pointer", kWindow), "Pointer \u2014 Safari \u00b7 Docs \"Plan\"");

  auto untitled = kWindow;
  untitled.title.clear();
  untitled.kind = CaptureTarget::Kind::display;
  EXPECT_EQ(LayerHeaders::labelSuffix(untitled), "Safari");
  EXPECT_EQ(*LayerHeaders::targetInitial(untitled)["title"], OJSON::s(""));
  EXPECT_EQ(*LayerHeaders::targetInitial(untitled)["kind"], OJSON::s("display"));
  EXPECT_EQ(LayerHeaders::refs("ax.jsonl").compact(),
            R"([{"ref":"git-file","path":"ax.jsonl","mime":"application/x-ndjson"}])");
}

TEST(LayerKinds, TableAndFocusKinds) {
  const auto& kinds = layerKinds();
  int derived = 0;
  for (const auto& k : kinds) derived += k.retention == LayerEnvelope::Retention::derived;
  EXPECT_EQ(derived, 1);
  EXPECT_EQ(kinds[2].kind, "keyframe-hints");
  EXPECT_EQ(kinds[2].retention, LayerEnvelope::Retention::derived);
  EXPECT_EQ(kinds[1].payload, "ax.jsonl");
  for (size_t i = 0; i < FocusLayerKinds::allCases.size(); ++i) {
    const auto k = FocusLayerKinds::allCases[i];
    EXPECT_EQ(focusLayerKind(rawValue(k)), k);
    EXPECT_EQ(kinds[3 + i].kind, rawValue(k));
    EXPECT_EQ(kinds[3 + i].payload, payload(k));
    EXPECT_EQ(kinds[3 + i].labelPrefix, displayName(k));
  }
  EXPECT_EQ(payload(FocusLayerKind::editActivity), "edit-activity.jsonl");
  EXPECT_FALSE(focusLayerKind("Scroll"));

  const auto initial = LayerHeaders::targetInitial(kWindow);
  for (const auto k : FocusLayerKinds::allCases) {
    const auto c = content(k, initial);
    const OJSON* space = c["coord_space"];
    if (k == FocusLayerKind::selection) {
      ASSERT_TRUE(space);
      EXPECT_EQ(*space, OJSON::s("target"));
    } else if (k == FocusLayerKind::geometry) {
      ASSERT_TRUE(space);
      EXPECT_EQ(*space, OJSON::s("global"));
    } else {
      EXPECT_EQ(space, nullptr) << rawValue(k);
    }
    EXPECT_EQ(*c["target_initial"], initial);
  }
  EXPECT_EQ(content(FocusLayerKind::scroll, initial).compact().find(R"("poll_hz":4,"min_change":0.01,"pos_note":)") !=
                std::string::npos,
            true);
  EXPECT_EQ(content(FocusLayerKind::axEvents, initial).keys(),
            (std::vector<std::string>{"kind", "refs", "target_initial", "notes", "max_rows_per_s", "text_max_chars",
                                      "coalescing_note"}));
}

TEST(LayerKinds, PointerAndAxTreeContents) {
  const auto pointer = LayerHeaders::pointerContent(kWindow);
  EXPECT_EQ(pointer.keys(), (std::vector<std::string>{"kind", "sample_hz", "coord_space", "refs", "target_initial",
                                                      "target_note", "cursor_note"}));
  // Inner quotes of a note are escaped; the em dash stays UTF-8.
  EXPECT_NE(pointer.compact().find(R"(occluded_by: \"talvane\" marks)"), std::string::npos);
  EXPECT_NE(pointer.compact().find("onward \u2014 see README"), std::string::npos);

  const auto window = LayerHeaders::axTreeContent(kWindow, 5000, 400, "absent");
  const auto area = LayerHeaders::axTreeContent(kArea, 5000, 400, "absent");
  EXPECT_EQ(window.keys(),
            (std::vector<std::string>{"kind", "coord_space", "refs", "target_initial", "target_note", "snapshot_policy",
                                      "redaction_note", "ax_ref_rule", "manual_accessibility"}));
  EXPECT_EQ((*window["snapshot_policy"])["triggers"]->asArray()->size(), 5u);
  EXPECT_EQ((*area["snapshot_policy"])["triggers"]->asArray()->size(), 4u);
  EXPECT_EQ(*window["manual_accessibility"], OJSON::s("absent"));
  EXPECT_EQ(*area["manual_accessibility"], OJSON::s("per-app"));
  EXPECT_EQ((*window["snapshot_policy"]).keys(),
            (std::vector<std::string>{"triggers", "hover_note", "post_click_note", "post_click_delay_ms", "interval_ms",
                                      "scope", "max_nodes", "value_max_chars"}));
  EXPECT_EQ(*(*window["snapshot_policy"])["interval_ms"], OJSON::i(5000));
  EXPECT_EQ(*(*window["snapshot_policy"])["scope"],
            OJSON::s("hit element's ancestors to the window, its siblings, its descendants to depth 2"));
}

}  // namespace
}  // namespace tal::screen
