/*
 * Runs the program's window. runWindowed sets up the watchdog, the resources, the main queue, the
 * audio mixer and the link opener. It wraps the caller's hooks so each frame copies the
 * controller's settings and beats the watchdog, then hands ui::UIApplicationMain a scene
 * configuration that builds the panel overlay and the ViewController. KeptSettings is read and
 * written from the frame hook, the watchdog's before-end hook and the display-lost hook, hence its
 * mutex.
 */
#include "app/Storyboard.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "app/AppDelegate.h"
#include "app/Preferences.h"
#include "app/ViewController.h"
#include "app/panel/SwiftUIViewProvider.h"
#include "app/support/AppLog.h"
#include "app/support/DispatchMainQueue.h"
#include "app/support/Watchdog.h"
#include "platform/audio/mixer.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/gpu/gpu.h"
#include "platform/panel/sdl_overlay.h"
#include "platform/store/store.h"
#include "resources/resources.h"

namespace app {

void openStoreLink(store::LinkOpener& opener, const std::string& link) {
  // The callback gets the open's status and logs only a failure, with the error's own description.
  opener.open(link, [](const foundation::Status& opened) {
    if (!opened.ok()) app::log("%s", opened.error().description.c_str());
  });
}

namespace {

// The settings as the last turn left them, for an end that comes where the
// main thread stands: a stall, or the display lost. Nothing before they
// were loaded, which writing would overwrite.
class KeptSettings {
 public:
  void keep(const FluidSettings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
  }
  // Copies under the lock and saves outside it, so a slow save never holds the mutex that keep()
  // takes each frame.
  void write() {
    std::optional<FluidSettings> settings;
    {
      std::lock_guard lock(mutex_);
      settings = settings_;
    }
    if (!settings) return;
    foundation::Status saved = preferences::save(*foundation::UserDefaults::standard(), *settings);
    if (!saved.ok()) app::log("Preferences not saved: %s", saved.error().description.c_str());
  }

 private:
  std::mutex mutex_;
  std::optional<FluidSettings> settings_;
};

}  // namespace

foundation::Result<int> runWindowed(const ui::RunHooks& hooks, std::chrono::milliseconds watchdogLimit) {
  KeptSettings kept;
  // First: its thread is the program's, and the driver's threads are
  // counted with it there.
  Watchdog watchdog(watchdogLimit, gpu::drawingThreadsCpuTime);
  // Captures kept by reference; kept is declared before watchdog, so it is destroyed after it.
  watchdog.setBeforeEnd([&kept] { kept.write(); });
  // The toy's preferences have always lived under this identifier.
  foundation::Bundle::setDefaultBundleIdentifier(foundation::kToyBundleIdentifier);
  // The resources the build made, unless the environment names others.
  if (std::getenv("TOLV_RESOURCES") == nullptr) {
    foundation::Paths::setResourcesDirectory(resources::bundlePath());
    foundation::Bundle::setMain(nullptr);
  }
  // Read after the resources choice above, so it names the build's resources unless TOLV_RESOURCES
  // is set.
  const std::string resourcePath = foundation::Bundle::main()->bundlePath();

  DispatchMainQueue queue;
  // Links still opening when the program ends are not waited for.
  store::LinkOpener links;
  // The provider holds a pointer to this local queue until it is cleared after the loop.
  SwiftUIViewProvider::setMainQueue(&queue);
  // Blocks the mixer hands over run later, posted with async to the main dispatch queue.
  audio::Mixer mixer([](std::function<void()> block) { dispatch::Queue::main()->async(std::move(block)); });
  ui::Application& application = ui::Application::shared();

  std::weak_ptr<ViewController> controller;
  ui::RunHooks shell = hooks;
  // Each frame, before events: the loaded controller's settings are copied into kept, the watchdog
  // is told the loop is alive, and then the caller's own hook runs.
  shell.beforeEvents = [&](int frame) {
    // controller stays empty until makeWindowContents runs, and the view must be loaded so the
    // copied settings are the stored ones.
    if (auto vc = controller.lock(); vc && vc->isViewLoaded()) kept.keep(vc->settings());
    watchdog.beat();
    if (hooks.beforeEvents) hooks.beforeEvents(frame);
  };
  shell.displayLost = [&] {
    kept.write();
    if (hooks.displayLost) hooks.displayLost();
  };

  AAPLAppDelegate delegate;
  ui::SceneConfiguration storyboard;
  storyboard.makeSceneDelegate = [] { return std::make_unique<SceneDelegate>(); };
  // A failed overlay is logged and leaves environment null, which the controller's drawSubviews
  // takes as nothing to draw.
  storyboard.makeWindowContents = [&](SDL_Window* window, ui::MetalView& view) {
    ui::WindowContents contents;
    const panel::Idiom idiom =
        application.userInterfaceIdiom == ui::UserInterfaceIdiom::pad ? panel::Idiom::pad : panel::Idiom::phone;
    panel::Environment* environment = nullptr;
    auto overlay = panel::SdlOverlay::create(window, idiom, resourcePath);
    if (overlay.ok()) {
      environment = &(*overlay)->environment();
      contents.overlay = std::move(overlay).value();
    } else {
      app::log("The control panel cannot be shown: %s", overlay.error().description.c_str());
    }
    ViewController::Services services;
    services.queue = &queue;
    services.audioSession = &mixer;
    services.players = &mixer;
    services.resourcePath = resourcePath;
    services.application = &application;
    services.makeSheet = [] { return std::make_shared<store::DesktopProductViewController>(); };
    services.openURL = [&links](const std::string& link) { openStoreLink(links, link); };
    services.environment = environment;
    auto made = std::make_shared<ViewController>(view, std::move(services));
    // Only a weak reference is kept here; the window contents own the controller.
    controller = made;
    contents.rootViewController = std::move(made);
    return contents;
  };
  foundation::Result<int> status = ui::UIApplicationMain(delegate, storyboard, shell);
  // After the loop the provider is reset and the main queue drained, and only then is the queue
  // pointer cleared, since queue is destroyed when this function returns.
  SwiftUIViewProvider::reset();
  dispatch::drainMainQueue();
  SwiftUIViewProvider::setMainQueue(nullptr);
  return status;
}

}  // namespace app
