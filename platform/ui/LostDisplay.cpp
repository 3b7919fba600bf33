#include "platform/ui/LostDisplay.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/foundation/Log.h"

namespace ui {
namespace {

std::function<void()> gBeforeEnd;

int endForTheLostDisplay(Display* display) {
  {
    // Nobody may be reading any more either.
    foundation::LogLinesWithin within(std::chrono::seconds(1));
    const char* name = display != nullptr ? DisplayString(display) : nullptr;
    foundation::logLine(std::string("The display ") + (name != nullptr ? name : "") +
                        " is lost: the program ends");
  }
  if (gBeforeEnd) gBeforeEnd();
  // Returning would have Xlib end the process all the same.
  std::exit(1);
}

}  // namespace

LostDisplay::LostDisplay(std::function<void()> beforeEnd) {
  gBeforeEnd = std::move(beforeEnd);
  previous_ = reinterpret_cast<void*>(XSetIOErrorHandler(endForTheLostDisplay));
}

LostDisplay::~LostDisplay() {
  XSetIOErrorHandler(reinterpret_cast<XIOErrorHandler>(previous_));
  gBeforeEnd = nullptr;
}

// The server SDL connects to: DISPLAY's.
DisplayKeptOpen::DisplayKeptOpen(bool onX) : display_(onX ? XOpenDisplay(nullptr) : nullptr) {}

DisplayKeptOpen::~DisplayKeptOpen() {
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

}  // namespace ui
