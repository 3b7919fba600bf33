/*
 * Checks the app and scene delegates. Launch succeeds with a fixed orientation mask that leaves
 * portrait out, connecting a scene darkens only the windows of that scene, and each lifecycle
 * callback writes one log line, in order.
 */
#include "app/AppDelegate.h"

#include <gtest/gtest.h>

#include "platform/ui/Views.h"
#include "testing/LogCapture.h"

namespace AppDelegate_test {

namespace {

// A scene that is not a ui::WindowScene, so connecting it must change no window.
class PlainScene : public ui::Scene {};

// Only brings in the base constructors; the update count read below belongs to
// ui::MetalViewController.
class CountingController : public ui::MetalViewController {
 public:
  using ui::MetalViewController::MetalViewController;
};

TEST(AppDelegate, LaunchesAndAllowsLandscapeOnly) {
  AAPLAppDelegate delegate;
  EXPECT_TRUE(delegate.didFinishLaunchingWithOptions());
  ui::Window window;
  // With a window the mask must be exactly 24. With no window, only the two portrait bits are
  // checked to be clear.
  EXPECT_EQ(delegate.supportedInterfaceOrientationsForWindow(&window), 24u);
  EXPECT_EQ(delegate.supportedInterfaceOrientationsForWindow(nullptr) & (ui::kOrientationMaskPortrait |
                                                                         ui::kOrientationMaskPortraitUpsideDown),
            0u);
}

TEST(SceneDelegate, ConnectingDarkensOnlyTheScenesOwnWindows) {
  auto view = ui::HeadlessView::create(ui::Size{8, 8}, 1.0);
  ASSERT_TRUE(view.ok()) << view.error().text();
  ui::Application application;
  ui::WindowScene scene, otherScene;
  CountingController ours(**view), theirs(**view);
  ui::Window mine, other;
  mine.windowScene = &scene;
  mine.rootViewController = &ours;
  other.windowScene = &otherScene;
  other.rootViewController = &theirs;
  // The other scene's window is added first, so a delegate that took the first window would fail;
  // windows must be matched by scene.
  application.addWindow(&other);
  application.addWindow(&mine);

  struct Row {
    const char* name;
    ui::Scene* scene;
    ui::UserInterfaceStyle mine, other;
    int ourUpdates;
  };
  PlainScene plain;
  // Rows run in this order on purpose: the dark style set by the second row is never reset, so the
  // plain row must come first. Both rows still log the connection.
  const Row rows[] = {
      {"not a window scene", &plain, ui::UserInterfaceStyle::unspecified, ui::UserInterfaceStyle::unspecified, 0},
      {"the window scene", &scene, ui::UserInterfaceStyle::dark, ui::UserInterfaceStyle::unspecified, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::LogCapture log;
    SceneDelegate delegate(application);
    delegate.willConnectToSession(*row.scene);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[tolv] connected"});
    EXPECT_EQ(mine.overrideUserInterfaceStyle, row.mine);
    EXPECT_EQ(other.overrideUserInterfaceStyle, row.other);
    EXPECT_EQ(ours.statusBarAppearanceUpdates, row.ourUpdates);
    EXPECT_EQ(theirs.statusBarAppearanceUpdates, 0);
  }
}

TEST(SceneDelegate, LogsEachStepOfTheScenesLife) {
  testkit::LogCapture log;
  SceneDelegate delegate;
  ui::WindowScene scene;
  delegate.sceneWillEnterForeground(scene);
  delegate.sceneDidBecomeActive(scene);
  delegate.sceneWillResignActive(scene);
  delegate.sceneDidEnterBackground(scene);
  // Disconnect logs "disconnected" rather than its method name, unlike the four calls before it.
  delegate.sceneDidDisconnect(scene);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[tolv] sceneWillEnterForeground", "[tolv] sceneDidBecomeActive",
                                                   "[tolv] sceneWillResignActive", "[tolv] sceneDidEnterBackground",
                                                   "[tolv] disconnected"}));
}

}  // namespace

}  // namespace AppDelegate_test
