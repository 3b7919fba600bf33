/*
 * Drives the fluid view. On load it takes the GPU device, makes the renderer, sizes it to the
 * drawable, loads stored settings and builds the settings button and the control panel. Every
 * setter writes settings_ first and then mirrors it into the renderer, so the values survive a
 * missing renderer, a resize (pushSettingsIntoEngine) and a save. Touches are turned from view
 * points into engine pixels through the scale factors that resizeEngine sets. Callbacks from
 * notifications, the panel and the queue hold only a weak reference and do nothing once the
 * controller is gone.
 */
#include "app/ViewController.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>

#include "app/panel/SwiftUIViewProvider.h"
#include "app/support/AppLog.h"
#include "engine/Log.h"
#include "engine/StarRenderer.h"

namespace {

// Side and inset of the settings button in view points, used both when the button is made and on
// every layout.
constexpr double kButtonSide = 70;
constexpr double kButtonInset = 10;

// Drops the fraction; zero, negative and NaN sizes all give 0, since NaN > 0 is false.
std::uint64_t truncated(double pixels) { return pixels > 0 ? static_cast<std::uint64_t>(pixels) : 0; }

}  // namespace

// services_ is moved in first and is read by music_, optionView_ and storeSheet_ in their
// initializers, so it must be declared before them, and the caller must set audioSession, players
// and queue.
ViewController::ViewController(ui::MetalView& view, Services services)
    : ui::MetalViewController(view),
      services_(std::move(services)),
      music_(*services_.audioSession, *services_.players, services_.resourcePath, *this),
      optionView_(*services_.queue, *this),
      storeSheet_(
          services_.products, services_.makeSheet, services_.openURL,
          [this](std::shared_ptr<store::ProductViewController> sheet) { presented_ = std::move(sheet); },
          services_.pick) {
  // Services left empty fall back to the shared application, the standard defaults and a
  // StarRenderer factory.
  if (!services_.application) services_.application = &ui::Application::shared();
  if (!services_.defaults) services_.defaults = foundation::UserDefaults::standard();
  if (!services_.makeRenderer) {
    services_.makeRenderer = [](std::shared_ptr<gpu::Device> device) -> std::unique_ptr<Renderer> {
      return std::make_unique<StarRenderer>(std::move(device));
    };
  }
}

ViewController::~ViewController() {
  ui::Application& application = *services_.application;
  // Observers are removed here, and orientation notifications are ended only if viewDidLoad began
  // them.
  application.removeObserver(activeObserver_);
  application.removeObserver(rotationObserver_);
  application.removeObserver(terminateObserver_);
  if (generatingOrientation_) application.endGeneratingDeviceOrientationNotifications();
  // Music is torn down only when the view was loaded, and the view's delegate is cleared only if
  // it still points here.
  if (isViewLoaded()) music_.tearDown();
  if (view().delegate == this) view().delegate = nullptr;
  // The engine goes before the device it was made with.
  pRenderer_.reset();
  pDevice_.reset();
}

void ViewController::viewDidLoad() {
  setNeedsStatusBarAppearanceUpdate();
  pDevice_ = view().systemDefaultDevice();
  // Without a device nothing else is set up: no renderer, observers, preferences, button or panel,
  // so every later use of pRenderer_ must allow null.
  if (!pDevice_) {
    app::log("No GPU device: the fluid cannot be shown");
    return;
  }
  view().device = pDevice_;
  view().delegate = this;
  // The renderer is made before sizeForDrawable, which calls into both it and the device.
  pRenderer_ = services_.makeRenderer(pDevice_);
  view().clearColor = gpu::ClearColor{0, 0, 0, 1};
  const double scale = view().contentScaleFactor();
  // The drawable is in pixels, the frame size in points times the content scale: 400 x 300 at
  // scale 2 gives 800 x 600.
  view().setDrawableSize(ui::Size{view().frame().width() * scale, view().frame().height() * scale});
  view().colorPixelFormat = gpu::PixelFormat::RGBA8Unorm;
  sizeForDrawable(view().drawableSize());
  view().multipleTouchEnabled = true;

  ui::Application& application = *services_.application;
  application.beginGeneratingDeviceOrientationNotifications();
  generatingOrientation_ = true;
  // weak_from_this is empty unless a shared_ptr owns the controller, and then none of these
  // callbacks would run. whileAlive wraps a member function so a notification arriving after the
  // controller is gone does nothing.
  std::weak_ptr<ViewController> weak = weak_from_this();
  auto whileAlive = [weak](void (ViewController::*method)()) {
    return [weak, method] {
      if (auto self = weak.lock()) ((*self).*method)();
    };
  };
  rotationObserver_ =
      application.addObserver(ui::Notification::deviceOrientationDidChange, whileAlive(&ViewController::didRotate));

  music_.setUp();
  // Preferences load after the renderer exists so they reach the engine, and before the interface
  // is built so the panel shows them.
  loadUserPreferences();
  setupInterface();
  setupCommonInterface();
  music_.playMusic();

  activeObserver_ = application.addObserver(ui::Notification::applicationDidBecomeActive,
                                            whileAlive(&ViewController::applicationDidBecomeActive));
  // Whatever the panel changed is kept when the program ends.
  terminateObserver_ =
      application.addObserver(ui::Notification::applicationWillTerminate, whileAlive(&ViewController::savePreferences));
}

