// What a window shows on its X display, read from the screen as a
// screenshot is: for programs that check the toy's window really shows a
// picture, not only that it drew one.
#pragma once

struct SDL_Window;

namespace app_test {

struct Picture {
  int sampled = 0;  // pixels read: the row's part that is on the screen
  int lit = 0;      // of them, those that are not black
};

// Row `row` of the window (its pixels, 0 at the top), where it is on the
// screen; nothing sampled when the window is not on an X display.
Picture windowPicture(SDL_Window* window, int row);

// The window's X window; 0 when it is not on an X display.
unsigned long xWindow(SDL_Window* window);

}  // namespace app_test
