#include "platform/gpu/window_surface.h"

#include <SDL2/SDL.h>
#include <dlfcn.h>
#include <epoxy/gl.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "platform/foundation/Memory.h"
#include "platform/foundation/Sanitizers.h"

namespace gpu {
namespace {

#if defined(TOLV_ADDRESS_SANITIZER)
// The GL driver that SDL unloads as it quits leaves allocations behind; kept
// mapped, the leak checker can name its library, and the suppressions hold.
void keepLoadedLibrariesMapped() {
  std::vector<std::string> paths;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* found) {
        if (info->dlpi_name && *info->dlpi_name) static_cast<std::vector<std::string>*>(found)->push_back(info->dlpi_name);
        return 0;
      },
      &paths);
  for (const std::string& path : paths) (void)dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
#else
void keepLoadedLibrariesMapped() {}
#endif

}  // namespace

foundation::Status WindowSurface::prepareWindowAttributes() {
  // SDL loads the driver as it makes a window for GL.
  if (foundation::Status fitted = prepareDriverStart(); !fitted.ok()) return fitted;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_FRAMEBUFFER_SRGB_CAPABLE, 0);
  // Nothing is drawn into the window but the drawable: a depth or stencil
  // buffer the size of the window would only take memory.
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  return {};
}

foundation::Result<std::unique_ptr<WindowSurface>> WindowSurface::create(SDL_Window* window) {
  if (window == nullptr) return error(ErrorCode::invalid, "no window");
  SDL_GLContext context = SDL_GL_CreateContext(window);
  if (context == nullptr) return error(ErrorCode::unavailable, absl::StrCat("no GL context: ", SDL_GetError()));
  if (SDL_GL_MakeCurrent(window, context) != 0) {
    SDL_GL_DeleteContext(context);
    return error(ErrorCode::unavailable, absl::StrCat("SDL_GL_MakeCurrent failed: ", SDL_GetError()));
  }
  if (foundation::Status started = confirmDriverStart(); !started.ok()) {
    SDL_GL_MakeCurrent(window, nullptr);
    SDL_GL_DeleteContext(context);
    return started.error();
  }
  keepLoadedLibrariesMapped();
  auto device = Device::create([context] { SDL_GL_DeleteContext(context); });
  if (!device.ok()) return device.error();

  std::unique_ptr<WindowSurface> surface(new WindowSurface());
  surface->window_ = window;
  surface->context_ = context;
  surface->device_ = std::move(device).value();
  surface->drawable_.show_ = [surface = surface.get()](Texture&) { surface->presented_ = true; };
  // Made while memory is there; without it the window's buffers are still
  // checked, but a driver that failed to make them may not try again.
  surface->other_ = SDL_CreateWindow("", 0, 0, 1, 1, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  surface->currentDrawable();
  return surface;
}

WindowSurface::~WindowSurface() {
  drawable_.texture_.reset();
  if (other_ != nullptr) SDL_DestroyWindow(other_);
}

std::size_t WindowSurface::width() const {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(window_, &w, &h);
  return static_cast<std::size_t>(w > 0 ? w : 1);
}

std::size_t WindowSurface::height() const {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(window_, &w, &h);
  return static_cast<std::size_t>(h > 0 ? h : 1);
}

SurfaceDrawable* WindowSurface::currentDrawable() {
  if (!buffersMade_) return nullptr;
  return drawable_.fit(*device_, Extent{width(), height()}) ? &drawable_ : nullptr;
}

void WindowSurface::releaseDrawable() { drawable_.release(*device_); }

foundation::Status WindowSurface::makeWindowBuffers() {
  const std::size_t w = width(), h = height();
  buffersMade_ = false;
  presented_ = false;
  heldAt_ = Extent{};
  auto failed = [w, h](const std::string& why) {
    return error(ErrorCode::texture,
                 absl::StrCat("the window's buffers cannot be made at ", w, " x ", h, " (", why, ")"));
  };
  // The driver makes the buffers when the window is next drawn into after a
  // frame is shown; one that could not make them shows no frame, and never
  // tries again. The context bound to another window and back has it make
  // them now, at the window's present size.
  const auto context = static_cast<SDL_GLContext>(context_);
  if (other_ != nullptr) SDL_GL_MakeCurrent(other_, context);
  if (SDL_GL_MakeCurrent(window_, context) != 0) {
    return failed(absl::StrCat("SDL_GL_MakeCurrent failed: ", SDL_GetError()));
  }
  for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; ++i) {
  }
  // A colour no frame starts with, written and read back at both ends: an
  // unmade buffer reads back nothing, and raises no error.
  constexpr std::uint8_t kMark[3] = {255, 0, 255};
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // The buffer frames are drawn into: the back one, or the only one.
  GLint drawn = GL_BACK;
  glGetIntegerv(GL_DRAW_BUFFER, &drawn);
  glReadBuffer(static_cast<GLenum>(drawn));
  // glClear: glClearBufferfv leaves the default framebuffer of SDL's
  // offscreen windows (EGL pbuffers) untouched.
  glClearColor(1, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  bool marked = true;
  for (const auto& [x, y] : {std::pair<std::size_t, std::size_t>{0, 0}, {w - 1, h - 1}}) {
    std::uint8_t pixel[4] = {0, 0, 0, 0};
    glReadPixels(static_cast<GLint>(x), static_cast<GLint>(y), 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    marked = marked && pixel[0] == kMark[0] && pixel[1] == kMark[1] && pixel[2] == kMark[2];
  }
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glFinish();
  const GLenum e = glGetError();
  const std::string glError =
      e == GL_NO_ERROR ? "" : absl::StrCat("GL error 0x", absl::Hex(e), e == GL_OUT_OF_MEMORY ? ", out of memory" : "");
  if (!marked) return failed(glError.empty() ? "the driver made none" : "the driver made none, " + glError);
  if (!glError.empty()) return failed(glError);
  heldAt_ = Extent{w, h};
  // What is sized after them (the drawable, the engine's targets, the
  // panel's fonts) needs room as well.
  if (!foundation::memoryAvailable(kMemoryHeadroom)) {
    return failed(absl::StrCat("less than ", kMemoryHeadroom >> 20, " MiB of memory would be left"));
  }
  buffersMade_ = true;
  return {};
}

Extent WindowSurface::windowSizeThatFits() const {
  const Extent size{width(), height()};
  // The driver's buffer: four bytes a pixel, the window's size.
  constexpr std::size_t kBytesPerPixel = 4;
  // A new size costs more than its buffer: what the driver keeps beside it
  // (2.5 % more: 183 MiB at 6850 x 6850), and what is made at the size
  // before the buffers are (the panel's fonts, up to 16 MiB; 17 MiB was
  // taken there). Aimed at the buffer alone, the next size failed too, a
  // step further down. With little room, half of it is kept for them.
  constexpr std::size_t kMadeBefore = std::size_t{16} << 20;
  const std::size_t held = heldAt_.width * heldAt_.height * kBytesPerPixel;
  const std::size_t free = foundation::memoryAvailableUpTo(size.width * size.height * kBytesPerPixel * 17 / 16 +
                                                          kMemoryHeadroom + kMadeBefore);
  if (free + held <= kMemoryHeadroom) return Extent{};
  const std::size_t room = free + held - kMemoryHeadroom;
  const std::size_t pixels = (room - std::min(kMadeBefore, room / 2)) * 16 / 17 / kBytesPerPixel;
  if (pixels == 0) return Extent{};
  return fitWithin(size, Extent{SIZE_MAX, SIZE_MAX}, pixels);
}

void WindowSurface::showPresentedDrawable() {
  if (!buffersMade_ || !presented_ || !drawable_.texture_) return;
  presented_ = false;
  const Texture& t = *drawable_.texture_;
  const auto w = static_cast<GLint>(t.width()), h = static_cast<GLint>(t.height());
  const auto windowWidth = static_cast<GLint>(width()), windowHeight = static_cast<GLint>(height());
  // Row 0 (the top) goes to the window's top edge, which is GL's last row. A
  // blit, unlike a draw, is not held to the viewport limit: a fitted drawable
  // reaches every edge of any window.
  const bool sameSize = w == windowWidth && h == windowHeight;
  glBlitNamedFramebuffer(t.glFramebuffer(), 0, 0, 0, w, h, 0, windowHeight, windowWidth, 0, GL_COLOR_BUFFER_BIT,
                         sameSize ? GL_NEAREST : GL_LINEAR);
}

void WindowSurface::swapBuffers() {
  // Buffers the driver could not make show nothing that was drawn.
  if (buffersMade_) SDL_GL_SwapWindow(window_);
}

}  // namespace gpu