void ViewController::drawableSizeWillChange(ui::MetalView& view, ui::Size size) {
  std::ostringstream line;
  line << "drawableSizeWillChange" << size.width << " & " << size.height << "\n";
  engine::print("%s", line.str().c_str());
  // The size line is printed even when there is no renderer.
  if (!pRenderer_) return;
  // A failed size skips the settings push and the redraw.
  if (!sizeForDrawable(size)) return;
  // The engine starts a new size from its own values; the user's come back.
  pushSettingsIntoEngine();
  // A paused view is drawn once here so the new size shows without waiting for a frame.
  if (view.paused) view.draw();
}

bool ViewController::sizeForDrawable(ui::Size drawable) {
  // The device's room and the renderer's targets are released first, then the view's buffers are
  // made again; viewBuffersMissing_ records the outcome for drawInMTKView.
  pDevice_->forgetDrawableRoom();
  pRenderer_->releaseRenderTargets();
  const foundation::Status made = view().makeDrawableBuffers();
  viewBuffersMissing_ = !made.ok();
  if (made.ok()) {
    resizeEngine(drawable);
    return true;
  }
  // The window's buffers are had at a size but smaller: at once as small as
  // the memory left holds, and at least a fifth of the pixels less at each
  // try, the shape kept, as the fluid steps down.
  const gpu::Extent size{truncated(drawable.width), truncated(drawable.height)};
  const ui::Size fits = view().drawableSizeThatFits();
  const std::size_t room = truncated(fits.width) * truncated(fits.height);
  // A 1000 x 800 drawable is 800000 pixels, and a fifth off gives 640000. With 500000 pixels of
  // room, the smaller budget of 500000 goes to gpu::fitWithin. The division comes first, so 7
  // pixels give 1 * 4 = 4.
  const gpu::Extent smaller = gpu::fitWithin(size, gpu::Extent{SIZE_MAX, SIZE_MAX},
                                             std::min(size.width * size.height / 5 * 4, room));
  const double scale = view().contentScaleFactor();
  std::string why = made.error().description;
  // Capitalises the error's first letter so it starts the printed sentence.
  if (!why.empty()) why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
  // A smaller frame is asked for only if some room is left, the size actually shrank and the view
  // accepts it. The frame is given in points, so pixels are divided by the scale. Either way false
  // is returned.
  if (room > 0 && smaller != size && view().requestFrameSize(ui::Size{smaller.width / scale, smaller.height / scale})) {
    engine::print("%s: the window is made smaller (%zu x %zu)\n", why.c_str(), smaller.width, smaller.height);
  } else {
    engine::print("%s: nothing is drawn\n", why.c_str());
  }
  return false;
}

