/*
 * Reads back one row of an SDL window's pixels from the X screen and counts how many are not
 * black, and also returns the window's X id. Both functions go through SDL's window-manager info
 * and give an empty result when the window is not on X11. windowPicture syncs with the server,
 * places the window in root coordinates, clips the row to the screen, then grabs a one-pixel-high
 * image of the root window.
 */
#include "app/window_picture.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

namespace app_test {

Picture windowPicture(SDL_Window* window, int row) {
  Picture picture;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window == nullptr || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return picture;
  Display* display = info.info.x11.display;
  // What the last swap sent is on the screen once the server has answered.
  XSync(display, False);
  const ::Window root = DefaultRootWindow(display);
  int x = 0, y = 0;
  ::Window child = 0;
  // The window's top-left corner in root coordinates tells where row `row` lies on the screen;
  // `child` is an unused output.
  XTranslateCoordinates(display, info.info.x11.window, root, 0, 0, &x, &y, &child);
  int width = 0, height = 0;
  SDL_GetWindowSize(window, &width, &height);
  const int screen = DefaultScreen(display);
  // Clips the row to the screen: a window 800 wide at x = -100 on a 1920-wide screen samples
  // columns 0 to 700, so sampled ends at 700.
  const int left = std::max(x, 0), right = std::min(x + width, DisplayWidth(display, screen));
  const int line = y + row;
  if (right <= left || row < 0 || row >= height || line < 0 || line >= DisplayHeight(display, screen)) return picture;
  XImage* image = XGetImage(display, root, left, line, static_cast<unsigned>(right - left), 1, AllPlanes, ZPixmap);
  if (image == nullptr) return picture;
  for (int i = 0; i < right - left; ++i) {
    ++picture.sampled;
    // Only the low 24 bits are compared, so any bits above the colour never make a black pixel
    // count as lit.
    if ((XGetPixel(image, i, 0) & 0xffffff) != 0) ++picture.lit;
  }
  XDestroyImage(image);
  return picture;
}

unsigned long xWindow(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window == nullptr || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
  return static_cast<unsigned long>(info.info.x11.window);
}

}  // namespace app_test
