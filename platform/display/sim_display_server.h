#pragma once
// Deterministic display server for tests: scripted displays that can be plugged, unplugged,
// re-moded, put to sleep and made to fail their queries.

#include <mutex>
#include <vector>

#include "platform/display/display_change_observers.h"
#include "platform/display/display_server.h"

namespace platform::display {

struct SimDisplay {
  DisplayID id = 0;
  Bounds bounds;
  std::optional<DisplayMode> mode;
  bool asleep = false;
  bool active = true;                 // false: online but not drawable (a mirror)
  std::optional<double> screenScale;  // the toolkit screen's factor; absent: no screen for it
  bool screenNamesDisplay = true;     // false: its screen does not say which display it shows
};

class SimDisplayServer final : public DisplayServer {
 public:
  // A display of `width` × `height` points at (x, y) whose mode has `scale` pixels per point.
  static SimDisplay display(DisplayID id, double x, double y, double width, double height, double scale);

  // The first display plugged in is the main display until setMain says otherwise.
  void plug(const SimDisplay& d);
  void unplug(DisplayID id);
  void setMode(DisplayID id, std::optional<DisplayMode> mode);
  void setBounds(DisplayID id, const Bounds& bounds);
  void setAsleep(DisplayID id, bool asleep);
  void setMain(DisplayID id);
  // Every list query fails while set.
  void setQueriesFail(bool fail);

  std::optional<std::vector<DisplayID>> activeDisplayList() const override;
  std::optional<std::vector<DisplayID>> onlineDisplayList() const override;
  DisplayID mainDisplayID() const override;
  Bounds displayBounds(DisplayID id) const override;
  std::optional<DisplayMode> currentMode(DisplayID id) const override;
  bool isAsleep(DisplayID id) const override;
  std::optional<std::vector<DisplayID>> displaysWithPoint(double x, double y, uint32_t maxCount) const override;
  std::optional<std::vector<DisplayID>> displaysWithRect(const Bounds& rect, uint32_t maxCount) const override;
  std::vector<Screen> screens() const override;
  uint64_t addChangeObserver(std::function<void()> handler) const override { return changes_.add(std::move(handler)); }
  void removeChangeObserver(uint64_t token) const override { changes_.remove(token); }
  // Tells the change observers, on the calling thread (the test says when the displays changed).
  void notifyChange() const { changes_.notify(); }

 private:
  const SimDisplay* find(DisplayID id) const;
  SimDisplay* find(DisplayID id);

  mutable std::mutex mu_;
  std::vector<SimDisplay> displays_;
  std::optional<DisplayID> main_;
  bool fail_ = false;
  mutable DisplayChangeObservers changes_;
};

}  // namespace platform::display