void ViewController::resizeEngine(ui::Size drawable) {
  const gpu::Extent size{truncated(drawable.width), truncated(drawable.height)};
  const gpu::Extent fitted = pRenderer_->fitToDrawable(size);
  const gpu::Extent sides = pDevice_->maxRenderTargetSize();
  const std::size_t pixels = pDevice_->maxDrawablePixels();
  const bool bounded = fitted != size;
  // Logs only when the drawable first becomes bounded or the device's limits change, so repeated
  // resizes at the same limits stay quiet.
  if (bounded && (!drawableBounded_ || sides != boundSides_ || pixels != boundPixels_)) {
    app::log("The drawable (%zu x %zu) is larger than the fluid is drawn at (%zu x %zu and %zu pixels at most): the "
             "fluid is drawn at %zu x %zu and scaled to the window",
             size.width, size.height, sides.width, sides.height, pixels, fitted.width, fitted.height);
  }
  drawableBounded_ = bounded;
  viewDrawable_ = size;
  engineSize_ = fitted;
  boundSides_ = sides;
  boundPixels_ = pixels;
  // Ratio of engine pixels to drawable pixels: 2000 / 4000 = 0.5 when the engine is bounded to
  // half. A zero side keeps 1.0 rather than dividing by zero.
  touchScaleX_ = size.width > 0 ? static_cast<double>(fitted.width) / static_cast<double>(size.width) : 1.0;
  touchScaleY_ = size.height > 0 ? static_cast<double>(fitted.height) / static_cast<double>(size.height) : 1.0;
}

void ViewController::drawInMTKView(ui::MetalView& view) {
  // Without its own buffers the view shows nothing: no frame is drawn as if
  // it did.
  if (!pRenderer_ || viewBuffersMissing_) return;
  gpu::Drawable* drawable = view.currentDrawable();
  // A surface that could not make its drawable lowered the device's bounds:
  // the engine follows before it draws into the smaller one.
  if (pDevice_->fitDrawable(viewDrawable_) != engineSize_) {
    resizeEngine(view.drawableSize());
    pushSettingsIntoEngine();
  }
  pRenderer_->draw(view.paused, drawable, view.depthStencilTexture());
}

void ViewController::didRotate() {
  view().setNeedsLayout();
  view().layoutIfNeeded();
  // Past the layout, work is done only while the option view is shown: the panel is rebuilt, its
  // container refitted and shown at full opacity.
  if (!optionView_.isOptionVisible()) return;
  setupSwiftUIControls();
  if (optionContainer_) optionContainer_->frame = view().bounds();
  optionView_.showContainerAtFullOpacity();
  layoutPanel();
  std::weak_ptr<ViewController> weak = weak_from_this();
  // The fluid switches go to the panel 0.1 s later on the services queue, and are skipped if the
  // controller is gone by then.
  services_.queue->after(0.1, [weak] {
    if (auto self = weak.lock()) self->updateFluidStates();
  });
}

// ---- Touches ----

void ViewController::writeTouches(const ui::TouchEvent& event, std::vector<float2>& current,
                                  std::vector<float2>* previous) const {
  // Per-axis factor from view points to engine pixels: the content scale times the engine's share
  // of the drawable.
  const double sx = view().contentScaleFactor() * touchScaleX_, sy = view().contentScaleFactor() * touchScaleY_;
  // y is flipped against the frame height. With height 800, y 100, scale 2 and touch scale 0.5,
  // the engine gets (800 - 100) * 1 = 700.
  const double H = view().frame().height();
  // Slots past the store's are never read: keep only what fits.
  const std::size_t n = std::min<std::size_t>(event.allTouches.size(), StarTouch::kSlots);
  current.resize(n);
  if (previous) previous->resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ui::Touch& t = event.allTouches[i];
    current[i] = float2(static_cast<float>(t.location.x * sx), static_cast<float>((H - t.location.y) * sy));
    if (previous) {
      (*previous)[i] = float2(static_cast<float>(t.previousLocation.x * sx),
                              static_cast<float>((H - t.previousLocation.y) * sy));
    }
  }
}

// Sends current positions only, through whichever StarTouch member is passed in; touchesMoved
// alone also sends previous positions.
void ViewController::writeAndTell(const ui::TouchEvent& event, void (StarTouch::*write)(const float2*, int)) {
  if (!pRenderer_) return;
  std::vector<float2> current;
  writeTouches(event, current, nullptr);
  ((*pRenderer_->touch).*write)(current.data(), static_cast<int>(current.size()));
}

void ViewController::touchesBegan(const ui::TouchEvent& event) { writeAndTell(event, &StarTouch::began); }

void ViewController::touchesMoved(const ui::TouchEvent& event) {
  if (!pRenderer_) return;
  std::vector<float2> current, previous;
  writeTouches(event, current, &previous);
  pRenderer_->touch->moved(current.data(), previous.data(), static_cast<int>(current.size()));
}

void ViewController::touchesEnded(const ui::TouchEvent& event) { writeAndTell(event, &StarTouch::ended); }

// A cancelled touch tells the engine nothing; the store still takes its points.
void ViewController::touchesCancelled(const ui::TouchEvent& event) { writeAndTell(event, &StarTouch::cancelled); }

