// SDL2_mixer on the dummy driver, which plays in real time.
#include "platform/audio/mixer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "resources/resources.h"

namespace mixer_test {

namespace {

namespace fs = std::filesystem;

class MixerTest : public ::testing::Test {
 protected:
  MixerTest() { ::setenv("SDL_AUDIODRIVER", "dummy", 0); }
  std::vector<std::function<void()>> posted;
  audio::Mixer mixer{[this](std::function<void()> block) { posted.push_back(std::move(block)); }};
  std::string longTrack = resources::bundlePath() + "/toResource/music/1.mp3";
};

// A player opens the device when the session is not active, as a phone's
// makes its session active. SDL's disk driver writes what it plays into a
// file: in a folder that is not there it is a device that cannot be opened,
// which each try says, until the folder is made.
TEST_F(MixerTest, APlayerOpensTheDeviceOrSaysWhyItCannotAtEachTry) {
  const fs::path folder = fs::temp_directory_path() / ("tolv_audio_" + std::to_string(::getpid()));
  fs::remove_all(folder);
  const std::string driver = std::getenv("SDL_AUDIODRIVER");
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", (folder / "out.raw").c_str(), 1);
  const std::string why = "The audio device could not be opened: Couldn't open " + (folder / "out.raw").string();
  const audio::Status session = mixer.setActive(true);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().description, why);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto tried = mixer.makePlayer(longTrack);
    ASSERT_FALSE(tried.ok());
    EXPECT_EQ(tried.error().description, why);
  }
  fs::create_directories(folder);
  {
    auto made = mixer.makePlayer(longTrack);
    ASSERT_TRUE(made.ok()) << made.error().description;
    EXPECT_TRUE(made.value()->play());
    EXPECT_TRUE(made.value()->isPlaying());
    // The file still has to be there and readable.
    auto missing = mixer.makePlayer(resources::bundlePath() + "/toResource/music/9.mp3");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().description.find("9.mp3"), std::string::npos);
  }
  ASSERT_TRUE(mixer.setActive(false).ok());
  ::setenv("SDL_AUDIODRIVER", driver.c_str(), 1);
  ::unsetenv("SDL_DISKAUDIOFILE");
  fs::remove_all(folder);
}

TEST_F(MixerTest, PauseKeepsThePlayerAndStopReportsNoEnd) {
  ASSERT_TRUE(mixer.setActive(true).ok());
  auto made = mixer.makePlayer(longTrack);
  ASSERT_TRUE(made.ok());
  audio::Player& player = *made.value();
  int ends = 0;
  player.setFinishHandler([&](bool) { ++ends; });

  ASSERT_TRUE(player.play());
  EXPECT_TRUE(player.isPlaying());
  player.pause();
  EXPECT_FALSE(player.isPlaying());  // although SDL_mixer still says "playing"
  ASSERT_TRUE(player.play());
  EXPECT_TRUE(player.isPlaying());

  player.stop();
  EXPECT_FALSE(player.isPlaying());
  for (auto& block : posted) block();
  EXPECT_EQ(ends, 0);
}

TEST_F(MixerTest, ASecondPlayerTakesTheChannel) {
  ASSERT_TRUE(mixer.setActive(true).ok());
  auto first = mixer.makePlayer(longTrack);
  auto second = mixer.makePlayer(longTrack);
  ASSERT_TRUE(first.ok() && second.ok());
  int ends = 0;
  first.value()->setFinishHandler([&](bool) { ++ends; });
  first.value()->play();
  second.value()->play();
  EXPECT_FALSE(first.value()->isPlaying());
  EXPECT_TRUE(second.value()->isPlaying());
  for (auto& block : posted) block();
  EXPECT_EQ(ends, 0);
}

}  // namespace

}  // namespace mixer_test
