/*
 * Tests MusicPlayer against a fake audio session, a fake player factory and a recording host, with
 * up to five placeholder mp3 files in a temporary directory. The table-driven test builds a player
 * from each Case, calls setUp and a launch playMusic, runs the case's script, and then checks
 * these results: the track, both playing flags, the player held, how many players were made, the
 * last info line and one logged line. The fixture captures log lines by swapping the log sink in
 * SetUp and restoring it in TearDown. The fixture tests further down cover panel rebuilds, the
 * retrying of failed starts, and a failed session activation.
 */
#include "app/music/MusicPlayer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/support/FakeAudio.h"
#include "platform/foundation/Log.h"

namespace MusicPlayer_test {

namespace {

namespace fs = std::filesystem;
using app::testing::FakeFactory;
using app::testing::FakePlayer;
using app::testing::FakeSession;

// Turns each info into one string, title plus " playing" or " stopped", so a case can compare the
// last one as text; counts fluid pushes and rebuilds; panelShown decides what isPanelShown
// reports.
class FakeHost : public MusicHost {
 public:
  void updateMusicInfo(const std::string& title, bool isPlaying) override {
    infos.push_back(title + (isPlaying ? " playing" : " stopped"));
  }
  void updateFluidStates() override { ++fluidPushes; }
  bool isPanelShown() const override { return panelShown; }
  void rebuildPanel() override { ++rebuilds; }

  std::vector<std::string> infos;
  int fluidPushes = 0;
  int rebuilds = 0;
  bool panelShown = false;
};

// finish ends the last player's track through its handler; interrupt only marks that player
// silent, so MusicPlayer learns of it on sync or activation; hintOn and hintOff flip the session's
// silenced flag.
enum class Act { play, stop, previous, next, finish, interrupt, hintOn, hintOff, sync, becomeActive };

// none expects no player at all; playing and silent expect a player and check whether the
// factory's last player sounds.
enum class Held { none, playing, silent };

struct Case {
  const char* name;
  // Numbers from 1 to 5; makeTracks skips these, so the file is absent from the music directory.
  std::vector<int> missing;          // track numbers without a file
  // File names such as "2.mp3" that the fake factory refuses, which the cases log as "Error
  // loading audio file: not an audio file".
  std::vector<std::string> unreadable;
  bool silencedAtLaunch;
  std::vector<Act> script;           // after setUp()
  // expected afterwards
  std::uint32_t track;
  // Whether the app's own player sounds; in the launch cases this is false when another app
  // silences it or the file cannot be read.
  bool appMusicPlaying;
  // Stays true while a start is held back or has failed with no player, as in
  // LaunchWhileAnotherAppPlays, so it tracks the wish to play rather than sound.
  bool isMusicPlaying;
  Held player;
  // Compared with factory.made, which includes the launch player: five nexts after launch give 6.
  int playersMade;
  const char* lastInfo;              // last updateMusicInfo, "" for none
  // A trailing '*' turns this into a prefix match through logged().
  const char* logLine;               // a line that must have been logged
};

class MusicPlayerTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The process id and the fixture's address make the directory unique, so concurrent test
    // processes and instances never share files.
    root = fs::temp_directory_path() / ("tolv-music-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    // The music files live under toResource/music below the root that MusicPlayer is given.
    fs::create_directories(root / "toResource/music");
    // The old sink is kept so TearDown can put it back; until then every logged line lands in
    // lines.
    previousSink = foundation::setLogSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    foundation::setLogSink(previousSink);
    fs::remove_all(root);
  }
  // Writes 1.mp3 to 5.mp3 containing the three bytes "mp3"; whether the factory accepts a file
  // depends only on factory.unreadable in these tests.
  void makeTracks(const std::vector<int>& missing) {
    for (int n = 1; n <= 5; ++n) {
      if (std::find(missing.begin(), missing.end(), n) != missing.end()) continue;
      std::ofstream(root / "toResource/music" / (std::to_string(n) + ".mp3")) << "mp3";
    }
  }
  // A trailing '*' matches any rest of the line.
  bool logged(const std::string& line) const {
    // For "Music playing: *" the star is cut, and rfind(want, 0) == 0 then checks only for a match
    // at position 0; an empty line never counts as a prefix and must match exactly.
    bool prefix = !line.empty() && line.back() == '*';
    std::string want = prefix ? line.substr(0, line.size() - 1) : line;
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return prefix ? l.rfind(want, 0) == 0 : l == want; });
  }

  fs::path root;
  foundation::LogSink previousSink;
  std::vector<std::string> lines;
  FakeSession session;
  FakeFactory factory;
  FakeHost host;
};

