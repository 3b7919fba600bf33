// A surface on an SDL2 window: the window's GL context and a drawable
// texture of the window's drawable size fitted by the device (the GPU's
// limits, the drawable pixel bound). Presenting the drawable marks it for
// showing; the shell may then draw its own layer into it, and
// showPresentedDrawable copies it into the window's back buffer, flipped once
// (the drawable's row 0 is the top, the window's is the bottom) and stretched
// over the whole window, before swapBuffers. Whatever is drawn into the
// drawable is thus shown where the window's points put it, at every window
// size, however far past the GPU's limits.
//
// The window's own buffers are the driver's, made in the process's memory at
// the window's size; makeWindowBuffers makes them and checks that they are
// there. While they are not, the surface has no drawable and shows nothing.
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
  // Sets the SDL GL attributes for a 4.5 core context and readies the
  // driver's start (prepareDriverStart), before SDL_CreateWindow; why the
  // driver cannot start, when it cannot.
  static foundation::Status prepareWindowAttributes();
  // Why not, when no surface can be had; a driverThreads error (see
  // confirmDriverStart) asks for the window system to be started again
  // (SDL's video), which closes the driver's display.
  static foundation::Result<std::unique_ptr<WindowSurface>> create(SDL_Window* window);
  ~WindowSurface();

  const std::shared_ptr<Device>& device() const { return device_; }
  // The drawable, made again first when the window's drawable size (or the
  // device's fitting) changed; null when no drawable texture can be made or
  // the window's buffers are not there.
  SurfaceDrawable* currentDrawable();
  // The window's drawable size in pixels (the drawable's may be smaller).
  std::size_t width() const;
  std::size_t height() const;
  // Has the driver make the window's own buffers at the window's size now,
  // and checks they are there: a colour written into the back buffer reads
  // back from its first and last pixels, and memory is left over. Why not,
  // when they cannot be made. Call it when the window's size changes, after
  // letting go of what else is sized from the window, and size that after.
  foundation::Status makeWindowBuffers();
  bool windowBuffersMade() const { return buffersMade_; }
  // After makeWindowBuffers failed: the largest window, of the present one's
  // shape, whose buffers the memory now left holds with room to spare;
  // empty when there is none.
  Extent windowSizeThatFits() const;
  // Lets go of the drawable's texture (the next currentDrawable makes it
  // again): before the window's buffers are made at a new size.
  void releaseDrawable();
  // Shows the drawable presented since the last call, if one was.
  void showPresentedDrawable();
  void swapBuffers();

 private:
  WindowSurface() = default;
  SDL_Window* window_ = nullptr;
  void* context_ = nullptr;  // the SDL_GLContext
  SDL_Window* other_ = nullptr;  // hidden; the context is bound to it and back
  std::shared_ptr<Device> device_;
  bool buffersMade_ = true;
  Extent heldAt_;  // the size of the buffers the driver holds, when known
  SurfaceDrawable drawable_;
  bool presented_ = false;
};

}  // namespace gpu
