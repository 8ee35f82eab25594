#pragma once
// The selection layer: what text a person selected in the recorded application (never in an
// element that takes typing), as change-driven rows that open, update and close a selection.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "screen/ax/ax_reader.h"
#include "screen/capture/take_model.h"
#include "screen/layers/ojson.h"

namespace tal::screen {

namespace SelectionRows {
inline constexpr size_t textMaxChars = 500;

struct Selection {
  std::string text;
  int64_t length = 0;  // of the whole selection, as the application counts it
  std::optional<Rect> bounds;
  bool operator==(const Selection&) const = default;
};

OJSON row(const std::string& tUTC, int64_t tMs, const std::optional<std::string>& axRef, const std::string& role,
          const Selection& selection, const CaptureTarget& target);
}  // namespace SelectionRows

class SelectionGate {
 public:
  struct Row {
    std::string ref;
    std::string role;
    SelectionRows::Selection selection;
    bool operator==(const Row&) const = default;
    Row closing() const { return Row{ref, role, {}}; }
  };

  // The rows to write for a new reading of an element, closing row first.
  std::vector<Row> observe(const std::string& ref, const std::string& role, SelectionRows::Selection selection);
  // The closing row of the open selection, unless it lies on `keepingOpenOn`.
  std::optional<Row> close(const std::optional<std::string>& keepingOpenOn);
  std::optional<Row> open() const;
  const std::optional<Row>& last() const { return last_; }

 private:
  std::optional<Row> last_;
};

namespace SelectionProbe {
inline constexpr int64_t maxTransferUnits = 2000;
// The element's current selection; nothing when it may not or cannot be read. Nothing at all is
// asked of an element that takes typing.
std::optional<SelectionRows::Selection> read(const AXUIElement& element, const AXNodeInfo& info,
                                             AXAttributeSource& source);
}  // namespace SelectionProbe

}  // namespace tal::screen
