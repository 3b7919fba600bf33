// For programs that drive the toy's window in tests: its root view
// controller, and mouse presses put on SDL's event queue as a user's.
#pragma once

#include <SDL2/SDL.h>

#include "app/ViewController.h"
#include "platform/ui/Application.h"

namespace app_test {

inline ViewController* rootViewController() {
  const auto& windows = ui::Application::shared().windows();
  return windows.empty() ? nullptr : dynamic_cast<ViewController*>(windows.front()->rootViewController);
}

inline void pushMouseButton(Uint32 type, int x, int y) {
  SDL_Event e{};
  e.type = type;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.button.x = x;
  e.button.y = y;
  SDL_PushEvent(&e);
}

// A move with the left button held.
inline void pushMouseMotion(int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.state = SDL_BUTTON_LMASK;
  e.motion.x = x;
  e.motion.y = y;
  SDL_PushEvent(&e);
}

}  // namespace app_test
