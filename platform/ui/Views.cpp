/*
 * Provides two MetalView implementations: WindowView, drawn into an SDL window through a
 * gpu::WindowSurface, and HeadlessView, drawn into a gpu::HeadlessSurface sized from points times
 * a scale. Each create() builds the surface first and returns its error unchanged if that fails,
 * so a view never exists without a surface. Sizes in pixels always come from the surface.
 * HeadlessView::resize() is the one path that both changes the drawable and tells the delegate.
 */
#include "platform/ui/Views.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>

namespace ui {

// The window is kept as a raw pointer next to the surface made for it.
foundation::Result<std::unique_ptr<WindowView>> WindowView::create(SDL_Window* window) {
  auto surface = gpu::WindowSurface::create(window);
  if (!surface.ok()) return surface.error();
  std::unique_ptr<WindowView> view(new WindowView());
  view->window_ = window;
  view->surface_ = std::move(surface).value();
  return view;
}

Rect WindowView::frame() const {
  int w = 0, h = 0;
  SDL_GetWindowSize(window_, &w, &h);
  return makeRect(0, 0, w, h);
}

Size WindowView::drawableSize() const {
  return Size{static_cast<double>(surface_->width()), static_cast<double>(surface_->height())};
}

// Pixels per point are taken from widths only. For example, a 1600-pixel drawable in an 800-point
// window gives 2.0. A window of zero width gives 1.0 instead of a division by zero.
double WindowView::contentScaleFactor() const {
  const double points = frame().width();
  return points > 0 ? drawableSize().width / points : 1.0;
}

// The current drawable is released before the window buffers are rebuilt, and the rebuild's status
// is returned as is.
foundation::Status WindowView::makeDrawableBuffers() {
  surface_->releaseDrawable();
  return surface_->makeWindowBuffers();
}

Size WindowView::drawableSizeThatFits() {
  const gpu::Extent fits = surface_->windowSizeThatFits();
  return Size{static_cast<double>(fits.width), static_cast<double>(fits.height)};
}

// Each side is truncated to int and raised to at least 1, so a width of 0.6 becomes 1. The call
// always reports true.
bool WindowView::requestFrameSize(Size points) {
  SDL_SetWindowSize(window_, std::max(1, static_cast<int>(points.width)), std::max(1, static_cast<int>(points.height)));
  return true;
}

foundation::Result<std::unique_ptr<HeadlessView>> HeadlessView::create(Size points, double scale) {
  // The negated form also rejects NaN, because every comparison with NaN is false.
  if (!(points.width >= 1 && points.height >= 1 && scale > 0)) {
    return foundation::Error(kUIErrorDomain, kUIErrorBadSize,
                             "a headless view needs a size of at least one point and a positive scale");
  }
  // Pixel sizes are rounded to the nearest whole number. For example, 100.4 points at scale 2
  // gives 200.8, which becomes 201.
  auto surface = gpu::HeadlessSurface::create(static_cast<std::size_t>(std::lround(points.width * scale)),
                                              static_cast<std::size_t>(std::lround(points.height * scale)));
  if (!surface.ok()) return surface.error();
  std::unique_ptr<HeadlessView> view(new HeadlessView());
  view->points_ = points;
  view->scale_ = scale;
  view->surface_ = std::move(surface).value();
  return view;
}

Size HeadlessView::drawableSize() const {
  return Size{static_cast<double>(surface_->width()), static_cast<double>(surface_->height())};
}

// A headless view only drops its drawable and always reports success.
foundation::Status HeadlessView::makeDrawableBuffers() {
  surface_->releaseDrawable();
  return {};
}

// Each side is floored and raised to at least 1, so 120.9 becomes 120 and 0.3 becomes 1. The
// surface is resized only when a side actually changes.
void HeadlessView::setDrawableSize(Size size) {
  const auto w = static_cast<std::size_t>(std::max(1.0, std::floor(size.width)));
  const auto h = static_cast<std::size_t>(std::max(1.0, std::floor(size.height)));
  if (w != surface_->width() || h != surface_->height()) surface_->resize(w, h);
}

// The frame is stored first, then the drawable is resized, and only then is the delegate told the
// new drawable size. For example, 60 x 80 points at scale 2 reports 120 x 160.
void HeadlessView::resize(Size points) {
  points_ = points;
  setDrawableSize(Size{points.width * scale_, points.height * scale_});
  drawableSizeDidChange(drawableSize());
}

}  // namespace ui
