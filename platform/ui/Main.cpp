#include "platform/ui/Main.h"

#include <SDL2/SDL.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/Queue.h"
#include "platform/ui/LostDisplay.h"
#include "platform/ui/Views.h"

namespace ui {
namespace {

using foundation::Error;

// The window's first size: landscape, 16:10, within the usable display.
Size initialWindowSize() {
  SDL_Rect usable{0, 0, 1280, 800};
  SDL_GetDisplayUsableBounds(0, &usable);
  double width = std::min(1280.0, usable.w * 0.9);
  double height = width * 10.0 / 16.0;
  if (height > usable.h * 0.9) {
    height = usable.h * 0.9;
    width = height * 16.0 / 10.0;
  }
  return Size{std::max(width, 320.0), std::max(height, 200.0)};
}

bool startsWithSlash(const char* text) { return text != nullptr && text[0] == '/'; }

// SDL tries its Wayland driver whenever it is built with it, and the Wayland
// library, finding no runtime folder to look for a compositor in, prints an
// error line of its own before SDL moves on: a machine without a display is
// a case the program handles, so the driver is left out when it cannot
// connect (no socket handed over, no display path, no runtime folder). A
// driver the user names is left alone.
void leaveOutWaylandWhenItCannotConnect() {
  if (SDL_getenv("SDL_VIDEODRIVER") != nullptr || SDL_getenv("WAYLAND_SOCKET") != nullptr ||
      startsWithSlash(SDL_getenv("WAYLAND_DISPLAY")) || startsWithSlash(SDL_getenv("XDG_RUNTIME_DIR"))) {
    // Chosen afresh at every start: the environment may have changed since.
    SDL_ResetHint(SDL_HINT_VIDEODRIVER);
    return;
  }
  std::string others;
  for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
    const std::string name = SDL_GetVideoDriver(i);
    if (name == "wayland") continue;
    others += (others.empty() ? "" : ",") + name;
  }
  SDL_SetHint(SDL_HINT_VIDEODRIVER, others.c_str());
}

// Set by a lost terminal or output while the application runs.
std::atomic<bool> gEndAsked{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void askToEnd(int) { gEndAsked.store(true); }

// The terminal the program was started from closed (SIGHUP), and the
// reader of its output gone (SIGPIPE, at its next line), end the run as the
// window's close does, its settings saved, instead of ending the process
// where it stands; SDL makes SIGINT and SIGTERM a quit itself. A signal
// ignored by whoever started the program (nohup) stays ignored. Once the
// run is over a lost output still ends nothing: the last lines and the
// buffers flushed at exit find no reader.
class EndingSignals {
 public:
  EndingSignals() {
    gEndAsked.store(false);
    hangUp_ = install(SIGHUP);
    lostOutput_ = install(SIGPIPE);
  }
  ~EndingSignals() {
    if (hangUp_) ::sigaction(SIGHUP, &*hangUp_, nullptr);
    if (lostOutput_) {
      struct sigaction after = *lostOutput_;
      if (after.sa_handler == SIG_DFL) after.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &after, nullptr);
    }
  }
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

 private:
  // What was there before, when replaced.
  static std::optional<struct sigaction> install(int signal) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0) return std::nullopt;
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) return std::nullopt;
    struct sigaction action {};
    action.sa_handler = askToEnd;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal, &action, nullptr) != 0) return std::nullopt;
    return previous;
  }

  std::optional<struct sigaction> hangUp_, lostOutput_;
};

struct SdlVideo {
  SdlVideo() {
    leaveOutWaylandWhenItCannotConnect();
    ok = SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0;
  }
  bool ok = false;
  ~SdlVideo() {
    if (ok) SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
  }
};

bool onX() {
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver != nullptr && std::string_view(driver) == "x11";
}

// From a display found available until the window's connection is open:
// the check's own is closed before that (see DisplayKeptOpen).
std::optional<DisplayKeptOpen> gCheckedDisplay;

}  // namespace

bool displayAvailable(std::string* why) {
  SdlVideo video;
  gCheckedDisplay.reset();
  if (!video.ok) {
    if (why) *why = SDL_GetError();
    return false;
  }
  if (SDL_GetNumVideoDisplays() < 1) {
    if (why) *why = "no video display";
    return false;
  }
  // SDL falls back on drivers that show nothing; they count only when asked for.
  const std::string driver = SDL_GetCurrentVideoDriver();
  const char* asked = SDL_getenv("SDL_VIDEODRIVER");
  if ((driver == "offscreen" || driver == "dummy") && (asked == nullptr || driver != asked)) {
    if (why) *why = "only SDL's " + driver + " video driver is available";
    return false;
  }
  gCheckedDisplay.emplace(onX());
  return true;
}

