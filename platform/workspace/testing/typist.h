#pragma once
// Synthetic keys on an X server through XTest, by X keycode, over a connection of its own.

#include <initializer_list>
#include <string>

struct _XDisplay;

namespace platform::workspace::testing {

class Typist {
 public:
  explicit Typist(const std::string& display);
  ~Typist();
  Typist(const Typist&) = delete;
  Typist& operator=(const Typist&) = delete;

  bool ok() const { return d_ != nullptr; }
  void down(unsigned keycode) { send(keycode, true); }
  void up(unsigned keycode) { send(keycode, false); }
  void tap(unsigned keycode) {
    down(keycode);
    up(keycode);
  }
  // The modifiers held, in order, around one tap of the key.
  void chord(std::initializer_list<unsigned> modifiers, unsigned key) {
    for (unsigned m : modifiers) down(m);
    tap(key);
    for (unsigned m : modifiers) up(m);
  }

 private:
  void send(unsigned keycode, bool press);
  _XDisplay* d_;
};

}  // namespace platform::workspace::testing
