#pragma once
// Deterministic window list for tests: a scripted desktop whose windows open, move, resize, rise,
// unmap and close, plus records inserted as they stand (malformed ones included) and a list that
// fails on demand.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/window_list.h"

namespace platform::windows {

struct SimWindow {
  std::optional<int32_t> pid = {};
  std::optional<std::string> owner = {};
  std::optional<std::string> title = {};
  Bounds bounds = {};
  int64_t layer = 0;
  std::optional<double> alpha = {};  // absent: the record has no alpha
  bool desktopElement = false;
};

class SimWindowList final : public WindowList {
 public:
  // Opens a window in front of every other one, on screen; returns its number.
  WindowID open(const SimWindow& w);
  void move(WindowID id, double x, double y);
  void resize(WindowID id, double width, double height);
  void setTitle(WindowID id, std::optional<std::string> title);
  void setAlpha(WindowID id, std::optional<double> alpha);
  // Brings the window in front of every other one.
  void raise(WindowID id);
  void unmap(WindowID id);
  void map(WindowID id);
  void close(WindowID id);
  // A record listed as it stands, in front of every other window; found by window() through its
  // number when it has one.
  void insertRecord(Record r, bool onScreen = true);
  // Every query fails while set.
  void setFailing(bool fail);
  // How many list and window queries were answered or refused.
  int queries() const;

  std::optional<std::vector<Record>> list(const ListOptions& options) const override;
  std::optional<std::vector<Record>> window(WindowID id) const override;

 private:
  struct Entry {
    std::optional<WindowID> id;  // absent for an inserted record without a number
    SimWindow window;
    std::optional<Record> raw;
    bool mapped = true;
  };
  Entry* find(WindowID id);
  const Entry* find(WindowID id) const;
  static Record recordOf(const Entry& e);

  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // front to back
  WindowID nextID_ = 100;
  bool fail_ = false;
  mutable int queries_ = 0;
};

}  // namespace platform::windows
