/*
 * Tests how the leading number is read from a track title, and how the provider pushes music and
 * fluid state into the current panel. The pushes are queued on a manual main queue and take effect
 * only when a test drains or advances it. The fixture collects log lines and counts haptic
 * impacts, and it resets the provider's shared state both before and after each test. A title's
 * number is one above the panel's track, so "3.mp3" becomes track 2.
 */
#include "app/panel/SwiftUIViewProvider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/support/ManualMainQueue.h"
#include "platform/foundation/Log.h"
#include "platform/panel/haptics.h"

namespace SwiftUIViewProvider_test {

namespace {

TEST(TrackNumberFromTitle, ReadsTheLeadingNumber) {
  // An optional sign is followed by digits, which must end the string or stop at a dot. A leading
  // space or a following letter rejects the title, and so does a value past INT64_MAX. "1.2.mp3"
  // reads as 1.
  const std::pair<const char*, std::optional<std::int64_t>> rows[] = {
      {"3.mp3", 3},       {"12", 12},       {"0.mp3", 0},          {"+4.mp3", 4},
      {"-2.mp3", -2},     {".mp3", {}},     {"abc.mp3", {}},       {"3a.mp3", {}},
      {"", {}},           {"+.mp3", {}},    {" 3.mp3", {}},        {"9223372036854775807.mp3", INT64_MAX},
      {"9223372036854775808.mp3", {}},      {"1.2.mp3", 1},
  };
  for (auto [title, number] : rows) EXPECT_EQ(trackNumberFromTitle(title), number) << '"' << title << '"';
}

class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() {
    // The queue is installed before reset, and the destructor undoes the set-up in reverse.
    SwiftUIViewProvider::setMainQueue(&queue);
    SwiftUIViewProvider::reset();
    previousSink = foundation::setLogSink([this](std::string_view line) { lines.emplace_back(line); });
    panel::ImpactFeedbackGenerator::setObserver([this](auto) { ++haptics; });
  }
  ~ProviderTest() override {
    SwiftUIViewProvider::reset();
    SwiftUIViewProvider::setMainQueue(nullptr);
    foundation::setLogSink(previousSink);
    panel::ImpactFeedbackGenerator::setObserver(nullptr);
  }
  std::shared_ptr<panel::ViewController> create() {
    // These are the same starting values as the ControlsView tests, with empty closures.
    ControlsView::Values values{0.02f, 0.1f, 0.8f, 1.0f, 0.2f, 1.0f, 100, 200, 0.008f, 0.98f, 1,
                                true,  true, true, true, 9000, 15000, 0, 0, false};
    return SwiftUIHandler::createSettingsController(values, {});
  }
  ControlsView& panelView() { return SwiftUIViewProvider::currentHostingController()->rootView(); }

