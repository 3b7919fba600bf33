// The headless run of the program, for tests and for people:
//   tolv --headless --size WxH [--frames N] [--drag X0,Y0:X1,Y1]... [--screenshot FILE.png]
// runs N frames (120 unless given) on an offscreen surface of W x H pixels,
// drawn at that size fitted as a window's is (the GPU's limits, the drawable
// pixel bound). Each --drag is a straight finger stroke in surface pixels
// (origin top-left) spread over the frames, all drags at once as separate
// fingers, fed through the touch store the window uses. --screenshot writes
// the last frame as PNG, at the size it was drawn at.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/support/Watchdog.h"
#include "engine/StarRenderer.h"
#include "engine/simd.h"
#include "platform/foundation/Error.h"

namespace app {

struct Drag {
  float2 from, to;
};

// Two seconds of frames, as the demo without a display runs.
inline constexpr int kDefaultFrames = 120;

struct HeadlessOptions {
  int width = 0;
  int height = 0;
  int frames = kDefaultFrames;
  std::vector<Drag> drags;
  std::optional<std::string> screenshot;
  // The most pixels the frames are drawn at; tests lower it to reach the
  // fitting without drawing large frames.
  std::size_t maxDrawablePixels = gpu::kMaxDrawablePixels;
  // How long a frame may stall, nothing running for it, before the run ends
  // (see app::Watchdog); tests shorten it.
  std::chrono::milliseconds watchdogLimit = Watchdog::kLimit;
  // For tests: runs after each frame is drawn.
  std::function<void(int frame)> afterFrame;
};

// Parses the arguments after the program name; "--headless" must be first.
foundation::Result<HeadlessOptions> parseHeadless(const std::vector<std::string>& args);

// The renderer of a headless run: the application's first-launch settings,
// and a frame clock that reads the given time (set to now here).
std::unique_ptr<StarRenderer> makeHeadlessRenderer(std::shared_ptr<gpu::Device> device,
                                                   std::shared_ptr<std::uint64_t> clock);

// Runs the frames with the application's first-launch settings; the frame
// clock advances 16 ms per frame so a run looks the same whatever the
// machine's speed. Returns an error (nothing written)
// when the GPU context or the screenshot fails. A frame that stalls ends
// the process (app::Watchdog).
foundation::Status runHeadless(const HeadlessOptions& options);

}  // namespace app