TEST_P(MusicPlayerTest, FollowsTheScript) {
  const Case& c = GetParam();
  makeTracks(c.missing);
  factory.unreadable.insert(c.unreadable.begin(), c.unreadable.end());
  // Set before the player is built, so the launch playMusic already sees the other app's audio.
  session.silenced = c.silencedAtLaunch;
  MusicPlayer music(session, factory, root.string(), host);
  music.setUp();
  // This launch call counts toward playersMade and toward the infos before the script runs.
  music.playMusic();  // as at launch
  for (Act act : c.script) {
    switch (act) {
      case Act::play: music.playMusic(); break;
      case Act::stop: music.stopMusic(); break;
      case Act::previous: music.previousTrack(); break;
      case Act::next: music.nextTrack(); break;
      case Act::finish: {
        // factory.last is the most recently made player, the one whose track is ending.
        FakePlayer* p = factory.last;
        ASSERT_NE(p, nullptr);
        p->playing = false;
        auto handler = p->handler;  // the handler may drop the player
        handler(true);
        break;
      }
      // The handler is not called, so MusicPlayer keeps believing the track plays until sync or
      // activation compares states.
      case Act::interrupt: factory.last->playing = false; break;
      case Act::hintOn: session.silenced = true; break;
      case Act::hintOff: session.silenced = false; break;
      case Act::sync: music.syncMusicState(); break;
      case Act::becomeActive: music.applicationDidBecomeActive(); break;
    }
  }

  // Both track accessors must agree; track is zero-based, so track 4 plays 5.mp3.
  EXPECT_EQ(music.currentMusicTrack(), c.track);
  EXPECT_EQ(music.musicTrackNumber(), static_cast<std::int64_t>(c.track));
  EXPECT_EQ(music.appMusicPlaying(), c.appMusicPlaying);
  EXPECT_EQ(music.isMusicPlaying(), c.isMusicPlaying);
  switch (c.player) {
    case Held::none: EXPECT_FALSE(music.hasPlayer()); break;
    case Held::playing:
      ASSERT_TRUE(music.hasPlayer());
      EXPECT_TRUE(factory.last->playing);
      break;
    case Held::silent:
      ASSERT_TRUE(music.hasPlayer());
      EXPECT_FALSE(factory.last->playing);
      break;
  }
  // The playing file must be titleFor(track), for example 1.mp3 for track 0, and it must not loop,
  // so its end reaches the handler.
  if (c.player == Held::playing) {
    EXPECT_EQ(fs::path(factory.last->path).filename().string(), MusicPlayer::titleFor(c.track));
    EXPECT_EQ(factory.last->loops, 0);
  }
  EXPECT_EQ(factory.made, c.playersMade);
  // No info at all is compared as the empty string.
  EXPECT_EQ(host.infos.empty() ? std::string() : host.infos.back(), c.lastInfo);
  EXPECT_TRUE(logged(c.logLine)) << "missing line: " << c.logLine;
}

