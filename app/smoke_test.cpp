// The whole program in a window on an X display of the test's own: it
// starts, draws frames, takes a drag, opens the panel from the settings
// button, is resized and quits cleanly, keeping the settings. Then windows
// past what the fluid is drawn at: one with more pixels than a drawable is
// given (on SDL's offscreen video driver), and one far wider than the GPU
// draws into at once.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <epoxy/gl.h>
#include <imgui.h>

#include <algorithm>
#include <optional>

#include "app/Storyboard.h"
#include "app/ViewController.h"
#include "app/panel/SwiftUIViewProvider.h"
#include "app/window_input.h"
#include "engine/StarRenderer.h"
#include "platform/foundation/Bundle.h"
#include "platform/ui/Views.h"
#include "platform/foundation/UserDefaults.h"
#include "testing/LogCapture.h"
#include "testing/TemporaryHome.h"
#include "testing/VirtualDisplay.h"

namespace smoke_test {

namespace {

using app_test::pushMouseButton;
using app_test::pushMouseMotion;
using app_test::rootViewController;

// Mesa keeps what its first compile of the engine's shaders allocates for the
// life of the process. Made through SDL's offscreen path, those allocations
// are reached from JIT code that LeakSanitizer's suppressions cannot name; so
// the engine is built once offscreen first, as the other tests of this program
// do when they run before this one.
void compileTheEngineOnce() {
  auto view = ui::HeadlessView::create(ui::Size{16, 12}, 1.0);
  ASSERT_TRUE(view.ok()) << view.error().text();
  StarRenderer renderer((*view)->systemDefaultDevice());
  renderer.drawableSizeWillChange({16, 12, 0});
  renderer.draw(false, (*view)->currentDrawable(), nullptr);
}

TEST(Smoke, TheWindowRunsADragOpensThePanelAndQuitsKeepingTheSettings) {
  // A real X window: the buffers of SDL's offscreen windows keep their first
  // size, and the toy makes a window no larger than its buffers can be.
  testkit::VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << display.error();
  compileTheEngineOnce();
  testkit::TemporaryHome home;
  testkit::LogCapture log;
  int frames = 0, strokeFrames = 0, touchesDuringDrag = 0;
  bool panelOpened = false;
  float fontSizeBefore = 0, fontSizeAfter = 0, widthAfter = 0, panelWidthAfter = 0;

  ui::RunHooks hooks;
  hooks.windowSize = ui::Size{200, 150};
  hooks.maxFrames = 200;  // a bound; the script quits well before
  hooks.beforeEvents = [&](int frame) {
    if (frame == 3) pushMouseButton(SDL_MOUSEBUTTONDOWN, 100, 40);
    if (frame >= 4 && frame < 14) pushMouseMotion(100 + 8 * (frame - 3), 40 + 6 * (frame - 3));
    if (frame == 14) pushMouseButton(SDL_MOUSEBUTTONUP, 180, 100);
    // The settings button sits at (10, 10, 70, 70).
    if (frame == 18) pushMouseButton(SDL_MOUSEBUTTONDOWN, 45, 45);
    if (frame == 19) pushMouseButton(SDL_MOUSEBUTTONUP, 45, 45);
    // Large enough for larger text: the panel's fonts are baked again.
    if (frame == 21) SDL_SetWindowSize(SDL_GL_GetCurrentWindow(), 1000, 600);
    if (frame == 24) {
      // An edit that only quitting can keep.
      if (ViewController* vc = rootViewController()) vc->setFluidOptions(0.05f, 9, 0.8f, 1, 0.2f, 1);
    }
    if (frame == 26) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
  };
  hooks.beforePresent = [&](int frame) {
    ++frames;
    ViewController* vc = rootViewController();
    ASSERT_NE(vc, nullptr);
    if (frame >= 4 && frame < 14 && vc->renderer()->touch->count == 1) ++touchesDuringDrag;
    if (vc->renderer()->fluid_interpolated_num_ > 0) ++strokeFrames;
    if (vc->optionView().isOptionVisible()) panelOpened = true;
    if (frame == 20) fontSizeBefore = ImGui::GetIO().Fonts->Fonts[0]->FontSize;
    if (frame == 23) {
      fontSizeAfter = ImGui::GetIO().Fonts->Fonts[0]->FontSize;
      widthAfter = vc->renderer()->width;
      panelWidthAfter = vc->controlsViewController()->view().frame.width;
    }
  };

  foundation::Result<int> status = app::runWindowed(hooks);
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(frames, 26);  // the quit comes before frame 26 is drawn
  EXPECT_EQ(touchesDuringDrag, 10);
  EXPECT_GT(strokeFrames, 3);
  EXPECT_TRUE(panelOpened);
  EXPECT_EQ(fontSizeBefore, 20);
  EXPECT_EQ(fontSizeAfter, 28);
  EXPECT_EQ(widthAfter, 1000);
  EXPECT_EQ(panelWidthAfter, 1000);

  std::vector<std::string> lifeCycle;
  for (const std::string& line : log.lines()) {
    if (line.rfind("[tolv] ", 0) == 0) lifeCycle.push_back(line);
  }
  EXPECT_EQ(lifeCycle, (std::vector<std::string>{"[tolv] connected", "[tolv] sceneWillEnterForeground",
                                                 "[tolv] sceneDidBecomeActive", "[tolv] sceneWillResignActive",
                                                 "[tolv] sceneDidEnterBackground", "[tolv] disconnected"}));
  EXPECT_TRUE(log.contains("Visit Number 0"));
  EXPECT_EQ(ui::Application::shared().windows().size(), 0u);

  home.relaunch();
  auto defaults = foundation::UserDefaults::standard();
  EXPECT_EQ(defaults->name(), foundation::kToyBundleIdentifier);
  EXPECT_FLOAT_EQ(defaults->floatForKey("vorticityKey"), 9);
  EXPECT_EQ(defaults->integerForKey("visitNumberKey"), 1);
}

// A window with more pixels than a drawable is given (the bound brought down
// to the window, as no test can open one past the real bound cheaply): the
// fluid is drawn at the fitted size, its render targets within the bound, and
// a drag from the window's middle lands in the picture's middle and dyes it.
TEST(Smoke, AWindowPastThePixelBoundIsDrawnFittedWithinIt) {
  compileTheEngineOnce();
  testkit::TemporaryHome home;
  testkit::LogCapture log;
  const std::size_t bound = 80 * 60;
  std::optional<gpu::Extent> drawn;
  std::size_t targetBytes = 0;
  float touchedX = 0, touchedY = 0;
  bool dyed = false;
  ui::RunHooks hooks;
  hooks.windowSize = ui::Size{200, 150};
  hooks.maxFrames = 12;
  hooks.beforeEvents = [&](int frame) {
    ViewController* vc = rootViewController();
    if (frame == 0) vc->renderer()->device->lowerMaxDrawablePixels(bound);
    if (frame == 2) pushMouseButton(SDL_MOUSEBUTTONDOWN, 100, 75);
    if (frame >= 3 && frame < 9) pushMouseMotion(100 + 10 * (frame - 2), 75);
  };
  hooks.beforePresent = [&](int frame) {
    ViewController* vc = rootViewController();
    Renderer* r = vc->renderer();
    if (frame == 2) {
      touchedX = r->touch->current[0].x;
      touchedY = r->touch->current[0].y;
    }
    if (frame == 10) {
      drawn = gpu::Extent{static_cast<std::size_t>(r->width), static_cast<std::size_t>(r->height)};
      targetBytes = r->renderTargetBytes();
      const gpu::Texture& picture = *vc->view().currentDrawable()->texture();
      std::vector<std::uint8_t> shown = picture.readBytes();
      // Right of the settings button, which is drawn into the same picture.
      for (std::size_t y = 0; y < picture.height(); ++y) {
        for (std::size_t x = picture.width() / 2; x < picture.width(); ++x) {
          const std::uint8_t* p = &shown[(y * picture.width() + x) * 4];
          dyed = dyed || p[0] + p[1] + p[2] > 0;
        }
      }
    }
  };
  foundation::Result<int> status = app::runWindowed(hooks);
  ASSERT_TRUE(status.ok()) << status.error().text();
  ASSERT_TRUE(drawn.has_value());
  EXPECT_LE(drawn->width * drawn->height, bound);
  EXPECT_NEAR(static_cast<double>(drawn->width) / static_cast<double>(drawn->height), 200.0 / 150, 0.05);
  // What the targets take for each pixel drawn, at most (see the engine's benchmark for the real bound).
  EXPECT_LE(targetBytes, 49 * bound);
  EXPECT_TRUE(log.contains("The drawable (200 x 150) is larger than the fluid is drawn at ("));
  // The window's middle is the picture's middle.
  EXPECT_NEAR(touchedX, static_cast<float>(drawn->width) / 2, 1.0f);
  EXPECT_NEAR(touchedY, static_cast<float>(drawn->height) / 2, 1.0f);
  EXPECT_TRUE(dyed) << "the drag left no dye";
}

// Where the panel layer drew, within a rectangle of the window (in points,
// which are pixels here): the middle of its bright pixels, and how many.
struct Drawn {
  double midX = 0, midY = 0;
  int count = 0;
};
Drawn brightIn(panel::Rect r, int windowHeight) {
  const int x0 = static_cast<int>(r.x), y0 = static_cast<int>(r.y);
  const int w = static_cast<int>(r.width), h = static_cast<int>(r.height);
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // GL's rows count from the bottom.
  glReadPixels(x0, windowHeight - y0 - h, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  Drawn d;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const unsigned char* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      if (p[0] > 150 && p[1] > 150 && p[2] > 150) {
        d.midX += x0 + x;
        d.midY += y0 + (h - 1 - y);
        ++d.count;
      }
    }
  }
  if (d.count > 0) {
    d.midX /= d.count;
    d.midY /= d.count;
  }
  return d;
}

// A window 20 000 points wide, past the 16 384 pixels the GPU draws into at
// once (a real X window: SDL's offscreen driver does not follow a resize).
// The settings button and the panel's close button are drawn where they are
// laid out, which is where they respond: a press on the drawn close button
// closes the panel.
TEST(Smoke, PastTheViewportLimitThePanelIsDrawnWhereItResponds) {
  testkit::VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << display.error();
  compileTheEngineOnce();
  testkit::TemporaryHome home;
  testkit::LogCapture log;
  enum class Step { widen, wide, opening, open, closing, done } step = Step::widen;
  int stepFrame = 0;
  std::optional<panel::Rect> close;
  Drawn gear, cross;
  bool closed = false;
  gpu::Extent drawn;

  ui::RunHooks hooks;
  hooks.windowSize = ui::Size{400, 300};
  hooks.maxFrames = 400;  // a bound; the script quits well before
  hooks.beforeEvents = [&](int frame) {
    ViewController* vc = rootViewController();
    switch (step) {
      case Step::widen:
        // Light frames: the fluid's drawing is not what is looked at here.
        vc->setFluidEffects(false, false, false);
        vc->setFluidParticles(false, 0, 0.98f, 0.008f, 1, 0);
        SDL_SetWindowSize(SDL_GL_GetCurrentWindow(), 20000, 400);
        step = Step::wide;
        break;
      case Step::wide:
        // X takes the new size in its own time.
        if (vc->view().frame().width() == 20000 && vc->renderer()->width > 400) {
          pushMouseButton(SDL_MOUSEBUTTONDOWN, 45, 45);
          step = Step::opening;
          stepFrame = frame;
        }
        break;
      case Step::opening:
        if (frame == stepFrame + 1) pushMouseButton(SDL_MOUSEBUTTONUP, 45, 45);
        if (vc->optionView().isOptionVisible() && vc->optionView().containerAlpha() >= 1.0f) step = Step::open;
        break;
      case Step::open:
        break;
      case Step::closing:
        if (frame == stepFrame + 1) pushMouseButton(SDL_MOUSEBUTTONUP, static_cast<int>(close->midX()), static_cast<int>(close->midY()));
        if (!vc->optionView().isOptionVisible()) {
          closed = true;
          step = Step::done;
        }
        if (frame > stepFrame + 60) step = Step::done;
        break;
      case Step::done: {
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
        break;
      }
    }
  };
  hooks.beforePresent = [&](int frame) {
    if (step != Step::open) return;
    ViewController* vc = rootViewController();
    drawn = gpu::Extent{static_cast<std::size_t>(vc->renderer()->width),
                        static_cast<std::size_t>(vc->renderer()->height)};
    close = SwiftUIViewProvider::currentHostingController()->rootView().lastLayout().at("close");
    gear = brightIn(panel::Rect{10, 10, 70, 70}, 400);
    cross = brightIn(*close, 400);
    pushMouseButton(SDL_MOUSEBUTTONDOWN, static_cast<int>(close->midX()), static_cast<int>(close->midY()));
    step = Step::closing;
    stepFrame = frame;
  };

  foundation::Result<int> status = app::runWindowed(hooks);
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(drawn, (gpu::Extent{16384, 328}));
  ASSERT_TRUE(close.has_value()) << "the panel never opened";
  EXPECT_GT(close->x, 16384) << "the close button is laid out past the viewport limit";
  // Drawn centred where laid out, to a few pixels.
  EXPECT_GT(gear.count, 100);
  EXPECT_NEAR(gear.midX, 45, 3);
  EXPECT_NEAR(gear.midY, 45, 3);
  EXPECT_GT(cross.count, 30);
  EXPECT_NEAR(cross.midX, close->midX(), 3);
  EXPECT_NEAR(cross.midY, close->midY(), 3);
  EXPECT_TRUE(closed) << "a press on the drawn close button did not close the panel";
}

}  // namespace

}  // namespace smoke_test
