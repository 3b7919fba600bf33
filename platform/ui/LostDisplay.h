// The X server gone (killed, or the session it served ended) leaves the
// program no window to draw into and no events to read, and Xlib ends the
// process from inside whichever call found the connection broken. While an
// object of this class lives, that end says so in a line and runs
// `beforeEnd` first (on the thread of that call, the one that owns the
// window), then ends the process with status 1 as Xlib does.
#pragma once

#include <functional>

namespace ui {

class LostDisplay {
 public:
  explicit LostDisplay(std::function<void()> beforeEnd);
  ~LostDisplay();
  LostDisplay(const LostDisplay&) = delete;
  LostDisplay& operator=(const LostDisplay&) = delete;

 private:
  void* previous_;  // the handler it replaced
};

}  // namespace ui
