// The panel without a window: an ImGui context with the DejaVu atlas, and a
// scripted mouse that presses, drags and releases over the drawn controls.
#include "app/panel/ControlsView.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/panel/Components.h"
#include "platform/panel/headless.h"
#include "resources/resources.h"

namespace ControlsView_test {

namespace {

// The starting values in the order of Values' fields: the six fluid options, a particle count of
// 100 out of at most 200, radius 0.008, damping 0.98, frequency 1, all four switches on, 9000
// lines out of at most 15000, track 0, no openings yet, and not playing.
ControlsView::Values firstLaunchValues() {
  return {0.02f, 0.1f, 0.8f, 1.0f, 0.2f, 1.0f, 100, 200, 0.008f, 0.98f, 1,
          true,  true, true, true, 9000, 15000, 0, 0, false};
}

// Every closure call, written as text so a test can compare whole sequences.
struct Calls {
  // Holds every closure call in the order it was made; a test compares it whole, or clears it
  // between the rows of a table.
  std::vector<std::string> log;
  ControlsView::Closures closures() {
    // note makes an action that appends a fixed word. The inner lambda copies `what`, so each
    // action keeps its own word after note returns. Every closure captures this, so the Calls
    // object must outlive the view.
    auto note = [this](std::string what) { return [this, what] { log.push_back(what); }; };
    // The closures are listed in Closures' field order: options, effects, particles, then play,
    // stop, previous, next, close and special. std::to_string prints floats with six decimals, so
    // a damping of 0.98 appears as "0.980000".
    return {
        [this](float f, float v, float p, float c, float s, float force) {
          log.push_back("options " + std::to_string(f) + " " + std::to_string(v) + " " + std::to_string(p) + " " +
                        std::to_string(c) + " " + std::to_string(s) + " " + std::to_string(force));
        },
        [this](bool shading, bool bloom, bool sunrays) {
          // The three digits are shading, bloom and sunrays in that order, so "effects 101" means
          // shading on, bloom off and sunrays on.
          log.push_back(std::string("effects ") + (shading ? "1" : "0") + (bloom ? "1" : "0") + (sunrays ? "1" : "0"));
        },
        [this](bool point, std::int64_t count, float damping, float radius, std::int64_t frequency, std::int64_t lines) {
          log.push_back(std::string("particles ") + (point ? "1 " : "0 ") + std::to_string(count) + " " +
                        std::to_string(damping) + " " + std::to_string(radius) + " " + std::to_string(frequency) + " " +
                        std::to_string(lines));
        },
        note("play"), note("stop"), note("previous"), note("next"), note("close"), note("special")};
  }
};

class ControlsViewTest : public ::testing::Test {
 protected:
  // The size defaults to 1000 by 600 points. The resource path points at the test bundle so that
  // images such as the close image can load.
  explicit ControlsViewTest(float width = 1000, float height = 600) : context(width, height) {
    context.environment().resourcePath = resources::testBundlePath();
  }
  // One frame runs right after construction so that lastLayout is filled before at() looks
  // anything up. The view's closures write into this fixture's calls.
  void make(ControlsView::Values values = firstLaunchValues()) {
    view = std::make_shared<ControlsView>(values, calls.closures());
    frame();  // lays the controls out
  }
  // Each frame hosts the view over the whole display and clears the background first.
  void draw() {
    panel::HostingView host;
    host.frame = context.display();
    host.clearBackground = true;
    panel::drawHosted(*view, host, context.environment(), view.get());
  }
  void frame() { context.frame([&] { draw(); }); }
  // An unknown name fails the expectation but still returns an empty Rect, so the test goes on and
  // can report the names of any other missing controls.
  panel::Rect at(const std::string& name) {
    auto found = view->lastLayout().find(name);
    EXPECT_NE(found, view->lastLayout().end()) << name;
    return found == view->lastLayout().end() ? panel::Rect{} : found->second;
  }
  // The click lands at the centre of the control's frame from the last evaluation.
  void click(const std::string& name) {
    panel::Rect r = at(name);
    context.click(ImVec2(r.midX(), r.midY()), [&] { draw(); });
  }
  // The switch sits at the trailing end of a toggle.
  void flip(const std::string& toggle) {
    panel::Rect r = at(toggle);
    // The tap lands 0.175 of a switch width inside the trailing edge, which is on the switch and
    // not on the label.
    context.click(ImVec2(r.maxX() - 0.35f * panel::kSwitchWidth * 0.5f, r.midY()), [&] { draw(); });
  }
  // The x of `value` on the slider drawn in `r` over [low, high].
  float xFor(panel::Rect r, float value, float low, float high) {
    // The thumb's centre runs from r.x + thumb/2 to r.maxX() − thumb/2, and the value is mapped
    // linearly onto that span. For example, a value of 100 on [1, 200] lies 99/199, about 0.497,
    // of the way across.
    float thumb = panel::SliderAppearance::thumbImage(panel::ControlState::normal).width;
    return r.x + thumb / 2 + (value - low) / (high - low) * (r.width - thumb);
  }
  // This is the midpoint of the part of the frame below the title, where the track lies. It uses
  // the title height for a width of 1000.
  float trackY(panel::Rect r) { return r.y + (SliderView::titleHeight(1000) + r.height) / 2; }

