// The toy under an address-space limit, headless and in a real window, at
// sizes past what it draws at once: the limit falls from what the size needs
// towards what the toy needs at all, and every run ends with status 0,
// saying how it was drawn smaller, and the window shows what the toy says it
// draws. The limits are measured, not guessed: each size's need is what its
// run takes above a run drawn at a few pixels, so the test holds wherever the
// shader compiler's own need lies. And what the toy holds after many resizes
// is what one resize to the last size gives. Under limits on threads the toy
// draws or says why not as well, and the window's close and the ending
// signals end it normally.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/window_close.h"
#include "platform/panel/fonts.h"
#include "resources/resources.h"
#include "testing/ChildProcess.h"
#include "testing/VirtualDisplay.h"

namespace limits_test {

namespace {

namespace fs = std::filesystem;

// The number after the last `said` in `text`, or -1.
double lastNumberAfter(const std::string& text, const std::string& said) {
  const std::size_t at = text.rfind(said);
  return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + said.size(), nullptr);
}

struct ToyRun {
  bool exited = false;
  int status = -1;  // the exit status, or the signal
  bool hung = false;  // killed at the bound, not ended by itself
  std::string output;
  std::size_t usedMiB = 0;

  bool ok() const { return exited && status == 0; }
  bool says(const std::string& text) const { return output.find(text) != std::string::npos; }
  // The lines that start with `start`.
  std::vector<std::string> lines(const std::string& start) const {
    std::vector<std::string> found;
    for (std::size_t at = 0; at < output.size();) {
      const std::size_t end = std::min(output.find('\n', at), output.size());
      if (output.compare(at, start.size(), start) == 0) found.push_back(output.substr(at, end - at));
      at = end + 1;
    }
    return found;
  }
  // Along the row the stroke crossed, at the end: what the window showed on
  // the screen, and what the toy drew into its picture for it: pixels not
  // black, of those read (-1 when not said).
  std::pair<int, int> picture(const char* which = "window") const {
    const std::string said = std::string(which) + " picture: ";
    const std::size_t at = output.rfind(said);
    int lit = -1, of = -1;
    if (at != std::string::npos) std::sscanf(output.c_str() + at + said.size(), "%d of %d", &lit, &of);
    return {lit, of};
  }
  // MiB of address space and resident memory while drawing at the last
  // size, and the most resident memory (-1 when not said).
  struct Memory {
    double space = -1, resident = -1, peak = -1;
  };
  Memory memory() const {
    Memory m;
    if (const std::size_t at = output.rfind("memory drawing: "); at != std::string::npos) {
      std::sscanf(output.c_str() + at, "memory drawing: address space %lf MiB, resident %lf", &m.space, &m.resident);
    }
    m.peak = lastNumberAfter(output, "memory peak: resident ");
    return m;
  }
  // The size the engine was last sized at, in pixels.
  double enginePixels() const {
    const std::size_t at = output.rfind("Reset Vertex : ");
    double w = 0, h = 0;
    if (at == std::string::npos || std::sscanf(output.c_str() + at, "Reset Vertex : %lf %lf", &w, &h) != 2) return 0;
    return w * h;
  }
  // The size the panel's fonts were baked at, last (0: none; -1: not said).
  float fontPixels() const { return static_cast<float>(lastNumberAfter(output, "panel fonts: ")); }
  // The last size the fluid was said to be drawn at (0 when never said).
  std::size_t drawnPixels() const {
    const std::string said = "the fluid is drawn at ";
    const std::size_t at = output.rfind(said);
    std::size_t w = 0, h = 0;
    if (at == std::string::npos || std::sscanf(output.c_str() + at + said.size(), "%zu x %zu", &w, &h) != 2) return 0;
    return w * h;
  }
};

// The toy gives the GPU driver as many threads as the room it finds holds,
// so what a run takes would depend on its limit: runs that measure what a
// size takes, and the runs held to limits set from those, give the driver a
// fixed number of threads, as a user may.
const std::vector<std::string> kFixedDriverThreads = {"LP_NUM_THREADS=2"};
// A limit far past what any run takes: under a limit the toy fits itself to
// it (one heap for every thread), so this measures what tighter limits hold.
constexpr std::size_t kRoomyMiB = std::size_t{1} << 20;
// Longer than any run takes, even sanitized on a machine loaded past 40
// (where the longest, seven resizes through 8000 x 8000, took over 400 s):
// only a run that hangs meets it. A frame that stalls is ended sooner by the
// toy's own watchdog.
constexpr auto kRunBound = std::chrono::seconds(1200);
// What no run may say: a sanitizer's report, an exception or assertion that
// ended it, a frame taken for stalled (none of these runs stalls one).
constexpr const char* kFaults[] = {"AddressSanitizer", "runtime error", "terminate called", "Assertion",
                                   "the program stalls and ends"};

// Told the run's output so far as it comes, and the run's process; true
// closes the run's output there (what comes after is not read).
using Watch = std::function<bool(const std::string& output, pid_t pid)>;

// Runs the toy with `budgetMiB` of address space above its start (0: no
// limit), in a data home of the test's own, with `environment` added to the
// test's own.
ToyRun runLimited(std::size_t budgetMiB, const std::vector<std::string>& args, const fs::path& home,
                  const std::vector<std::string>& environment = kFixedDriverThreads, const Watch& watch = {}) {
  std::vector<std::string> argv = {TOLV_LIMITED_RUN, std::to_string(budgetMiB)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  for (std::string& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> variables = {"TOLV_HOME=" + (home / "home").string(),
                                        "TOLV_KEYCHAIN_HOME=" + (home / "keychain").string(),
                                        "TOLV_TEST_STARTER_PID=" + std::to_string(::getpid())};
  variables.insert(variables.end(), environment.begin(), environment.end());
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string variable = *e;
    if (variable.starts_with("TOLV_") || variable.starts_with("LP_NUM_THREADS=")) continue;
    variables.push_back(variable);
  }
  std::vector<char*> envp;
  for (std::string& e : variables) envp.push_back(e.data());
  envp.push_back(nullptr);

  ToyRun run;
  const auto began = std::chrono::steady_clock::now();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  const pid_t pid = testkit::spawnTied(TOLV_LIMITED_RUN, argp.data(), envp.data(), {-1, out[1], out[1]});
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    run.output = std::string("not started: ") + std::strerror(-pid);
    return run;
  }
  // The run ends by itself after its frames: its output is read to the end
  // and its end waited for (its output closes a moment before it ends),
  // within the bound.
  const auto deadline = std::chrono::steady_clock::now() + kRunBound;
  auto msLeft = [&deadline] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  pollfd wait{out[0], POLLIN, 0};
  while (::poll(&wait, 1, msLeft()) > 0) {
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
    if (watch && watch(run.output, pid)) break;
  }
  ::close(out[0]);
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && msLeft() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    run.hung = true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  run.exited = WIFEXITED(status);
  run.status = run.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  const std::string used = "address space used: ";
  if (const std::size_t at = run.output.rfind(used); at != std::string::npos) {
    run.usedMiB = std::strtoull(run.output.c_str() + at + used.size(), nullptr, 10);
  }
  // How long each run took, for whoever keeps the test's time down.
  {
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    for (const std::string& e : environment) joined += e + " ";
    std::printf("[ run took %.1f s ] %zu MiB %s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), budgetMiB,
                joined.c_str());
    std::fflush(stdout);
  }
  return run;
}

std::string describe(const ToyRun& run, std::size_t budgetMiB) {
  return (budgetMiB ? "under " + std::to_string(budgetMiB) + " MiB" : std::string("without a limit")) + ", " +
         (run.hung ? "killed, hung, " : "") + (run.exited ? "status " : "signal ") + std::to_string(run.status) +
         ":\n" + run.output;
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  // The limits, as fractions of what the size needs above its floor.
  std::vector<double> fractions;
  bool finerThanHalving;  // checks that each fallback lands near what fits
  bool window;
};

void runFalling(const Case& c) {
  SCOPED_TRACE(c.name);
  const fs::path home = fs::temp_directory_path() / ("tolv_limits_" + std::to_string(::getpid()) + "_" + c.name);
  fs::remove_all(home);
  fs::create_directories(home / "home");

  // The floor: the same size, drawn at a few pixels.
  std::vector<std::string> tiny = {"--max-pixels", "3072"};
  tiny.insert(tiny.end(), c.args.begin(), c.args.end());
  const ToyRun floor = runLimited(kRoomyMiB, tiny, home);
  ASSERT_TRUE(floor.ok()) << describe(floor, kRoomyMiB);
  const ToyRun whole = runLimited(kRoomyMiB, c.args, home);
  ASSERT_TRUE(whole.ok()) << describe(whole, kRoomyMiB);
  EXPECT_FALSE(whole.says("cannot be made")) << describe(whole, kRoomyMiB);
  const std::size_t wholePixels = whole.drawnPixels();
  // The panel's text is drawn at the drawable's scale: its fonts are baked
  // no larger, and within their bound, however wide the window.
  if (c.window) {
    EXPECT_LE(whole.fontPixels(), panel::Fonts::kLargestSize) << describe(whole, kRoomyMiB);
  }
  ASSERT_GT(wholePixels, 0u) << describe(whole, kRoomyMiB);
  ASSERT_GT(whole.usedMiB, floor.usedMiB + 100) << "the size needs little: " << describe(whole, kRoomyMiB);
  const std::size_t need = whole.usedMiB - floor.usedMiB;
  std::printf("[ %s ] the size takes %zu MiB over the same size drawn at a few pixels (%zu MiB)\n", c.name, need,
              floor.usedMiB);
  // Whatever the window: the targets and the drawable of the largest size
  // drawn (some 420 MiB), the panel's fonts within their bound, little else.
  EXPECT_LE(need, 512u) << describe(whole, kRoomyMiB);

  for (double f : c.fractions) {
    const std::size_t budget = floor.usedMiB + static_cast<std::size_t>(f * static_cast<double>(need));
    const ToyRun run = runLimited(budget, c.args, home);
    SCOPED_TRACE(testing::Message() << f << " of " << need << " MiB over " << floor.usedMiB);
    EXPECT_TRUE(run.ok()) << describe(run, budget);
    EXPECT_TRUE(run.says("Render targets cannot be made at ") || run.says("The drawable cannot be made at ") ||
                run.says("The window's buffers cannot be made at "))
        << describe(run, budget);
    const std::size_t pixels = run.drawnPixels();
    EXPECT_LT(pixels, wholePixels) << describe(run, budget);
    EXPECT_GT(pixels, 0u) << describe(run, budget);
    if (c.window) {
      EXPECT_GT(run.fontPixels(), 0) << "the panel has no fonts: " << describe(run, budget);
      EXPECT_LE(run.fontPixels(), panel::Fonts::kLargestSize) << describe(run, budget);
    }
    // A fifth of the pixels given up at each step lands within a step of
    // what the room holds; halving lands as low as half of it.
    if (c.finerThanHalving) {
      EXPECT_GE(static_cast<double>(pixels), 0.7 * f * static_cast<double>(wholePixels)) << describe(run, budget);
    }
  }
  fs::remove_all(home);
}

TEST(Limits, TheToyRunsOnUnderAFallingAddressSpaceLimitAtEverySize) {
  testkit::VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << display.error();
  const Case cases[] = {
      // The headless command as a user gives it: 8000 x 8000 is drawn at 2880 x 2880.
      {"headless", {"--headless", "--size", "8000x8000", "--frames", "1"}, {0.75, 0.45}, true, false},
      // Wider than the GPU draws into, with the panel's largest text far
      // past what its fonts are baked at.
      {"wide-window", {"--window", "16385x1000", "--frames", "1", "--panel"}, {0.6, 0.3}, false, true},
  };
  // The sizes apart, at once: each child waits on its own.
  std::vector<std::thread> sizes;
  for (const Case& c : cases) sizes.emplace_back(runFalling, std::cref(c));
  for (std::thread& t : sizes) t.join();
}

// Runs `count` jobs, `atOnce` at a time: each next one as soon as one ends.
void inParallel(std::size_t count, std::size_t atOnce, const std::function<void(std::size_t)>& job) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < std::min(count, atOnce); ++w) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < count;) job(i);
    });
  }
  for (std::thread& t : workers) t.join();
}