// ---- Preferences and the engine's setters ----

void ViewController::loadUserPreferences() {
  // Pressure and particle frequency are not stored, so they take fixed values on every load.
  settings_ = preferences::load(*services_.defaults);
  settings_.pressure = 0.8f;
  settings_.particleFrequency = 1;
  maxParticleNum_ = preferences::kMaxParticleNum;
  pushSettingsIntoEngine();
  // countVisit returns the earlier launches and stores one more; the returned number is what is
  // logged.
  visitNumber_ = preferences::countVisit(*services_.defaults);
  app::log("Visit Number %lld", static_cast<long long>(visitNumber_));
}

void ViewController::pushSettingsIntoEngine() {
  // Does nothing without a renderer; settings_ keeps the values either way.
  if (pRenderer_) applyFluidSettings(*pRenderer_, settings_);
}

void ViewController::savePreferences() {
  // Writes settings_, which every setter below updates even when there is no renderer.
  foundation::Status saved = preferences::save(*services_.defaults, settings_);
  if (!saved.ok()) app::log("Preferences not saved: %s", saved.error().description.c_str());
}

void ViewController::setFluidOptions(float fingerRadius, float vorticity, float pressure, float colorDiffusion,
                                     float velocityDiffusion, float splatForce) {
  // settings_ is written before the renderer, so a save or a resize keeps what the panel set.
  settings_.fingerRadius = fingerRadius;
  settings_.vorticity = vorticity;
  settings_.pressure = pressure;
  settings_.colorDiffusion = colorDiffusion;
  settings_.velocityDiffusion = velocityDiffusion;
  settings_.splatForce = splatForce;
  if (pRenderer_) {
    pRenderer_->setFluidOptions(fingerRadius, vorticity, pressure, colorDiffusion, velocityDiffusion, splatForce);
  }
  app::log(
      "setFluidOptions - fingerRadius: %f, vorticity: %f, pressure: %f, colorDiffusion: %f, velocityDiffusion: %f, "
      "splatForce: %f",
      fingerRadius, vorticity, pressure, colorDiffusion, velocityDiffusion, splatForce);
}

void ViewController::setFluidEffects(bool isUsingShading, bool isUsingBloom, bool isUsingSunrays) {
  settings_.usingShading = isUsingShading;
  settings_.usingBloom = isUsingBloom;
  settings_.usingSunrays = isUsingSunrays;
  if (pRenderer_) pRenderer_->setFluidEffects(isUsingShading, isUsingBloom, isUsingSunrays);
  app::log("setFluidEffects - shading: %s, bloom: %s, sunrays: %s", app::onOff(isUsingShading),
           app::onOff(isUsingBloom), app::onOff(isUsingSunrays));
}

void ViewController::setFluidParticles(bool renderPoint, std::int64_t particleNum, float damping,
                                       float particleRadius, std::int64_t particleFrequency, std::int64_t lineNum) {
  settings_.renderPoint = renderPoint;
  settings_.particleNum = particleNum;
  settings_.damping = damping;
  settings_.particleRadius = particleRadius;
  settings_.particleFrequency = particleFrequency;
  settings_.lineNum = lineNum;
  if (pRenderer_) {
    // The engine takes 32-bit counts, so the 64-bit settings are narrowed here.
    pRenderer_->setFluidParticles(renderPoint, static_cast<std::int32_t>(particleNum), damping, particleRadius,
                                  static_cast<std::int32_t>(particleFrequency), static_cast<std::int32_t>(lineNum));
  }
  app::log(
      "setFluidParticles - renderPoint: %s, particleNum: %lld, damping: %f, particleRadius: %f, particleFrequency: "
      "%lld, lineNum: %lld",
      app::onOff(renderPoint), static_cast<long long>(particleNum), damping, particleRadius,
      static_cast<long long>(particleFrequency), static_cast<long long>(lineNum));
}

// ---- Music and the panel ----

void ViewController::applicationDidBecomeActive() {
  // Music state is resynced on becoming active, and a shown panel is rebuilt so it reflects the
  // new state.
  music_.syncMusicState();
  if (isPanelShown()) rebuildPanel();
}

void ViewController::updateMusicInfo(const std::string& title, bool isPlaying) {
  SwiftUIHandler::updateMusicInfo(title, isPlaying);
}