  app::ManualMainQueue queue;
  foundation::LogSink previousSink;
  std::vector<std::string> lines;
  int haptics = 0;
};

TEST_F(ProviderTest, ATrackChangeIsAppliedLaterWithALineAHapticAndARelayout) {
  auto controller = create();
  SwiftUIHandler::updateMusicInfo("3.mp3", true);
  // The push is applied only when the queue runs it. The relayout then waits for a short delay,
  // which is why it first appears after 0.01 s.
  EXPECT_EQ(SwiftUIViewProvider::currentTrack(), 0);  // not before the queue runs it
  queue.drain();
  EXPECT_EQ(SwiftUIViewProvider::currentTrack(), 2);
  EXPECT_TRUE(SwiftUIViewProvider::currentIsPlaying());
  EXPECT_EQ(panelView().musicTrack, 2);
  EXPECT_TRUE(panelView().isPlaying);
  EXPECT_EQ(lines, std::vector<std::string>{"Track changed to: 3"});
  EXPECT_EQ(haptics, 1);
  EXPECT_EQ(controller->view().layoutRequests, 0);
  queue.advance(0.01);
  EXPECT_EQ(controller->view().layoutRequests, 1);

  // The same title again: the states are set, nothing else happens.
  panelView().isPlaying = true;
  SwiftUIHandler::updateMusicInfo("3.mp3", false);
  queue.advance(1);
  EXPECT_FALSE(panelView().isPlaying);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(haptics, 1);
  EXPECT_EQ(controller->view().layoutRequests, 1);
}

TEST_F(ProviderTest, UnusableTitlesChangeNothing) {
  create();
  SwiftUIHandler::updateMusicInfo("2.mp3", true);
  queue.advance(1);
  lines.clear();
  // "0.mp3" and "-1.mp3" parse but are refused, and the others do not parse. The track stays at 1,
  // as set by "2.mp3".
  for (const char* title : {"0.mp3", ".mp3", "abc.mp3", "3a.mp3", "", "-1.mp3"}) {
    SwiftUIHandler::updateMusicInfo(title, false);
    queue.advance(1);
    EXPECT_EQ(SwiftUIViewProvider::currentTrack(), 1) << title;
    EXPECT_TRUE(SwiftUIViewProvider::currentIsPlaying()) << title;
    EXPECT_EQ(panelView().musicTrack, 1) << title;
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(ProviderTest, ThePlayerHasTheLastWordOverThePanelsOwnCounter) {
  create();
  // The panel's own wrap is overridden by the next push from the player: "5.mp3" gives track 4.
  panelView().previousTrackAction();  // the panel wraps 0 to 9 on its own
  EXPECT_EQ(panelView().musicTrack, 9);
  SwiftUIHandler::updateMusicInfo("5.mp3", true);
  queue.drain();
  EXPECT_EQ(panelView().musicTrack, 4);
}

TEST_F(ProviderTest, AnnouncementsBeforeAnyPanelShowInTheFirstPanel) {
  // With no panel yet, the state is stored with no log line and no haptic, and the first panel
  // starts from it: "4.mp3" gives track 3.
  SwiftUIHandler::updateMusicInfo("4.mp3", true);
  queue.drain();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(haptics, 0);
  create();
  EXPECT_EQ(panelView().musicTrack, 3);
  EXPECT_TRUE(panelView().isPlaying);
}

TEST_F(ProviderTest, FluidStatesReachTheGivenPanelOrTheCurrentOne) {
  // No panel yet: nothing at all.
  SwiftUIHandler::updateFluidStates(nullptr, false, true, false, true);
  queue.advance(1);
  EXPECT_TRUE(lines.empty());

  auto controller = create();
  SwiftUIHandler::updateFluidStates(controller, false, true, false, true);
  queue.drain();
  EXPECT_EQ(lines.back(), "Setting fluid states - Shading: OFF, Bloom: ON, Sunrays: OFF, RenderPoint: ON");
  EXPECT_FALSE(panelView().isUsingShading);
  EXPECT_FALSE(panelView().isUsingSunrays);
  EXPECT_EQ(controller->view().layoutRequests, 0);
  // The relayout for fluid states comes after 0.05 s.
  queue.advance(0.05);
  EXPECT_EQ(controller->view().layoutRequests, 1);

  SwiftUIHandler::updateFluidStates(nullptr, true, false, true, false);
  queue.drain();
  EXPECT_EQ(lines.back(), "Fallback: Setting fluid states - Shading: ON, Bloom: OFF, Sunrays: ON, RenderPoint: OFF");
  EXPECT_FALSE(panelView().isRenderPoint);
}

TEST_F(ProviderTest, PushesRunInTheOrderTheyWereMade) {
  create();
  // Both pushes run in the order they were made, so the last title and play state win.
  SwiftUIHandler::updateMusicInfo("2.mp3", true);
  SwiftUIHandler::updateMusicInfo("5.mp3", false);
  queue.drain();
  EXPECT_EQ(panelView().musicTrack, 4);
  EXPECT_FALSE(panelView().isPlaying);
  EXPECT_EQ(lines, (std::vector<std::string>{"Track changed to: 2", "Track changed to: 5"}));
}

}  // namespace

}  // namespace SwiftUIViewProvider_test