fs::path makeHome(const std::string& name) {
  const fs::path home = fs::temp_directory_path() / ("tolv_limits_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(home);
  fs::create_directories(home / "home");
  return home;
}

// The window's own buffers are the largest thing the toy sizes from the
// window: 244 MiB at 8000 x 8000, which the driver makes in the process.
// Under limits that leave them less and less room over what the toy needs
// at all, the toy says they cannot be made and makes the window smaller, or
// says it draws nothing; whenever it does not say so, the screen shows what
// it drew after a stroke across the window. A window made smaller that the
// user then makes smaller still shows its picture again.
TEST(Limits, TheWindowsBuffersAreCheckedAndSteppedDownUnderAFallingLimit) {
  testkit::VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << display.error();
  const fs::path home = makeHome("buffers");
  // What the toy needs at all: a small window drawn at a few pixels.
  const ToyRun floor =
      runLimited(kRoomyMiB, {"--max-pixels", "3072", "--window", "400x300", "--frames", "1"}, home);
  ASSERT_TRUE(floor.ok()) << describe(floor, kRoomyMiB);
  constexpr std::size_t kBuffersMiB = std::size_t{8000} * 8000 * 4 >> 20;

  struct Limited {
    std::size_t room;  // MiB over the floor
    const char* sizes;
  };
  const Limited runs[] = {
      // Room for the buffers and a smaller fluid; about enough for the
      // buffers alone; not enough for them; for little beside what the toy
      // needs at all (the window ends some hundreds of pixels wide, or the
      // driver's start is refused).
      {450, "8000x8000"},
      {300, "8000x8000"},
      {150, "8000x8000"},
      {20, "8000x8000"},
      // Too small for its buffers, then made smaller by the user.
      {150, "8000x8000:3000x1500"},
  };
  // One at a time: the picture is read from the screen, where windows of
  // runs side by side would lie over each other.
  int strokesDrawn = 0;
  for (std::size_t i = 0; i < std::size(runs); ++i) {
    const Limited& r = runs[i];
    const std::size_t budget = floor.usedMiB + r.room;
    const ToyRun run = runLimited(budget, {"--window", r.sizes, "--frames", "1", "--drag"}, home);
    SCOPED_TRACE(testing::Message() << r.sizes << " with " << r.room << " MiB over the floor of " << floor.usedMiB);
    // The least room may be less than the toy asks for its driver's start,
    // with its margin: then it says so, and opens no window.
    if (r.room < 100 && run.says("the GPU driver cannot be started: ")) {
      EXPECT_TRUE(run.exited && run.status == 1) << describe(run, budget);
      std::printf("[ buffers ] %s with %zu MiB: the driver's start refused\n", r.sizes, r.room);
      continue;
    }
    EXPECT_TRUE(run.ok()) << describe(run, budget);
    const std::vector<std::string> failed = run.lines("The window's buffers cannot be made at ");
    if (r.room < kBuffersMiB) {
      EXPECT_TRUE(run.says("The window's buffers cannot be made at 8000 x 8000 (")) << describe(run, budget);
    }
    // Each time said with the step taken; and the window made smaller at
    // once as small as the memory left holds, not a step after another.
    std::size_t steps = 0;
    for (const std::string& line : failed) {
      const bool smaller = line.find("): the window is made smaller (") != std::string::npos;
      EXPECT_TRUE(smaller || line.ends_with("): nothing is drawn")) << line;
      steps += smaller;
    }
    EXPECT_LE(steps, static_cast<std::size_t>(std::count(r.sizes, r.sizes + std::strlen(r.sizes), ':') + 1))
        << describe(run, budget);
    // Unless the last word on the window's buffers is that nothing is drawn,
    // what the toy drew along the row the stroke crossed is on the screen.
    // (The stroke's dye may be gone by then on a slow machine: a row drawn
    // black asks nothing of the screen.)
    const bool saysNothing = !failed.empty() && failed.back().ends_with("nothing is drawn") &&
                             run.output.rfind("drawableSizeWillChange") < run.output.rfind(failed.back());
    const auto [shown, sampled] = run.picture();
    const auto [drawn, drawnSampled] = run.picture("drawn");
    std::printf("[ buffers ] %s with %zu MiB: %zu lines of the window's buffers; drawn %d of %d, shown %d of %d\n",
                r.sizes, r.room, failed.size(), drawn, drawnSampled, shown, sampled);
    EXPECT_GT(sampled, 0) << describe(run, budget);
    if (!saysNothing) {
      ASSERT_GT(drawnSampled, 0) << "nothing drawn while not said: " << describe(run, budget);
      if (drawn > drawnSampled / 50) {
        ++strokesDrawn;
        EXPECT_GT(shown, sampled / 100) << "the window is black: " << describe(run, budget);
      }
    }
  }
  // Not every stroke faded before it was looked at.
  EXPECT_GT(strokesDrawn, 0);
  fs::remove_all(home);
}

// Sizes that go from `large` to `small` and back, `count` times.
std::string trips(const std::string& large, const std::string& small, int count) {
  std::string sizes = large;
  for (int i = 0; i < count; ++i) sizes += ":" + small + ":" + large;
  return sizes;
}

// The window resized to and fro, 10 times between 3840 x 2160 and 1280 x
// 720, with the panel open, holds what a single resize to 3840 x 2160 holds:
// at its peak and while it draws, in resident memory and in address space,
// within a bound far below one set of render targets (417 MiB). Ten trips
// are the fewest past which one 3840 x 2160 texture of a byte a pixel
// (8 MiB) kept by each trip passes the bound.
TEST(Limits, AnySequenceOfResizesHoldsWhatTheLastSizeAloneHolds) {
  testkit::VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << display.error();
  const fs::path home = makeHome("resizes");
  constexpr double kBoundMiB = 64;
  const std::string large = "3840x2160";
  ToyRun once, loop;
  inParallel(2, 2, [&](std::size_t i) {
    (i == 0 ? once : loop) = runLimited(
        0, {"--window", i == 0 ? large : trips(large, "1280x720", 10), "--frames", "2", "--panel"}, home);
  });
  ASSERT_TRUE(once.ok()) << describe(once, 0);
  ASSERT_TRUE(loop.ok()) << describe(loop, 0);
  const ToyRun::Memory single = once.memory(), many = loop.memory();
  std::printf("[ resizes ] once: peak %.0f MiB resident, %zu MiB address space; drawing %.0f and %.0f MiB\n",
              single.peak, once.usedMiB, single.resident, single.space);
  std::printf("[ resizes ] 10 round trips: peak %.0f MiB resident, %zu MiB address space; drawing %.0f and %.0f MiB\n",
              many.peak, loop.usedMiB, many.resident, many.space);
  ASSERT_GT(single.peak, 0) << describe(once, 0);
  ASSERT_GT(many.peak, 0) << describe(loop, 0);
  EXPECT_LE(many.peak, single.peak + kBoundMiB) << describe(loop, 0);
  EXPECT_LE(static_cast<double>(loop.usedMiB), static_cast<double>(once.usedMiB) + kBoundMiB) << describe(loop, 0);
  EXPECT_LE(many.resident, single.resident + kBoundMiB) << describe(loop, 0);
  EXPECT_LE(many.space, single.space + kBoundMiB) << describe(loop, 0);
  EXPECT_EQ(loop.enginePixels(), once.enginePixels()) << describe(loop, 0);
  fs::remove_all(home);
}

// Under a limit, the size the fluid is drawn at after a sequence of sizes is
// the one the last size alone gives: coming back to 8000 x 8000 finds the
// room the first visit found, and going down to 1920 x 1080 is not held to
// what 8000 x 8000 left.
TEST(Limits, UnderALimitTheSizeDrawnAfterResizesIsWhatTheLastSizeAloneGives) {
  testkit::VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << display.error();
  const fs::path home = makeHome("resized_under_limit");
  // The floor holds an 8000 x 8000 window's buffers: over it, 250 MiB
  // steps the fluid down there, and 100 MiB below what 1920 x 1080 takes.
  const ToyRun floor =
      runLimited(kRoomyMiB, {"--max-pixels", "3072", "--window", "8000x8000", "--frames", "1"}, home);
  ASSERT_TRUE(floor.ok()) << describe(floor, kRoomyMiB);
  struct Pair {
    std::size_t room;
    std::string alone, sequence;
  };
  const Pair pairs[] = {{250, "8000x8000", trips("8000x8000", "1920x1080", 3)},
                        {100, "1920x1080", "8000x8000:1920x1080"}};
  ToyRun runs[4];
  inParallel(4, 2, [&](std::size_t i) {
    const Pair& p = pairs[i / 2];
    runs[i] = runLimited(floor.usedMiB + p.room, {"--window", i % 2 == 0 ? p.alone : p.sequence, "--frames", "1"},
                         home);
  });
  for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(runs[i].ok()) << describe(runs[i], floor.usedMiB + pairs[i / 2].room);
  ASSERT_TRUE(runs[0].says("Render targets cannot be made at ")) << describe(runs[0], floor.usedMiB + 250);
  // Back at 8000 x 8000: within a step of a fifth of the pixels, for what
  // the allocator keeps of the trips.
  EXPECT_GE(runs[1].enginePixels(), 0.75 * runs[0].enginePixels()) << describe(runs[0], 0) << describe(runs[1], 0);
  // Down at 1920 x 1080: drawn whole, as alone.
  EXPECT_EQ(runs[2].enginePixels(), 1920.0 * 1080) << describe(runs[2], 0);
  EXPECT_EQ(runs[3].enginePixels(), runs[2].enginePixels()) << describe(runs[3], 0);
  fs::remove_all(home);
}

// Every limit, from more than a large window takes down to less than the GPU
// driver needs to start. The driver does not survive memory it cannot get,
// and its threads and the C library's heaps for them take address space
// past every check of the toy's own, the more so the more cores. So under
// each limit the toy ends by itself: with status 0, having drawn (smaller,
// each step said), or with a line saying that it cannot start the driver or
// build what it draws with (and status 1, headless); never by a signal,
// never by the sanitizer's own report of memory it could not get, never
// hanging; and it never refuses a limit larger than one it drew under. The
// driver's threads are the toy's own choice here, on each road that asks
// the driver for memory: its start and the pipelines' compile, frames
// stepped down, a screenshot, the panel's fonts and shaders, the music,
// resizes; and as many as a user may ask for, which the toy must count.
// Between the least limit drawn under and the largest refused, the limit
// where the toy stops drawing is searched for, halving the gap.
TEST(Limits, UnderEveryLimitTheToyDrawsOrSaysWhyNotAndEndsByItself) {
  testkit::VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << display.error();
  const fs::path home = makeHome("every");
  const std::string shot = (home / "shot.png").string();
  const std::vector<std::size_t> limits = {1280, 1024, 768, 512, 384, 336, 288, 64};
  const std::vector<std::string> small = {"--headless", "--size", "640x360", "--frames", "2", "--drag",
                                          "20,20:600,300", "--screenshot", shot};
  struct Road {
    const char* name;
    std::vector<std::string> args, environment;
  };
  // The panel's and the stroke's road at a window the screen holds: the
  // window made smaller under a limit is the resized road's and the
  // buffers' test's.
  const Road roads[] = {
      {"headless, with a screenshot", small, {}},
      {"headless past 4K", {"--headless", "--size", "8000x8000", "--frames", "1"}, {}},
      {"headless, the user asking for 16 driver threads", small, {"LP_NUM_THREADS=16"}},
      {"a window with the panel and a stroke", {"--window", "1280x720", "--frames", "1", "--panel", "--drag"}, {}},
      {"a window resized", {"--window", "8000x8000:1280x720:8000x8000", "--frames", "1", "--panel"}, {}},
  };
  constexpr std::size_t kRoads = std::size(roads);
  struct Job {
    std::size_t budget;
    ToyRun run;
  };
  // Between the driver's start and the first texture, a window says its
  // buffers cannot be made and nothing is drawn, unless a resize after it
  // drew.
  auto saysNot = [](const ToyRun& run) {
    const std::vector<std::string> buffers = run.lines("The window's buffers cannot be made at ");
    const std::size_t resized = run.output.rfind("drawableSizeWillChange");
    const bool nothing = !buffers.empty() && buffers.back().ends_with("nothing is drawn") &&
                         (resized == std::string::npos || resized < run.output.rfind(buffers.back()));
    return nothing || run.says("the GPU driver cannot be started: ") || run.says("the fluid cannot be drawn: ") ||
           run.says("The fluid cannot be drawn: ");
  };
  auto drew = [&](const ToyRun& run) { return run.ok() && !saysNot(run); };
  std::vector<Job> jobs[kRoads];
  for (std::size_t r = 0; r < kRoads; ++r) {
    for (std::size_t budget : limits) jobs[r].push_back(Job{budget, {}});
  }
  std::vector<std::pair<std::size_t, std::size_t>> fixed;
  for (std::size_t r = 0; r < kRoads; ++r) {
    for (std::size_t j = 0; j < jobs[r].size(); ++j) fixed.emplace_back(r, j);
  }
  inParallel(fixed.size(), 2, [&](std::size_t i) {
    const auto [r, j] = fixed[i];
    jobs[r][j].run = runLimited(jobs[r][j].budget, roads[r].args, home, roads[r].environment);
  });
  // The search, a road at a time beside another: to 16 MiB, between limits
  // that agree with the fixed ones (where they disagree, the check below
  // says so).
  inParallel(kRoads, 2, [&](std::size_t r) {
    std::size_t drawnAt = SIZE_MAX, refusedAt = 0;
    for (const Job& job : jobs[r]) {
      if (drew(job.run)) drawnAt = std::min(drawnAt, job.budget);
      else refusedAt = std::max(refusedAt, job.budget);
    }
    while (drawnAt != SIZE_MAX && refusedAt < drawnAt && drawnAt - refusedAt > 16) {
      const std::size_t budget = (refusedAt + drawnAt) / 2;
      Job job{budget, runLimited(budget, roads[r].args, home, roads[r].environment)};
      (drew(job.run) ? drawnAt : refusedAt) = budget;
      jobs[r].push_back(std::move(job));
    }
  });

  for (std::size_t r = 0; r < kRoads; ++r) {
    const Road& road = roads[r];
    SCOPED_TRACE(road.name);
    std::sort(jobs[r].begin(), jobs[r].end(), [](const Job& a, const Job& b) { return a.budget > b.budget; });
    std::size_t drewUnder = 0, refusedAt = 0;
    for (const Job& job : jobs[r]) {
      const ToyRun& run = job.run;
      const std::string said = describe(run, job.budget);
      EXPECT_TRUE(run.exited && !run.hung) << said;
      for (const char* fault : kFaults) {
        EXPECT_FALSE(run.says(fault)) << said;
      }
      // A window that cannot have the engine stays open and says so; the
      // headless toy exits.
      if (drew(run)) {
        drewUnder = job.budget;
        EXPECT_EQ(refusedAt, 0u) << "drew under " << job.budget << " MiB, refused " << refusedAt << " MiB: " << said;
        // A window's frames were drawn into a drawable.
        if (road.args[0] == "--window") {
          EXPECT_GT(run.picture("drawn").second, 0) << said;
        }
        continue;
      }
      if (refusedAt == 0) refusedAt = job.budget;
      EXPECT_TRUE(run.exited && (run.status == 1 || road.args[0] == "--window")) << said;
      EXPECT_TRUE(saysNot(run)) << said;
      // A refused start says no thread count first.
      if (run.says("the GPU driver cannot be started")) {
        EXPECT_FALSE(run.says("the GPU driver draws with")) << said;
      }
    }
    std::printf("[ every limit ] %s: drew down to %zu MiB, said it could not from %zu MiB\n", road.name, drewUnder,
                refusedAt);
    // The limits span both ends (drawn under the largest, as none is drawn
    // under after one refused): it was drawn under one and not under
    // another.
    EXPECT_NE(drewUnder, 0u) << "never drawn";
    EXPECT_NE(refusedAt, 0u) << "drawn under the smallest limit";
  }
  fs::remove_all(home);
}

// Whether a file under `folder` holds `text`.
bool someFileHolds(const fs::path& folder, const std::string& text) {
  std::error_code failed;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder, failed)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (bytes.find(text) != std::string::npos) return true;
  }
  return false;
}

