// A surface on an SDL2 window: the window's GL 4.5 core context and a
// drawable texture of the window's drawable size fitted by the device (the
// GPU's limits, the drawable pixel bound). Presenting the drawable marks it
// for showing; the shell may then draw its own layer into it, and
// showPresentedDrawable copies it into the window's back buffer, flipped once
// (the drawable's row 0 is the top, the window's is the bottom) and stretched
// over the whole window, before swapBuffers. Whatever is drawn into the
// drawable is thus shown where the window's points put it, at every window
// size, however far past the GPU's limits.
//
// Before creating the window: call prepareWindowAttributes(), and create the
// window with SDL_WINDOW_OPENGL.
#pragma once

#include <memory>

#include "platform/foundation/Error.h"
#include "platform/gpu/surface.h"

struct SDL_Window;

namespace gpu {

class WindowSurface {
 public:
  // Sets the SDL GL attributes for a 4.5 core context (before SDL_CreateWindow).
  static void prepareWindowAttributes();
  static foundation::Result<std::unique_ptr<WindowSurface>> create(SDL_Window* window);
  ~WindowSurface();

  const std::shared_ptr<Device>& device() const { return device_; }
  // The drawable, made again first when the window's drawable size (or the
  // device's fitting) changed; null when no drawable texture can be made.
  SurfaceDrawable* currentDrawable();
  // The window's drawable size in pixels (the drawable's may be smaller).
  std::size_t width() const;
  std::size_t height() const;
  // Has the driver make the window's own buffers at the window's size now
  // (they follow the window, not the drawable, and it makes them when they
  // are first drawn into after a resize): what is sized after this finds
  // their memory taken. Call it when the window's size changes.
  void makeWindowBuffers();
  // Shows the drawable presented since the last call, if one was.
  void showPresentedDrawable();
  void swapBuffers();

 private:
  WindowSurface() = default;
  SDL_Window* window_ = nullptr;
  std::shared_ptr<Device> device_;
  SurfaceDrawable drawable_;
  bool presented_ = false;
};

}  // namespace gpu
