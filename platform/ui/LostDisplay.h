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

// While an object of this class lives, the X server has a connection of
// the program's own beside SDL's (none when `onX` is false). A server
// resets as its last client leaves (Xvfb's default, as xvfb-run starts
// it) and drops a client that connects while it does, or is started to
// end then: SDL's connection closed and opened again meanwhile finds the
// server it left.
class DisplayKeptOpen {
 public:
  explicit DisplayKeptOpen(bool onX);
  ~DisplayKeptOpen();
  DisplayKeptOpen(const DisplayKeptOpen&) = delete;
  DisplayKeptOpen& operator=(const DisplayKeptOpen&) = delete;

 private:
  void* display_ = nullptr;
};

}  // namespace ui
