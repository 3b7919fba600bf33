// The application loop on SDL2: one window with a GL context, the scene's
// life cycle from its events, touches for the root view controller, the main
// queue drained every turn, and a frame per turn: the view's frame, then
// what the controller draws over it (inside the overlay's frame) into the same
// drawable, then the drawable shown over the whole window.
#pragma once

#include <SDL2/SDL_events.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/ui/Application.h"
#include "platform/ui/SceneLifeCycle.h"
#include "platform/ui/Touch.h"
#include "platform/ui/View.h"

struct SDL_Window;

namespace ui {

// What is drawn over the Metal view each frame (the control panel's layer).
class Overlay {
 public:
  virtual ~Overlay() = default;
  virtual void processEvent(const SDL_Event& event) = 0;
  // `drawable` is the size the frame is drawn at: the window's pixels fitted
  // by the GPU (its limits, the drawable pixel bound).
  virtual void beginFrame(gpu::Extent drawable) = 0;
  // Renders into `target`, the frame's drawable (row 0 at the top), which is
  // then stretched over the window: laid out in the window's points, the
  // layer is drawn where those points are, as the fluid is. Nothing is drawn
  // without a target.
  virtual void endFrame(gpu::Texture* target) = 0;
};

// What a window holds; made by the scene configuration once the window and
// its view exist. The controller is destroyed before the overlay.
struct WindowContents {
  std::unique_ptr<Overlay> overlay;
  std::shared_ptr<ViewController> rootViewController;
};

struct SceneConfiguration {
  std::function<std::unique_ptr<SceneDelegate>()> makeSceneDelegate;
  // The storyboard: the root view controller on the window's Metal view.
  std::function<WindowContents(SDL_Window* window, MetalView& view)> makeWindowContents;
};

// Ways in for the shell, tests and tools.
struct RunHooks {
  // Before each turn's events are read (push SDL events here), at least
  // every 100 ms while the application runs.
  std::function<void(int frame)> beforeEvents;
  // After a frame is drawn and shown in the back buffer, before the buffers
  // are swapped (read the back buffer here).
  std::function<void(int frame)> beforePresent;
  // Quit after this many frames; 0 runs until the user quits.
  int maxFrames = 0;
  // The window's first size in points; empty chooses one from the display.
  Size windowSize;
  // Runs when the display is lost, before the process ends with status 1
  // (see LostDisplay).
  std::function<void()> displayLost;
};

// Whether SDL can open a window here; `why` says what is missing.
bool displayAvailable(std::string* why);

// Runs the application until it quits. Answers the exit status, or an error
// when no window or GL context could be made (nothing has started then). A
// GPU driver that started short of its threads is ended with SDL's video,
// which holds its display, and started again told none.
foundation::Result<int> UIApplicationMain(ApplicationDelegate& delegate, const SceneConfiguration& configuration,
                                      const RunHooks& hooks = {});

}  // namespace ui