foundation::Result<int> UIApplicationMain(ApplicationDelegate& delegate, const SceneConfiguration& configuration,
                                      const RunHooks& hooks) {
  EndingSignals endingSignals;
  // Fingers feed the fluid and mouse events made from them feed the panel;
  // the mouse is read as itself, never as a made-up finger.
  SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "0");
  SDL_SetHint(SDL_HINT_TOUCH_MOUSE_EVENTS, "1");
  std::optional<SdlVideo> video(std::in_place);
  gCheckedDisplay.reset();
  if (!video->ok) return Error(kUIErrorDomain, kUIErrorNoDisplay, std::string("no display: ") + SDL_GetError());

  Application& application = Application::shared();
  application.setDelegate(&delegate);
  struct ForgetDelegate {
    Application& application;
    ~ForgetDelegate() { application.setDelegate(nullptr); }
  } forgetDelegate{application};
  delegate.didFinishLaunchingWithOptions();
  application.post(Notification::applicationDidFinishLaunching);

  SDL_Window* sdlWindow = nullptr;
  auto openWindow = [&]() -> foundation::Result<std::unique_ptr<WindowView>> {
    if (foundation::Status prepared = gpu::WindowSurface::prepareWindowAttributes(); !prepared.ok()) {
      return prepared.error();
    }
    const Size size =
        hooks.windowSize.width >= 1 && hooks.windowSize.height >= 1 ? hooks.windowSize : initialWindowSize();
    sdlWindow = SDL_CreateWindow("tolv", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, static_cast<int>(size.width),
                                 static_cast<int>(size.height),
                                 SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN);
    if (sdlWindow == nullptr) {
      return Error(kUIErrorDomain, kUIErrorNoDisplay, std::string("no window: ") + SDL_GetError());
    }
    auto made = WindowView::create(sdlWindow);
    if (!made.ok()) {
      SDL_DestroyWindow(sdlWindow);
      sdlWindow = nullptr;
    }
    return made;
  };
  LostDisplay lostDisplay(hooks.displayLost);
  auto view = openWindow();
  if (!view.ok() && view.error().domain == gpu::kErrorDomain &&
      view.error().code == static_cast<std::int64_t>(gpu::ErrorCode::driverThreads)) {
    // The driver lives on SDL's connection to the display: closed, it ends
    // with the threads it has, and starts again told none.
    DisplayKeptOpen kept(onX());
    video.emplace();
    if (!video->ok) return Error(kUIErrorDomain, kUIErrorNoDisplay, std::string("no display: ") + SDL_GetError());
    view = openWindow();
  }
  if (!view.ok()) return view.error();
  SDL_GL_SetSwapInterval(1);

  WindowScene scene;
  Window window;
  window.windowScene = &scene;
  WindowContents contents = configuration.makeWindowContents(sdlWindow, **view);
  window.rootViewController = contents.rootViewController.get();
  application.addWindow(&window);
  application.makeKeyWindow(&window);
  std::unique_ptr<SceneDelegate> sceneDelegate = configuration.makeSceneDelegate();
  SceneLifeCycle lifeCycle(scene, *sceneDelegate, application);
  ViewController& controller = *contents.rootViewController;
  MetalView& metalView = **view;
  TouchTranslator touches(
      controller, [&metalView] { return metalView.frame().size; },
      [&controller](Point p) { return controller.subviewTakesTouch(p); });

  lifeCycle.connect();
  SDL_ShowWindow(sdlWindow);
  controller.loadViewIfNeeded();
  controller.setViewWindow(&window);
  metalView.setNeedsLayout();
  metalView.layoutIfNeeded();
  lifeCycle.launch();
  controller.viewDidAppear(false);

  Size drawable = metalView.drawableSize();
  bool quit = false;
  for (int frame = 0; !quit; ++frame) {
    if (hooks.beforeEvents) hooks.beforeEvents(frame);
    // In the background nothing is drawn: wait for the next event instead.
    if (!lifeCycle.isForeground()) SDL_WaitEventTimeout(nullptr, 100);
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
      if (contents.overlay) contents.overlay->processEvent(event);
      if (event.type == SDL_QUIT) {
        quit = true;
      } else if (event.type == SDL_WINDOWEVENT) {
        // The surface's hidden helper window is not the scene's.
        if (event.window.windowID != SDL_GetWindowID(sdlWindow)) continue;
        const Uint8 what = event.window.event;
        // SDL makes a window's close a quit only when it was the last window
        // of the process, and the surface keeps a hidden one: the scene's
        // window closed ends the program, whatever other windows there are.
        if (what == SDL_WINDOWEVENT_CLOSE) quit = true;
        if (what == SDL_WINDOWEVENT_FOCUS_LOST || what == SDL_WINDOWEVENT_MINIMIZED ||
            what == SDL_WINDOWEVENT_HIDDEN) {
          touches.cancelAll();
        }
        lifeCycle.handleWindowEvent(event.window);
      } else {
        touches.handleEvent(event);
      }
    }
    if (gEndAsked.load()) quit = true;
    touches.endBatch();

    // A new window size is what a rotation is on a device. The view's
    // delegate has the window's own buffers made at it (see
    // MetalView::makeDrawableBuffers) before it sizes the rest.
    if (const Size now = metalView.drawableSize(); now != drawable) {
      drawable = now;
      metalView.drawableSizeDidChange(now);
      application.post(Notification::deviceOrientationDidChange);
    }
    dispatch::drainMainQueue();
    if (quit) break;

    if (lifeCycle.isForeground()) {
      gpu::WindowSurface& surface = (*view)->surface();
      if (contents.overlay) {
        contents.overlay->beginFrame(surface.device()->fitDrawable(gpu::Extent{surface.width(), surface.height()}));
      }
      metalView.draw();
      controller.drawSubviews();
      if (contents.overlay) {
        gpu::SurfaceDrawable* drawable = surface.currentDrawable();
        contents.overlay->endFrame(drawable ? drawable->texture().get() : nullptr);
      }
      surface.showPresentedDrawable();
      if (hooks.beforePresent) hooks.beforePresent(frame);
      surface.swapBuffers();
    }
    if (hooks.maxFrames > 0 && frame + 1 >= hooks.maxFrames) quit = true;
  }

  touches.cancelAll();
  lifeCycle.terminate();
  controller.setViewWindow(nullptr);
  controller.viewDidDisappear(false);
  dispatch::drainMainQueue();
  application.removeWindow(&window);
  window.rootViewController = nullptr;
  contents.rootViewController.reset();
  contents.overlay.reset();
  view->reset();
  SDL_DestroyWindow(sdlWindow);
  return 0;
}

}  // namespace ui