void ViewController::updateFluidStates() {
  // Does nothing until a panel exists.
  if (!controlsViewController_) return;
  SwiftUIHandler::updateFluidStates(controlsViewController_, settings_.usingShading, settings_.usingBloom,
                                    settings_.usingSunrays, settings_.renderPoint);
}

// Visible alone is not enough: a panel controller must exist too.
bool ViewController::isPanelShown() const { return optionView_.isOptionVisible() && controlsViewController_; }

void ViewController::rebuildPanel() {
  // The old panel is dropped before the new one is made and then laid out.
  controlsViewController_.reset();
  setupSwiftUIControls();
  layoutPanel();
}

// ---- Settings button, option view and store sheet ----

void ViewController::setupInterface() {
  const bool pad = services_.application->userInterfaceIdiom == ui::UserInterfaceIdiom::pad;
  app::log("%s Interface (Metal)", pad ? "iPad" : "iPhone");
  // Any idiom other than pad counts as a phone.
  isIPhoneDevice_ = !pad;
  auto button = std::make_shared<SettingButton>();
  button->frame = ui::makeRect(kButtonInset, kButtonInset, kButtonSide, kButtonSide);
  button->imageName = isIPhoneDevice_ ? "toResource/toiPhone/settingbt" : "toResource/toiPad/settingbt2";
  button->image = panel::imageWithContentsOfFile(services_.resourcePath + "/" + button->imageName + ".png");
  // A missing image ends setup here. Neither the button nor the option container and panel are
  // made, so drawSubviews and subviewTakesTouch find nothing.
  if (!button->image) {
    app::log("Warning: Could not find image %s", button->imageName.c_str());
    return;
  }
  button->shadow = panel::LayerShadow{IM_COL32(0, 0, 0, 255), ImVec2(0, 2), 5, 0.8f};
  button->inFront = true;
  settingButton_ = std::move(button);

  auto container = std::make_shared<OptionContainer>();
  container->frame = view().bounds();
  container->flexibleSize = true;
  container->clearBackground = true;
  optionContainer_ = std::move(container);
  setupSwiftUIControls();
}

void ViewController::viewDidLayoutSubviews() {
  // Each layout puts the button back in its place, in front, shown and opaque, whatever changed it
  // before.
  if (settingButton_) {
    settingButton_->frame = ui::makeRect(kButtonInset, kButtonInset, kButtonSide, kButtonSide);
    settingButton_->inFront = true;
    settingButton_->hidden = false;
    settingButton_->alpha = 1.0f;
  }
  if (optionContainer_) optionContainer_->frame = view().bounds();
}

void ViewController::setupSwiftUIControls() {
  // Every closure holds a weak reference, so the panel can outlive the controller without calling
  // into it.
  std::weak_ptr<ViewController> weak = weak_from_this();
  ControlsView::Closures blocks;
  blocks.onSetFluidOptions = [weak](float a, float b, float c, float d, float e, float f) {
    if (auto self = weak.lock()) self->setFluidOptions(a, b, c, d, e, f);
  };
  blocks.onSetFluidEffects = [weak](bool shading, bool bloom, bool sunrays) {
    if (auto self = weak.lock()) self->setFluidEffects(shading, bloom, sunrays);
  };
  blocks.onSetFluidParticles = [weak](bool renderPoint, std::int64_t particleNum, float damping, float radius,
                                      std::int64_t frequency, std::int64_t lineNum) {
    if (auto self = weak.lock()) self->setFluidParticles(renderPoint, particleNum, damping, radius, frequency, lineNum);
  };
  auto action = [weak](void (ViewController::*method)()) {
    return [weak, method] {
      if (auto self = weak.lock()) ((*self).*method)();
    };
  };
  blocks.onPlayMusic = action(&ViewController::playMusic);
  blocks.onStopMusic = action(&ViewController::stopMusic);
  blocks.onPreviousTrack = action(&ViewController::previousTrack);
  blocks.onNextTrack = action(&ViewController::nextTrack);
  blocks.onClose = action(&ViewController::closeOptionView);
  blocks.onSpecialButtonTap = action(&ViewController::handleSpecialButtonTap);

  const FluidSettings& s = settings_;
  // Aggregate initialisation: the order must follow the members of ControlsView::Values, and a
  // swap between two floats or two bools would still compile.
  ControlsView::Values values{s.fingerRadius,
                              s.vorticity,
                              s.pressure,
                              s.colorDiffusion,
                              s.velocityDiffusion,
                              s.splatForce,
                              s.particleNum,
                              maxParticleNum_,
                              s.particleRadius,
                              s.damping,
                              s.particleFrequency,
                              s.renderPoint,
                              s.usingShading,
                              s.usingBloom,
                              s.usingSunrays,
                              s.lineNum,
                              preferences::kMaxLineNum,
                              music_.musicTrackNumber(),
                              optionView_.settingsOpenCount(),
                              music_.appMusicPlaying()};
  // The container shows only the newest panel.
  controlsViewController_ = SwiftUIHandler::createSettingsController(values, std::move(blocks));
  panel::HostingView& hosted = controlsViewController_->view();
  const ui::Rect bounds = optionContainer_ ? optionContainer_->frame.bounds() : view().bounds();
  // The hosted view starts at the container's bounds, or the view's bounds when there is no
  // container.
  hosted.frame = panel::Rect{static_cast<float>(bounds.origin.x), static_cast<float>(bounds.origin.y),
                             static_cast<float>(bounds.width()), static_cast<float>(bounds.height())};
  hosted.flexibleSize = true;
  hosted.clearBackground = true;
  if (optionContainer_) optionContainer_->clearBackground = true;
}