// The ways a user or the system ends a desktop program: the window's close
// as a window manager sends it (from another X client, as the user's click
// on the window's frame comes), SIGTERM and SIGINT, the terminal it was
// started from closed (SIGHUP), and the reader of its output gone (as
// `tolv | head -3` has it once head has its lines). Each ends the toy by
// itself with status 0 and its settings saved (the fluid's settings are
// written only as it ends), after the window's buffers were stepped down
// under a limit and the window was resized, with the panel open. Started
// under nohup, SIGHUP ends nothing: the toy draws on until its window
// closes. What the toy cannot go on from ends it with its settings saved
// too, never by a signal: its X server killed (status 1), and a frame that
// never ends, as a stalled GPU driver's (status 3, headless as well, once
// nothing has run for it for the time the test gives after the first
// frame). Every other run of the toy in these tests has the toy's own
// limit: none of them, slow as their frames are, is taken for stalled.
TEST(Limits, TheWindowsCloseAndTheEndingSignalsEndTheToyWithItsSettingsSaved) {
  // The display killed in a run has its own: the others' is made last, so
  // that it is the one the environment names.
  testkit::VirtualDisplay lostDisplay;
  testkit::VirtualDisplay display;
  ASSERT_TRUE(display.ok() && lostDisplay.ok()) << display.error() << lostDisplay.error();
  const fs::path home = makeHome("close");
  const ToyRun floor =
      runLimited(kRoomyMiB, {"--max-pixels", "3072", "--window", "400x300", "--frames", "1"}, home);
  ASSERT_TRUE(floor.ok()) << describe(floor, kRoomyMiB);
  fs::remove_all(home);
  // Too little for the buffers of an 8000 x 8000 window (244 MiB).
  const std::size_t budget = floor.usedMiB + 150;
  enum class Way { close, signal, lostOutput, closeAfterIgnoredHangUp, lostDisplay, stall, headlessStall };
  struct Ending {
    const char* name;
    Way way;
    int signal;
    int status;
    const char* says;  // as it ends
  };
  // How long nothing may run for a frame, once the first has ended, in the
  // runs that stall one.
  constexpr int kStallMs = 15000;
  const std::string stalled =
      "A frame has not ended and nothing ran for it in " + std::to_string(kStallMs / 1000) + " s: ";
  const Ending endings[] = {
      {"the window's close", Way::close, 0, 0, "[tolv] disconnected"},
      {"SIGTERM", Way::signal, SIGTERM, 0, "[tolv] disconnected"},
      {"SIGINT", Way::signal, SIGINT, 0, "[tolv] disconnected"},
      {"SIGHUP", Way::signal, SIGHUP, 0, "[tolv] disconnected"},
      {"its output's reader gone", Way::lostOutput, 0, 0, ""},
      {"SIGHUP under nohup, then the window's close", Way::closeAfterIgnoredHangUp, SIGHUP, 0, "[tolv] disconnected"},
      {"its X server killed", Way::lostDisplay, 0, 1, "is lost: the program ends"},
      {"a frame that never ends", Way::stall, 0, 3, stalled.c_str()},
      {"a headless frame that never ends", Way::headlessStall, 0, 3, stalled.c_str()},
  };
  constexpr std::size_t kEndings = std::size(endings);
  ToyRun runs[kEndings];
  bool sent[kEndings] = {}, saved[kEndings] = {};
  inParallel(kEndings, 2, [&](std::size_t i) {
    const fs::path own = makeHome(std::string("close_") + std::to_string(i));
    const Way way = endings[i].way;
    std::vector<std::string> args = {"--window", "8000x8000:1280x720", "--frames", "2", "--panel", "--until-closed"};
    if (way == Way::closeAfterIgnoredHangUp) args.push_back("--nohup");
    if (way == Way::stall) args = {"--stall", "--window", "400x300", "--frames", "2", "--panel"};
    if (way == Way::headlessStall) args = {"--stall", "--headless", "--size", "640x360", "--frames", "3"};
    std::vector<std::string> environment = kFixedDriverThreads;
    if (way == Way::stall || way == Way::headlessStall) {
      environment.push_back("TOLV_TEST_WATCHDOG_MS=" + std::to_string(kStallMs));
    }
    if (way == Way::lostDisplay) environment.push_back("DISPLAY=" + lostDisplay.name());
    bool asked = false;
    unsigned long window = 0;
    std::size_t hungUpAt = std::string::npos;  // the output's length when SIGHUP was sent
    runs[i] = runLimited(budget, args, own, environment, [&](const std::string& output, pid_t pid) {
      if (way == Way::stall || way == Way::headlessStall) {
        sent[i] = sent[i] || output.find("stalling\n") != std::string::npos;
        return false;
      }
      const std::string said = "window to close: ";
      const std::size_t at = output.find(said);
      if (hungUpAt != std::string::npos) {
        // A frame counted after the signal: the toy drew on.
        if (!sent[i] && output.find("FPS :: ", hungUpAt) != std::string::npos) {
          sent[i] = app_test::closeAsWindowManager(display.name(), window);
        }
        return false;
      }
      if (asked || at == std::string::npos || output.find('\n', at) == std::string::npos) return false;
      asked = true;
      window = std::strtoul(output.c_str() + at + said.size(), nullptr, 10);
      switch (way) {
        case Way::close: sent[i] = app_test::closeAsWindowManager(display.name(), window); break;
        case Way::signal: sent[i] = ::kill(pid, endings[i].signal) == 0; break;
        case Way::lostOutput: sent[i] = true; break;
        case Way::closeAfterIgnoredHangUp:
          if (::kill(pid, endings[i].signal) == 0) hungUpAt = output.size();
          break;
        case Way::lostDisplay: sent[i] = lostDisplay.endServer(); break;
        case Way::stall:
        case Way::headlessStall: break;
      }
      return way == Way::lostOutput;
    });
    saved[i] = someFileHolds(own, "vorticityKey");
    fs::remove_all(own);
  });
  for (std::size_t i = 0; i < kEndings; ++i) {
    const Ending& ending = endings[i];
    SCOPED_TRACE(ending.name);
    const std::string said = describe(runs[i], budget);
    ASSERT_TRUE(sent[i]) << said;
    EXPECT_TRUE(runs[i].exited && runs[i].status == ending.status && !runs[i].hung) << said;
    // What it says as it ends is read unless its output is what was lost.
    EXPECT_TRUE(runs[i].says(ending.says)) << said;
    if (ending.way == Way::headlessStall) continue;  // it has no settings
    EXPECT_TRUE(saved[i]) << "the settings were not saved: " << said;
    if (ending.way == Way::stall) continue;
    EXPECT_TRUE(runs[i].says("The window's buffers cannot be made at 8000 x 8000 (")) << said;
  }
}

