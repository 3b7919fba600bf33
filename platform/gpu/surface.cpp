#include "platform/gpu/surface.h"

#include <epoxy/egl.h>

#include "absl/strings/str_cat.h"
#include "platform/foundation/Log.h"

namespace gpu {

void SurfaceDrawable::present() {
  ++presented_;
  if (show_ && texture_) show_(*texture_);
}

void SurfaceDrawable::release(Device& device) {
  texture_.reset();
  device.releaseCompletedCommandBuffers();
}

bool SurfaceDrawable::fit(Device& device, Extent surfaceSize) {
  const Extent size = device.fitDrawable(surfaceSize);
  if (texture_ && texture_->width() == size.width && texture_->height() == size.height) return true;
  // Tried already: a size is said once, not at every frame.
  if (!texture_ && size == unmade_) return false;
  // The old texture goes first: the new one may need its memory.
  release(device);
  auto made = device.newTexture(PixelFormat::RGBA8Unorm, size.width, size.height);
  if (made.ok()) {
    texture_ = std::move(made).value();
    unmade_ = Extent{};
    return true;
  }
  // One step down, and no drawable until the next call: what else follows
  // the bound (the engine's targets) gives its memory back first.
  const bool smaller = device.fitDrawablesBelow(size);
  unmade_ = size;
  // A size event: said on standard output, as every buffer sized from the window is.
  foundation::printText(absl::StrCat("The drawable cannot be made at ", size.width, " x ", size.height, " (",
                                     made.error().description, "): ",
                                     smaller ? "drawables are made smaller" : "there is no drawable", "\n"));
  return false;
}

namespace {

struct Context {
  EGLDisplay display;
  EGLContext context;
};

// Starts the driver and makes a GL 4.5 core context current on this thread.
foundation::Result<Context> startDriver() {
  if (foundation::Status fitted = prepareDriverStart(); !fitted.ok()) return fitted.error();
  // The display is the process's: it is never terminated once the driver
  // runs, since other surfaces may use it.
  EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY) return error(ErrorCode::unavailable, "no surfaceless EGL display");
  if (!eglInitialize(display, nullptr, nullptr)) {
    return error(ErrorCode::unavailable, absl::StrCat("eglInitialize failed: 0x", absl::Hex(eglGetError())));
  }
  if (!eglBindAPI(EGL_OPENGL_API)) return error(ErrorCode::unavailable, "EGL has no desktop OpenGL");
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT) {
    return error(ErrorCode::unavailable, absl::StrCat("no OpenGL 4.5 core context: 0x", absl::Hex(eglGetError())));
  }
  if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    eglDestroyContext(display, context);
    return error(ErrorCode::unavailable, absl::StrCat("eglMakeCurrent failed: 0x", absl::Hex(eglGetError())));
  }
  if (foundation::Status started = confirmDriverStart(); !started.ok()) {
    // Not yet shared with any surface: the driver goes with its display.
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, context);
    eglTerminate(display);
    return started.error();
  }
  return Context{display, context};
}

}  // namespace

foundation::Result<std::unique_ptr<HeadlessSurface>> HeadlessSurface::create(std::size_t width, std::size_t height) {
  if (width == 0 || height == 0) return error(ErrorCode::invalid, "a surface needs a width and a height");
  auto started = startDriver();
  // Short of its threads, started again once: told none, it has none to miss.
  if (!started.ok() && started.error().code == static_cast<std::int64_t>(ErrorCode::driverThreads)) {
    started = startDriver();
  }
  if (!started.ok()) return started.error();
  const auto [display, context] = *started;
  auto device = Device::create([display = display, context = context] {
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, context);
  });
  if (!device.ok()) return device.error();

  std::unique_ptr<HeadlessSurface> surface(new HeadlessSurface());
  surface->device_ = std::move(device).value();
  surface->resize(width, height);
  return surface;
}

HeadlessSurface::~HeadlessSurface() {
  drawable_.texture_.reset();  // before the device and its context
}

SurfaceDrawable* HeadlessSurface::currentDrawable() {
  return drawable_.fit(*device_, Extent{width_, height_}) ? &drawable_ : nullptr;
}

void HeadlessSurface::releaseDrawable() { drawable_.release(*device_); }

void HeadlessSurface::resize(std::size_t width, std::size_t height) {
  width_ = width;
  height_ = height;
}

}  // namespace gpu
