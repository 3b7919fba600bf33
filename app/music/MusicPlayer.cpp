/*
 * Plays the app's background music as numbered files, one player per track, and keeps a host panel
 * told of the title and whether music plays. The session is prepared in setUp and released in
 * tearDown. The finish handler set in loadPlayer advances to the next track, wrapping at
 * MusicTotalNum. currentMusicTrack_ is the zero-based track, mirrored into musicTrackNumber_.
 * appMusicPlaying_ records whether this object started playback, and isMusicPlaying_ whether music
 * is wanted.
 */
#include "app/music/MusicPlayer.h"

#include "app/support/AppLog.h"
#include "platform/foundation/Files.h"

MusicPlayer::MusicPlayer(audio::Session& session, audio::PlayerFactory& players, std::string resourcePath,
                         MusicHost& host)
    : session_(session), players_(players), resourcePath_(std::move(resourcePath)), host_(host) {}

MusicPlayer::~MusicPlayer() = default;

// Session errors are only logged and setup carries on. Starting with isMusicPlaying_ true and no
// player means a later syncMusicState calls playMusic.
void MusicPlayer::setUp() {
  audio::Status category = session_.setCategoryPlayback();
  if (!category.ok()) app::log("Error setting up audio session: %s", category.error().description.c_str());
  audio::Status active = session_.setActive(true);
  if (!active.ok()) app::log("Error activating audio session: %s", active.error().description.c_str());
  currentMusicTrack_ = 0;
  musicTrackNumber_ = 0;
  appMusicPlaying_ = false;
  isMusicPlaying_ = true;
}

void MusicPlayer::tearDown() {
  dropPlayer();
  audio::Status inactive = session_.setActive(false);
  if (!inactive.ok()) app::log("Error deactivating audio session: %s", inactive.error().description.c_str());
}

// Maps the zero-based index to a one-based file name: index 0 gives "1.mp3".
std::string MusicPlayer::titleFor(std::uint32_t index) { return std::to_string(index + 1) + ".mp3"; }

std::string MusicPlayer::currentTitle() const { return titleFor(currentMusicTrack_); }

// The bundle's three ways of naming a track all land on the same file here.
MusicPlayer::Track MusicPlayer::lookUp(std::uint32_t number) const {
  // Takes a one-based number: 3 gives resourcePath_ + "/toResource/music/3.mp3". The path comes
  // back even when the file is absent, so it can be logged.
  std::string path = resourcePath_ + "/toResource/music/" + std::to_string(number) + ".mp3";
  return {foundation::fileExists(path), path};
}

// Does nothing when no player is loaded; otherwise stops, then releases it.
void MusicPlayer::dropPlayer() {
  if (!audioPlayer_) return;
  audioPlayer_->stop();
  audioPlayer_.reset();
}

// On failure the factory's error is returned and audioPlayer_ is left as it was, so callers drop
// the old player first. The handler captures this, tying the player to this object. Zero loops
// lets a track end, so the handler can advance.
audio::Status MusicPlayer::loadPlayer(const std::string& path) {
  audio::Result<std::unique_ptr<audio::Player>> made = players_.makePlayer(path);
  if (!made.ok()) return made.error();
  audioPlayer_ = std::move(made.value());
  audioPlayer_->setFinishHandler([this](bool successfully) { audioPlayerDidFinishPlaying(successfully); });
  audioPlayer_->setNumberOfLoops(0);
  audioPlayer_->prepareToPlay();
  return {};
}

void MusicPlayer::playMusic() {
  bool silenced = session_.secondaryAudioShouldBeSilencedHint();
  // A loaded but idle player is resumed even when the silence hint is set. A fresh load happens
  // only when not silenced and not already playing.
  if (audioPlayer_ && !audioPlayer_->isPlaying()) {
    app::log("Resuming music from paused position");
    audioPlayer_->play();
    appMusicPlaying_ = true;
    isMusicPlaying_ = true;
  } else if (!silenced && !appMusicPlaying_) {
    // An out-of-range index wraps to the first track.
    if (currentMusicTrack_ >= MusicTotalNum) currentMusicTrack_ = 0;
    musicTrackNumber_ = currentMusicTrack_;
    std::uint32_t number = currentMusicTrack_ + 1;
    Track track = lookUp(number);
    if (track.found) {
      dropPlayer();
      audio::Status loaded = loadPlayer(track.path);
      if (!loaded.ok()) {
        // The wish to play stands: the next activation or panel opening
        // finds no music playing and tries again, as after a launch held
        // back by another app's audio.
        app::log("Error loading audio file: %s", loaded.error().description.c_str());
        return;
      }
      audioPlayer_->play();
      appMusicPlaying_ = true;
      isMusicPlaying_ = true;
      app::log("Music playing: %s", track.path.c_str());
    } else {
      // A missing file changes neither flag.
      app::log("Could not find music file: %u.mp3", number);
      app::log("Resource Path: %s", resourcePath_.c_str());
    }
  } else {
    app::log("Music not playing due to interference or already playing");
  }
  // Reached on every path except a failed load, which returns early.
  updateMusicTitle();
}