// Under a limit on the user's processes and threads (RLIMIT_NPROC, for a
// user no other process has), down to the toy's first thread alone. The GPU
// driver waits for good for a thread it could not start: the toy gives it
// only threads that can start, or none, says so, and draws; its own threads
// that cannot start are said and waited for. Headless and in a window with
// the panel and a stroke, every run draws and ends by itself with status 0;
// driver threads that a user asks for and the limit does not hold, and a
// number of them that is not a decimal number, are refused with a line and
// status 1. The same where what the toy can see of the user's threads is
// not what the kernel holds against the limit: as root of a user namespace
// (a rootless container's root, whom the limit holds as it holds the user
// it is mapped to) and in a pid namespace with a /proc of its own, while
// another process of the user's runs 40 threads, up to 6 short of the limit.
// And where that process takes all the room left at a step of the driver's
// start (through the toy's hook for tests, at that very moment): before the
// trial of the driver's threads, the trial finds none and says so; between
// the trial and the driver's start, the driver, which would have waited for
// good for a thread that could not start, is found short and started again
// with none, said in a line, headless and in a window that then ends on
// SIGTERM with its settings saved, and driver threads the user asked for
// are refused; once the driver runs with its threads, only the toy's own
// are short, and it draws on, headless and in a window. The window started
// again is on an X server of its own that ends as its last client leaves:
// a toy that closed its only connection to start the driver again would
// find no server, where one that resets drops it only now and then.
TEST(Limits, UnderEveryThreadLimitTheToyDrawsOrSaysWhyNotAndEndsByItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root becomes a user that no other process has";
  // Made first, so that the environment names the shared one.
  testkit::VirtualDisplay endsWithItsLastClient(testkit::VirtualDisplay::LastClientGone::ends);
  testkit::VirtualDisplay display;
  ASSERT_TRUE(display.ok() && endsWithItsLastClient.ok()) << display.error() << endsWithItsLastClient.error();
  // The toy runs as users of its own, who may not read the build tree (a
  // checkout under a private folder such as /root): they are given a copy of
  // its resources that every user can read.
  const fs::path shared = makeHome("threads_resources");
  const fs::path bundle = shared / "bundle";
  fs::copy(resources::bundlePath(), bundle, fs::copy_options::recursive);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(shared)) {
    fs::permissions(entry.path(), fs::perms::others_read | (entry.is_directory() ? fs::perms::others_exec : fs::perms::none),
                    fs::perm_options::add);
  }
  fs::permissions(shared, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const std::vector<std::string> small = {"--headless", "--size", "640x360", "--frames", "2", "--drag",
                                          "20,20:600,300"};
  const std::vector<std::string> window = {"--window", "1280x720", "--frames", "1", "--panel", "--drag"};
  std::vector<std::string> windowUntilEnded = window;
  windowUntilEnded.push_back("--until-closed");
  const std::vector<int> limits = {1, 4, 8, 16};
  constexpr int kOthers = 40;
  const std::vector<std::string> userNamespace = {"--user-namespace"}, pidNamespace = {"--pid-namespace"},
                                  bothNamespaces = {"--pid-namespace", "--user-namespace"};
  // Another program of the user's takes all the room left at a step of the
  // driver's start.
  const std::vector<std::string> takenBeforeTrial = {"--take-room", "before-trial"},
                                  takenAfterTrial = {"--take-room", "after-trial"},
                                  takenOnceStarted = {"--take-room", "started"};
  // Room for the trial to find a pair of driver threads or more beside the
  // toy's own.
  constexpr int kRoomyLimit = kOthers + 26;
  const std::string notDecimal = "the GPU driver cannot be started: LP_NUM_THREADS is ";
  struct Setting {
    std::string name;
    std::vector<std::string> args, environment;
    std::vector<int> limits;
    int others;  // threads of the user's other process
    std::vector<std::string> userOptions;  // its namespaces, the other process's doing
    // What refuses the driver's start up to `refusedUpTo` (none: every run draws).
    std::string refusal;
    int refusedUpTo;
    bool endedBySigterm = false;
  };
  std::vector<Setting> settings = {
      {"headless", small, {}, limits, 0, {}, "", 0},
      {"a window with the panel and a stroke", window, {}, limits, 0, {}, "", 0},
      {"headless, the user asking for 4 driver threads", small, {"LP_NUM_THREADS=4"}, limits, 0, {},
       "the GPU driver cannot be started with 4 threads", 8},
      {"headless, root of a user namespace", small, {}, {41, 43, 46}, kOthers, userNamespace, "", 0},
      {"a window, root of a user namespace", window, {}, {46}, kOthers, userNamespace, "", 0},
      {"headless, in a pid namespace", small, {}, {41, 46}, kOthers, pidNamespace, "", 0},
      {"headless, root of a user namespace in a pid namespace", small, {}, {44}, kOthers, bothNamespaces, "", 0},
      {"headless, the room taken before the trial", small, {}, {kRoomyLimit}, kOthers, takenBeforeTrial, "", 0},
      {"headless, the room taken between the trial and the driver's start", small, {}, {kRoomyLimit}, kOthers,
       takenAfterTrial, "", 0},
      {"headless, the user asking for 4 driver threads, the room taken between the trial and the driver's start",
       small, {"LP_NUM_THREADS=4"}, {kRoomyLimit}, kOthers, takenAfterTrial,
       "the GPU driver cannot be started with 4 threads", kRoomyLimit},
      {"a window, the room taken between the trial and the driver's start, ended by SIGTERM", windowUntilEnded,
       {"DISPLAY=" + endsWithItsLastClient.name()}, {kRoomyLimit}, kOthers, takenAfterTrial, "", 0, true},
      {"headless, the room taken once the driver started", small, {}, {kRoomyLimit}, kOthers, takenOnceStarted, "",
       0},
      {"a window, the room taken once the driver started", window, {}, {kRoomyLimit}, kOthers, takenOnceStarted, "",
       0},
  };
  // What the driver would read as 8 threads, or as its own default, and
  // what no reading makes a number of threads.
  for (const std::string value : {"abc", "0x8", "", "-1", "4 ", "+4"}) {
    settings.push_back({"headless, LP_NUM_THREADS=\"" + value + "\"", small, {"LP_NUM_THREADS=" + value}, {8}, 0,
                        {}, notDecimal + "\"" + value + "\"", 8});
  }
  struct Job {
    const Setting* setting;
    int limit;
    uid_t user;
    ToyRun run;
    bool saved = false;
  };
  // Users no other process has (nor the thread-start test's).
  const uid_t firstUser = 700000 + static_cast<uid_t>(::getpid() % 50000) * 64;
  std::vector<Job> jobs;
  for (const Setting& setting : settings) {
    for (int limit : setting.limits) {
      jobs.push_back(Job{&setting, limit, firstUser + static_cast<uid_t>(jobs.size()), {}});
    }
  }
  inParallel(jobs.size(), 2, [&](std::size_t i) {
    Job& job = jobs[i];
    const fs::path home = makeHome("threads_" + std::to_string(i));
    for (const fs::path& folder : {home, home / "home"}) ASSERT_EQ(::chown(folder.c_str(), job.user, job.user), 0);
    std::vector<std::string> args = {"--threads", std::to_string(job.limit), "--user", std::to_string(job.user)};
    if (job.setting->others > 0) {
      args.insert(args.end(), {"--others", std::to_string(job.setting->others)});
    }
    args.insert(args.end(), job.setting->userOptions.begin(), job.setting->userOptions.end());
    args.insert(args.end(), job.setting->args.begin(), job.setting->args.end());
    std::vector<std::string> environment = {"HOME=" + home.string(), "TOLV_RESOURCES=" + bundle.string()};
    environment.insert(environment.end(), job.setting->environment.begin(), job.setting->environment.end());
    Watch endBySigterm;
    if (job.setting->endedBySigterm) {
      endBySigterm = [sent = false](const std::string& output, pid_t pid) mutable {
        if (!sent && output.find("window to close: ") != std::string::npos) sent = ::kill(pid, SIGTERM) == 0;
        return false;
      };
    }
    job.run = runLimited(0, args, home, environment, endBySigterm);
    job.saved = someFileHolds(home, "vorticityKey");
    fs::remove_all(home);
  });
  fs::remove_all(shared);

  for (const Job& job : jobs) {
    const Setting& setting = *job.setting;
    SCOPED_TRACE(testing::Message() << setting.name << ", at most " << job.limit << " threads");
    const ToyRun& run = job.run;
    const std::string said = describe(run, 0);
    if (run.exited && run.status == 77) GTEST_SKIP() << said;
    // Every case is told, a hung one too.
    EXPECT_TRUE(run.exited && !run.hung) << said;
    if (!run.exited || run.hung) continue;
    for (const char* fault : kFaults) {
      EXPECT_FALSE(run.says(fault)) << said;
    }
    // Without its button's image the panel never opens.
    EXPECT_FALSE(run.says("Could not find")) << said;
    if (!setting.refusal.empty() && job.limit <= setting.refusedUpTo) {
      EXPECT_EQ(run.status, 1) << said;
      EXPECT_TRUE(run.says(setting.refusal)) << said;
      continue;
    }
    EXPECT_TRUE(run.ok()) << said;
    // No room beside the toy's own threads for a pair of the driver's.
    if (job.limit - setting.others <= 4 && setting.refusal.empty()) {
      EXPECT_TRUE(run.says("Threads are limited (")) << said;
      EXPECT_TRUE(run.says(": the GPU driver draws with 0 of ")) << said;
    }
    if (setting.args[0] == "--window") {
      EXPECT_GT(run.picture("drawn").second, 0) << said;
    }
    const std::vector<std::string>& taken = setting.userOptions;
    if (taken == takenBeforeTrial || taken == takenAfterTrial || taken == takenOnceStarted) {
      EXPECT_GT(lastNumberAfter(run.output, "room taken: "), 0) << said;
    }
    // Found by the trial.
    if (taken == takenBeforeTrial) {
      EXPECT_TRUE(run.says("Threads are limited (0 more can be started): the GPU driver draws with 0 of ")) << said;
    }
    // Missed by the trial, found as the driver runs short.
    if (taken == takenAfterTrial) {
      EXPECT_TRUE(run.says("Threads are limited (the GPU driver started ")) << said;
      EXPECT_TRUE(run.says(": the GPU driver draws with 0 of ")) << said;
    }
    // Only the toy's own threads are short: the driver runs on with its own.
    if (taken == takenOnceStarted) {
      EXPECT_FALSE(run.says("Threads are limited (the GPU driver started ")) << said;
    }
    if (setting.endedBySigterm) {
      EXPECT_TRUE(run.says("[tolv] disconnected")) << said;
      EXPECT_TRUE(job.saved) << "the settings were not saved: " << said;
    }
    // Music that cannot start (no room for the audio thread) is tried again
    // only as the toy becomes active or its panel opens, as a launch held
    // back is: never in a loop.
    auto times = [&](const std::string& line) {
      std::size_t n = 0;
      for (std::size_t at = run.output.find(line); at != std::string::npos; at = run.output.find(line, at + 1)) ++n;
      return n;
    };
    const std::size_t restarts = times("Should be playing but stopped. Restarting...");
    EXPECT_LE(restarts, times("[tolv] sceneDidBecomeActive") + 1) << said;
    EXPECT_LE(times("Error loading audio file"), restarts + 1) << said;
  }
}

}  // namespace

}  // namespace limits_test
