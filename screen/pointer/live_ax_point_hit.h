#pragma once
// The point hit test on the desktop's accessibility interface: the element at a point, asked of
// the whole desktop or of one application, with its process, role and subrole.

#include "platform/accessibility/accessibility.h"
#include "screen/pointer/ax_point_hit.h"

namespace tal::screen {

class LiveAXPointHitTester final : public AXPointHitTesting {
 public:
  explicit LiveAXPointHitTester(platform::accessibility::Accessibility& ax) : ax_(ax) {}

  bool trusted() const override;
  AXPointHit systemWide(Point p) override;
  AXPointHit application(int32_t pid, Point p) override;

 private:
  AXPointHit hitTest(const platform::accessibility::Element& element, Point p);

  platform::accessibility::Accessibility& ax_;
};

}  // namespace tal::screen