void MusicPlayer::stopMusic() {
  // Only playback this object started is paused, so a second call just logs.
  if (appMusicPlaying_) {
    // Paused, not stopped: the player stays loaded and play resumes it.
    if (audioPlayer_) audioPlayer_->pause();
    app::log("Music paused");
    appMusicPlaying_ = false;
    isMusicPlaying_ = false;
  } else {
    app::log("Music not paused as it was already stopped");
  }
  updateMusicTitle();
}

void MusicPlayer::previousTrack() { skip(Step::previous); }

void MusicPlayer::nextTrack() { skip(Step::next); }

// The silence hint and the old playing state are read before anything changes. If MusicTotalNum
// were 5, previous from 0 gives 4 and next from 4 gives 0.
void MusicPlayer::skip(Step step) {
  bool silenced = session_.secondaryAudioShouldBeSilencedHint();
  bool wasPlaying = appMusicPlaying_;
  if (step == Step::previous) {
    app::log(wasPlaying ? "Previous track - was playing" : "Previous track - was not playing");
    currentMusicTrack_ = currentMusicTrack_ == 0 ? MusicTotalNum - 1 : currentMusicTrack_ - 1;
  } else {
    app::log(wasPlaying ? "Next track - was playing" : "Next track - was not playing");
    currentMusicTrack_ = currentMusicTrack_ >= MusicTotalNum - 1 ? 0 : currentMusicTrack_ + 1;
  }
  musicTrackNumber_ = currentMusicTrack_;

  // The old player is always dropped. A skip while paused therefore loads the new track but leaves
  // it idle, and a later playMusic resumes that loaded player.
  dropPlayer();
  appMusicPlaying_ = false;
  std::uint32_t number = currentMusicTrack_ + 1;
  app::log("Now playing track: %u.mp3", number);
  Track track = lookUp(number);
  if (track.found) {
    audio::Status loaded = loadPlayer(track.path);
    if (!loaded.ok()) {
      app::log("Error loading audio file: %s", loaded.error().description.c_str());
      appMusicPlaying_ = false;
      isMusicPlaying_ = false;
    } else if (!silenced && wasPlaying) {
      audioPlayer_->play();
      appMusicPlaying_ = true;
      isMusicPlaying_ = true;
    }
  } else {
    app::log("Could not find music file: %u.mp3", number);
    app::log("Resource Path: %s", resourcePath_.c_str());
  }
  // Told once the new track is loaded, so the panel shows what really plays.
  host_.updateMusicInfo(currentTitle(), appMusicPlaying_);
}

// The success flag is ignored. The panel is rebuilt before the next track loads.
void MusicPlayer::audioPlayerDidFinishPlaying(bool) {
  app::log("Audio player did finish playing track %u", currentMusicTrack_ + 1);
  currentMusicTrack_ = currentMusicTrack_ >= MusicTotalNum - 1 ? 0 : currentMusicTrack_ + 1;
  musicTrackNumber_ = currentMusicTrack_;
  if (host_.isPanelShown()) host_.rebuildPanel();

  std::uint32_t number = currentMusicTrack_ + 1;
  Track track = lookUp(number);
  app::log("Next music file exists: %s, path: %s", track.found ? "YES" : "NO", track.path.c_str());
  // With no next file, the finished player stays loaded and the flags are untouched.
  if (!track.found) {
    app::log("Could not find next music file: %u.mp3", number);
    return;
  }
  dropPlayer();
  audio::Status loaded = loadPlayer(track.path);
  if (!loaded.ok()) {
    app::log("Error loading next audio file: %s", loaded.error().description.c_str());
    appMusicPlaying_ = false;
    isMusicPlaying_ = false;
    return;
  }
  // The music continues whatever the silence hint says.
  audioPlayer_->play();
  appMusicPlaying_ = true;
  isMusicPlaying_ = true;
  app::log("Now playing next track: %u.mp3", number);
  updateMusicTitle();
}

void MusicPlayer::syncMusicState() {
  // Trusts the player over the flags. The restart below only runs when both flags disagree without
  // a mismatch. After setUp, for example, there is no player, appMusicPlaying_ is false and
  // isMusicPlaying_ is true, so playMusic runs.
  bool playing = audioPlayer_ && audioPlayer_->isPlaying();
  if (appMusicPlaying_ != playing) {
    app::log("Music state mismatch detected. Syncing...");
    appMusicPlaying_ = playing;
    isMusicPlaying_ = playing;
    if (host_.isPanelShown()) updateMusicTitle();
  }
  if (!playing && isMusicPlaying_) {
    app::log("Should be playing but stopped. Restarting...");
    playMusic();
  }
}

void MusicPlayer::applicationDidBecomeActive() {
  // Syncing first means the rebuilt panel shows the real state.
  syncMusicState();
  if (host_.isPanelShown()) host_.rebuildPanel();
}

void MusicPlayer::updateMusicTitle() {
  // Reports isMusicPlaying_, while skip reports appMusicPlaying_.
  host_.updateMusicInfo(currentTitle(), isMusicPlaying_);
  host_.updateFluidStates();
}