  panel::HeadlessContext context;
  Calls calls;
  std::shared_ptr<ControlsView> view;
};

// A drag in 12 steps calls the particle closure only twice. The first call, when the drag begins,
// still carries the untouched count of 100.
TEST_F(ControlsViewTest, ADragReportsItsBeginAndItsEndOnly) {
  make();
  panel::Rect count = at("Vireon Count");
  float y = trackY(count);
  // The drag ends where 57.5 lies on the [1, 200] range of the count slider.
  context.drag(ImVec2(xFor(count, 100, 1, 200), y), ImVec2(xFor(count, 57.5f, 1, 200), y), 12, [&] { draw(); });
  ASSERT_EQ(calls.log.size(), 2u);
  EXPECT_EQ(calls.log[0], "particles 1 100 0.980000 0.008000 1 9000");
  // The count is truncated toward zero: 57.5 becomes 57.
  EXPECT_EQ(calls.log[1], "particles 1 57 0.980000 0.008000 1 9000");
  EXPECT_EQ(view->particleNum, 57);
}

TEST_F(ControlsViewTest, SlidersReportToTheirGroup) {
  struct Row {
    const char* slider;
    float low, high, to;
    const char* group;
  };
  // low and high are the ranges the test assumes for each slider when it computes the end x. Each
  // drag starts 2 points inside the left edge. The Particle Count slider edits currentLineNum over
  // [0, maxLineNumber].
  const Row rows[] = {
      {"Vireon Force", 0.1f, 3.0f, 2.0f, "options"},  // stands among the particles, edits a fluid option
      {"Touch Size", 0.01f, 0.1f, 0.05f, "options"},
      {"Vireon Speed", 0.9f, 1.0f, 0.95f, "particles"},
      {"Particle Count", 0.0f, 15000.0f, 3000.0f, "particles"},
  };
  make();
  for (const Row& row : rows) {
    calls.log.clear();
    panel::Rect r = at(row.slider);
    context.drag(ImVec2(r.x + 2, trackY(r)), ImVec2(xFor(r, row.to, row.low, row.high), trackY(r)), 6,
                 [&] { draw(); });
    ASSERT_EQ(calls.log.size(), 2u) << row.slider;
    // rfind(group, 0) == 0 checks that the closing report starts with the group's name.
    EXPECT_EQ(calls.log[1].rfind(row.group, 0), 0u) << row.slider << ": " << calls.log[1];
  }
  EXPECT_NEAR(view->splatForce, 2.0f, 0.02f);
  EXPECT_NEAR(view->fingerRadius, 0.05f, 0.001f);
  EXPECT_NEAR(view->damping, 0.95f, 0.001f);
  // The tolerance of 60 lines allows for the size of a pixel step over a range of 15000.
  EXPECT_NEAR(static_cast<double>(view->currentLineNum), 3000, 60);
}

TEST_F(ControlsViewTest, TogglesSendTheirGroupOnce) {
  struct Row {
    const char* toggle;
    const char* expected;
  };
  // Each flip starts from the state the previous row left. Bloom off gives 101, then rays off
  // gives 100, then shade off gives 000, and last Show Vireon off sends particles with 0 as its
  // first value.
  const Row rows[] = {
      {"Bloom", "effects 101"},
      {"Rays", "effects 100"},
      {"Shade", "effects 000"},
      {"Show Vireon", "particles 0 100 0.980000 0.008000 1 9000"},
  };
  make();
  for (const Row& row : rows) {
    calls.log.clear();
    flip(row.toggle);
    ASSERT_EQ(calls.log.size(), 1u) << row.toggle;
    EXPECT_EQ(calls.log[0], row.expected) << row.toggle;
  }
}

// A value pushed from outside is noticed on the next frame and fires exactly once; a second frame
// with no change fires nothing. Pushing bloom false again and shading true, which equal the
// current values, fires nothing.
TEST_F(ControlsViewTest, APushedSwitchFiresOnceAndAnEqualOneNotAtAll) {
  make();
  view->isUsingBloom = false;
  frame();
  frame();
  ASSERT_EQ(calls.log, std::vector<std::string>{"effects 101"});
  view->isUsingBloom = false;
  view->isUsingShading = true;
  frame();
  EXPECT_EQ(calls.log.size(), 1u);
}

TEST_F(ControlsViewTest, MusicButtonsWrapTheCounterOverTen) {
  struct Row {
    std::int64_t track;
    const char* button;
    std::int64_t after;
  };
  // 0 to 9 and 9 to 0 show the wrap. 12 to 13 and −2 to −3 show that a value outside 0...9 just
  // steps by one. Each click also calls the matching closure exactly once.
  const Row rows[] = {{0, "previous", 9}, {9, "next", 0}, {12, "next", 13}, {-2, "previous", -3}, {4, "next", 5}};
  make();
  for (const Row& row : rows) {
    calls.log.clear();
    view->musicTrack = row.track;
    click(row.button);
    EXPECT_EQ(view->musicTrack, row.after) << row.track << " " << row.button;
    EXPECT_EQ(calls.log, std::vector<std::string>{row.button});
  }
}

// The view starts not playing, so the first click sets isPlaying and calls play, and the second
// click clears it and calls stop.
TEST_F(ControlsViewTest, PlayPauseFlipsAndCallsOneSide) {
  make();
  click("playPause");
  EXPECT_TRUE(view->isPlaying);
  click("playPause");
  EXPECT_FALSE(view->isPlaying);
  EXPECT_EQ(calls.log, (std::vector<std::string>{"play", "stop"}));
}

TEST_F(ControlsViewTest, CloseAndSpecialOnlyReport) {
  make();
  click("close");
  click("special");
  EXPECT_EQ(calls.log, (std::vector<std::string>{"close", "special"}));
  // The close image is found in the test bundle, so the close button shows it.
  EXPECT_TRUE(view->closeShowsImage());
}

TEST_F(ControlsViewTest, SpecialButtonTitleAlternatesWithOpenings) {
  const std::pair<std::int64_t, const char*> rows[] = {
      {0, "More Free Apps"}, {1, "New Release"}, {2, "More Free Apps"}, {3, "New Release"}, {-1, "More Free Apps"}};
  for (auto [count, title] : rows) EXPECT_EQ(ControlsView::specialButtonTitle(count), title) << count;
}

// With a maximum of 0 the slider's range is [0, 0]. A drag across the whole track leaves the value
// at 0, and the closing report sends 0 lines.
TEST_F(ControlsViewTest, AZeroLineMaximumPinsItsSliderAtZero) {
  ControlsView::Values values = firstLaunchValues();
  values.maxLineNumber = 0;
  values.currentLineNum = 0;
  make(values);
  panel::Rect r = at("Particle Count");
  context.drag(ImVec2(r.x + 2, trackY(r)), ImVec2(r.maxX() - 2, trackY(r)), 5, [&] { draw(); });
  EXPECT_EQ(view->currentLineNum, 0);
  ASSERT_EQ(calls.log.size(), 2u);
  EXPECT_EQ(calls.log[1], "particles 1 100 0.980000 0.008000 1 0");
}

// On a pad, with a resource path that holds no close image, the button draws an X instead, and its
// tap still only calls close.
TEST_F(ControlsViewTest, APadWithoutItsCloseImageShowsAnX) {
  context.environment().idiom = panel::Idiom::pad;
  context.environment().resourcePath = "/nonexistent";
  make();
  EXPECT_FALSE(view->closeShowsImage());
  click("close");
  EXPECT_EQ(calls.log, std::vector<std::string>{"close"});
}

// Every control must be reachable: inside the window and clear of the
// others, at the sizes of devices and of desktop windows far wider or larger
// than any device. What each draws lies within its frame, in proportion to
// the panel's text: no title runs into the next slider, and no switch,
// symbol, thumb or close mark is a dot beside text many times its size.
class ControlsLayoutTest : public ControlsViewTest, public ::testing::WithParamInterface<std::pair<int, int>> {
 protected:
  // Each parameter pair gives the window's width and height.
  ControlsLayoutTest() : ControlsViewTest(static_cast<float>(GetParam().first), static_cast<float>(GetParam().second)) {}
};

TEST_P(ControlsLayoutTest, ControlsStayInsideAndApart) {
  make();
  const auto& layout = view->lastLayout();
  // The 18 controls are 9 sliders, 4 toggles, 3 music buttons, the special button and the close
  // button.
  EXPECT_EQ(layout.size(), 18u);
  panel::Rect display = context.display();
  for (const auto& [name, r] : layout) {
    EXPECT_GE(r.x, display.x) << name;
    EXPECT_GE(r.y, display.y) << name;
    EXPECT_LE(r.maxX(), display.maxX()) << name;
    EXPECT_LE(r.maxY(), display.maxY()) << name;
    for (const auto& [other, o] : layout) {
      // Comparing names checks each unordered pair of controls once.
      if (other <= name) continue;
      // Two frames are apart when they are separated on at least one axis. Frames whose edges
      // touch count as apart.
      bool apart = r.maxX() <= o.x || o.maxX() <= r.x || r.maxY() <= o.y || o.maxY() <= r.y;
      EXPECT_TRUE(apart) << name << " overlaps " << other;
    }
  }
  const auto& parts = view->lastParts();
  // The 31 parts are a title and a thumb for each of the 9 sliders, a label and a switch for each
  // of the 4 toggles, 3 music symbols, the special label and the close mark.
  EXPECT_EQ(parts.size(), 9u * 2 + 4 * 2 + 3 + 2);
  // This half-point margin absorbs rounding at the edges of a frame.
  constexpr float kHair = 0.5f;
  for (const auto& [name, p] : parts) {
    // The control's name is the part's name up to its last space; for example, "Show Vireon
    // switch" gives "Show Vireon".
    const std::string control = name.substr(0, name.rfind(' '));
    ASSERT_EQ(layout.count(control), 1u) << name;
    const panel::Rect& r = layout.at(control);
    // A thumb is centred on its track and may stand over its ends.
    const bool thumb = name.ends_with(" thumb");
    EXPECT_GE(thumb ? p.midY() : p.y, r.y - kHair) << name;
    EXPECT_LE(thumb ? p.midY() : p.maxY(), r.maxY() + kHair) << name;
    EXPECT_GE(p.x, r.x - kHair) << name;
    EXPECT_LE(p.maxX(), r.maxX() + kHair) << name;
  }
  // The height of a toggle label serves as the size of the panel's text. Each listed part must be
  // at least 0.4 of that height.
  const float text = parts.at("Show Vireon label").height;
  for (const char* part : {"Show Vireon switch", "Bloom switch", "Rays switch", "Shade switch", "previous symbol",
                           "playPause symbol", "next symbol", "Vorticity thumb", "Particle Count thumb",
                           "close mark"}) {
    EXPECT_GE(parts.at(part).height, 0.4f * text) << part;
  }
}

// The sizes run from a landscape phone at 844 by 390 to windows 16385 points wide and 8000 points
// square.
INSTANTIATE_TEST_SUITE_P(Windows, ControlsLayoutTest,
                         ::testing::Values(std::make_pair(1000, 600), std::make_pair(844, 390),
                                           std::make_pair(1280, 720), std::make_pair(16385, 1000),
                                           std::make_pair(8000, 8000)));

}  // namespace

namespace {

TEST(SliderThumb, EverySliderGetsAHalfSizeWhiteDiscInBothStates) {
  // Resetting first clears any thumb that an earlier test configured.
  panel::SliderAppearance::reset();
  configureSliderThumb(400, 60);
  for (panel::ControlState state : {panel::ControlState::normal, panel::ControlState::highlighted}) {
    panel::ThumbImage thumb = panel::SliderAppearance::thumbImage(state);
    EXPECT_FLOAT_EQ(thumb.width, panel::SliderAppearance::kNativeThumbSide / 2);
    EXPECT_FLOAT_EQ(thumb.height, panel::SliderAppearance::kNativeThumbSide / 2);
    EXPECT_EQ(thumb.fill, panel::kWhite);
    EXPECT_EQ(thumb.stroke, panel::kLightGray);
    EXPECT_FLOAT_EQ(thumb.lineWidth, 0.5f);
  }
  // A slider too low for the native thumb gets a smaller one.
  configureSliderThumb(400, 10);
  // At a height of 10, the thumb is 5 points wide instead of half the native side.
  EXPECT_FLOAT_EQ(panel::SliderAppearance::thumbImage(panel::ControlState::normal).width, 5.0f);
}

}  // namespace

}  // namespace ControlsView_test