using A = Act;
// Each Case's name becomes the test name. Example: in NextFromTheFifthGivesTheFirst, the track
// goes 0 to 1, 2, 3, 4 and back to 0 over five nexts, and every next makes a player, six with the
// launch one.
INSTANTIATE_TEST_SUITE_P(
    Cases, MusicPlayerTest,
    ::testing::Values(
        Case{"LaunchPlaysTheFirstTrack", {}, {}, false, {}, 0, true, true, Held::playing, 1, "1.mp3 playing",
             "Music playing: *"},
        Case{"LaunchWhileAnotherAppPlays", {}, {}, true, {}, 0, false, true, Held::none, 0, "1.mp3 playing",
             "Music not playing due to interference or already playing"},
        Case{"NextFromTheFifthGivesTheFirst", {}, {}, false, {A::next, A::next, A::next, A::next, A::next}, 0, true,
             true, Held::playing, 6, "1.mp3 playing", "Next track - was playing"},
        Case{"PreviousFromTheFirstGivesTheFifth", {}, {}, false, {A::previous}, 4, true, true, Held::playing, 2,
             "5.mp3 playing", "Previous track - was playing"},
        Case{"PauseThenPlayResumesTheSamePlayer", {}, {}, false, {A::stop, A::play}, 0, true, true, Held::playing, 1,
             "1.mp3 playing", "Resuming music from paused position"},
        Case{"StopTwiceSaysAlreadyStopped", {}, {}, false, {A::stop, A::stop}, 0, false, false, Held::silent, 1,
             "1.mp3 stopped", "Music not paused as it was already stopped"},
        Case{"SkipWhilePausedStaysSilent", {}, {}, false, {A::stop, A::next}, 1, false, false, Held::silent, 2,
             "2.mp3 stopped", "Next track - was not playing"},
        Case{"SkipWhileSilencedReportsNotPlaying", {}, {}, false, {A::hintOn, A::next}, 1, false, true, Held::silent,
             2, "2.mp3 stopped", "Now playing track: 2.mp3"},
        Case{"EndOfATrackStartsTheNext", {}, {}, false, {A::finish}, 1, true, true, Held::playing, 2, "2.mp3 playing",
             "Now playing next track: 2.mp3"},
        Case{"EndOfTheLastStartsTheFirstEvenWhenSilenced", {}, {}, false, {A::previous, A::hintOn, A::finish}, 0,
             true, true, Held::playing, 3, "1.mp3 playing", "Audio player did finish playing track 5"},
        Case{"MissingTrackAtLaunch", {1}, {}, false, {}, 0, false, true, Held::none, 0, "1.mp3 playing",
             "Could not find music file: 1.mp3"},
        Case{"MissingTrackDuringASkipLeavesNoPlayer", {2}, {}, false, {A::next}, 1, false, true, Held::none, 1,
             "2.mp3 stopped", "Could not find music file: 2.mp3"},
        Case{"MissingNextTrackAtTheEnd", {2}, {}, false, {A::finish}, 1, true, true, Held::silent, 1, "1.mp3 playing",
             "Next music file exists: NO, path: *"},
        Case{"UnreadableTrackAtLaunchKeepsTheWishToPlay", {}, {"1.mp3"}, false, {}, 0, false, true, Held::none, 0, "",
             "Error loading audio file: not an audio file"},
        Case{"UnreadableTrackDuringASkip", {}, {"2.mp3"}, false, {A::next}, 1, false, false, Held::none, 1,
             "2.mp3 stopped", "Error loading audio file: not an audio file"},
        Case{"UnreadableNextTrackAtTheEnd", {}, {"2.mp3"}, false, {A::finish}, 1, false, false, Held::none, 1,
             "1.mp3 playing", "Error loading next audio file: not an audio file"},
        Case{"InterruptionIsFoundOnActivationAndMusicStaysOff", {}, {}, false, {A::interrupt, A::becomeActive}, 0,
             false, false, Held::silent, 1, "1.mp3 playing", "Music state mismatch detected. Syncing..."},
        Case{"HeldBackAtLaunchStartsOnSync", {}, {}, true, {A::hintOff, A::sync}, 0, true, true, Held::playing, 1,
             "1.mp3 playing", "Should be playing but stopped. Restarting..."},
        Case{"PausedTrackResumesWhateverTheHint", {}, {}, false, {A::stop, A::hintOn, A::play}, 0, true, true,
             Held::playing, 1, "1.mp3 playing", "Resuming music from paused position"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// With the panel shown, a track end rebuilds it once and pushes fluid states once, and an
// activation rebuilds it again.
TEST_F(MusicPlayerTest, AShownPanelIsRebuiltOnTrackEndAndActivation) {
  makeTracks({});
  host.panelShown = true;
  MusicPlayer music(session, factory, root.string(), host);
  music.setUp();
  music.playMusic();
  // The baseline absorbs whatever pushes setUp and the launch already made.
  int pushes = host.fluidPushes;
  auto handler = factory.last->handler;
  handler(true);
  EXPECT_EQ(host.rebuilds, 1);
  EXPECT_EQ(host.fluidPushes, pushes + 1);
  music.applicationDidBecomeActive();
  EXPECT_EQ(host.rebuilds, 2);
}

// A start that fails (no audio thread, an unreadable file) leaves no player
// and keeps the wish to play: each activation and panel opening tries again,
// once each, until a start succeeds and the music plays; at launch, or held
// back by another app's audio first.
TEST_F(MusicPlayerTest, AFailedStartIsTriedAgainAtEachActivationUntilTheMusicPlays) {
  makeTracks({});
  for (bool heldBack : {false, true}) {
    SCOPED_TRACE(heldBack ? "held back at launch" : "at launch");
    // The fixture's log and infos are shared across both passes, so they are emptied before each
    // new player.
    lines.clear();
    host.infos.clear();
    factory.unreadable = {"1.mp3"};
    // When held back, the launch never loads the file, so no loading error is logged at launch.
    session.silenced = heldBack;
    MusicPlayer music(session, factory, root.string(), host);
    music.setUp();
    music.playMusic();
    // Cleared so that each activation below actually tries to start.
    session.silenced = false;
    auto count = [&](const std::string& prefix) {
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    const long failedAtLaunch = heldBack ? 0 : 1;
    EXPECT_EQ(count("Error loading audio file: "), failedAtLaunch);
    for (int i = 1; i <= 3; ++i) {
      music.applicationDidBecomeActive();
      // Each activation logs one restart and one more loading error, and leaves no player.
      EXPECT_EQ(count("Should be playing but stopped. Restarting..."), i);
      EXPECT_EQ(count("Error loading audio file: "), failedAtLaunch + i);
      EXPECT_FALSE(music.hasPlayer());
      EXPECT_TRUE(music.isMusicPlaying());
      EXPECT_FALSE(music.appMusicPlaying());
    }
    // A failed start tells the panel nothing new.
    EXPECT_TRUE(std::none_of(host.infos.begin(), host.infos.end(),
                             [](const std::string& info) { return info == "1.mp3 stopped"; }));
    // With the refusal gone, the next start succeeds.
    factory.unreadable.clear();
    music.syncMusicState();  // the panel opening
    EXPECT_EQ(count("Music playing: "), 1);
    ASSERT_TRUE(music.hasPlayer());
    EXPECT_TRUE(factory.last->playing);
    EXPECT_TRUE(music.appMusicPlaying());
    EXPECT_EQ(host.infos.back(), "1.mp3 playing");
    // Playing now, the next activation starts nothing.
    music.applicationDidBecomeActive();
    // The fourth restart line comes from the sync above; the activation while playing adds no
    // restart line and no second start.
    EXPECT_EQ(count("Should be playing but stopped. Restarting..."), 4);
    EXPECT_EQ(count("Music playing: "), 1);
  }
}

// The activation error is logged with its text, setUp carries on, and the wish to play survives
// with nothing sounding, without any playMusic call.
TEST_F(MusicPlayerTest, FailuresOfTheSessionAreLoggedAndStartUpGoesOn) {
  makeTracks({});
  session.failActivation = true;
  MusicPlayer music(session, factory, root.string(), host);
  music.setUp();
  EXPECT_TRUE(logged("Error activating audio session: device busy"));
  EXPECT_TRUE(music.isMusicPlaying());
  EXPECT_FALSE(music.appMusicPlaying());
}

}  // namespace

}  // namespace MusicPlayer_test
