// Where frames go. A surface owns the GL context (through its device) and the
// drawable it hands out each frame.
//  - HeadlessSurface: EGL without a window (surfaceless Mesa); the drawable
//    is an offscreen RGBA8 texture that can be read back.
//  - WindowSurface (window_surface.h): an SDL2 window's GL context; presenting
//    shows the drawable in the window.
// A surface may be larger than its drawable: the drawable is the surface's
// size fitted by Device::fitDrawable (the GPU's limits and the drawable pixel
// bound). A drawable texture that cannot be made is said on standard output
// and the device's bound lowered a step; there is no drawable until the next
// call tries the smaller size, so that what else follows the bound can make
// room first.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/foundation/Error.h"
#include "platform/gpu/gpu.h"

namespace gpu {

// A drawable whose texture the surface owns; present is counted, and the
// surface decides what showing it means.
class SurfaceDrawable : public Drawable {
 public:
  std::shared_ptr<Texture> texture() const override { return texture_; }
  void present() override;
  int presentedCount() const { return presented_; }

 private:
  friend class HeadlessSurface;
  friend class WindowSurface;
  // Makes the texture again when `surfaceSize` fitted by the device is not
  // its size; answers whether there is a texture.
  bool fit(Device& device, Extent surfaceSize);
  // Lets go of the texture, and of the last frames' commands that hold it,
  // so that its memory is back; the next fit makes it again.
  void release(Device& device);

  std::shared_ptr<Texture> texture_;
  std::function<void(Texture&)> show_;
  int presented_ = 0;
  Extent unmade_;  // the size nothing could be made at, last
};

class HeadlessSurface {
 public:
  // Makes a GL 4.5 core context current on this thread and a surface of
  // width x height pixels.
  static foundation::Result<std::unique_ptr<HeadlessSurface>> create(std::size_t width, std::size_t height);
  ~HeadlessSurface();

  const std::shared_ptr<Device>& device() const { return device_; }
  // The drawable, made again first when the fitting changed; null when no
  // drawable texture can be made.
  SurfaceDrawable* currentDrawable();
  // A new size; the next currentDrawable has a texture fitted to it
  // (contents undefined).
  void resize(std::size_t width, std::size_t height);
  // Lets go of the drawable's texture; the next currentDrawable makes it again.
  void releaseDrawable();
  // The surface's size; its drawable's may be smaller (see above).
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }

 private:
  HeadlessSurface() = default;
  std::shared_ptr<Device> device_;
  SurfaceDrawable drawable_;
  std::size_t width_ = 0, height_ = 0;
};

}  // namespace gpu