void ViewController::layoutPanel() {
  if (!controlsViewController_) return;
  panel::HostingView& hosted = controlsViewController_->view();
  const ui::Rect bounds = optionContainer_ ? optionContainer_->frame.bounds() : view().bounds();
  // Unlike setup, the panel is placed at 0,0 with the container's size and is laid out at once.
  hosted.frame = panel::Rect{0, 0, static_cast<float>(bounds.width()), static_cast<float>(bounds.height())};
  hosted.setNeedsLayout();
  hosted.layoutIfNeeded();
}

void ViewController::pushPanelState() {
  SwiftUIHandler::updateMusicInfo(music_.currentTitle(), music_.isMusicPlaying());
  SwiftUIHandler::updateFluidStates(controlsViewController_, settings_.usingShading, settings_.usingBloom,
                                    settings_.usingSunrays, settings_.renderPoint);
}

void ViewController::dropPanel() { controlsViewController_.reset(); }

void ViewController::handleSpecialButtonTap() { storeSheet_.handleSpecialButtonTap(optionView_.settingsOpenCount()); }

void ViewController::productViewControllerDidFinish(const std::shared_ptr<store::ProductViewController>& sheet) {
  // Only the sheet still presented is released, so a stale sheet finishing cannot drop a newer
  // one.
  if (presented_ == sheet) presented_.reset();
}

void ViewController::drawSubviews() {
  // Without fonts the panel's layer draws nothing.
  if (!services_.environment || !services_.environment->fonts) return;
  // The panel is drawn only when a container exists, is not hidden and holds a controller. Its
  // frame and alpha are refreshed from the container and the option view on each draw.
  if (optionContainer_ && !optionView_.containerHidden() && controlsViewController_) {
    // Held here: a close tapped while drawing drops the container's reference.
    std::shared_ptr<panel::ViewController> panelController = controlsViewController_;
    const ui::Rect& f = optionContainer_->frame;
    panel::HostingView& hosted = panelController->view();
    hosted.frame = panel::Rect{static_cast<float>(f.origin.x), static_cast<float>(f.origin.y),
                               static_cast<float>(f.width()), static_cast<float>(f.height())};
    hosted.alpha = optionView_.containerAlpha();
    panelController->draw(*services_.environment);
  }
  if (settingButton_ && !settingButton_->hidden) {
    const ui::Rect& f = settingButton_->frame;
    const panel::Rect frame{static_cast<float>(f.origin.x), static_cast<float>(f.origin.y),
                            static_cast<float>(f.width()), static_cast<float>(f.height())};
    // imageButton draws the button, and a true result toggles the option view.
    if (panel::imageButton("##settingButton", *settingButton_->image, frame, settingButton_->shadow,
                           settingButton_->alpha, *services_.environment)) {
      toggleOptionView();
    }
  }
}

bool ViewController::subviewTakesTouch(ui::Point point) const {
  // True when the point lies on the shown button or on the shown container; a hidden container
  // takes no touches.
  if (settingButton_ && !settingButton_->hidden && settingButton_->frame.contains(point)) return true;
  return optionContainer_ && !optionView_.containerHidden() && optionContainer_->frame.contains(point);
}
