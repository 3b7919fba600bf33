// Runs the toy, headless or in its window, with its address space limited
// from inside: the budget counts from what the process holds as it starts,
// so a sanitized build (which maps its shadow memory first) is held to a
// budget as a plain one is. For the tests of the toy under memory and
// thread limits.
//
// Usage: tolv_limited_run BUDGET_MIB [LIMITED USER] [--max-pixels N] [--stall] --headless --size WxH ...
//        tolv_limited_run BUDGET_MIB [LIMITED USER] [--max-pixels N] [--stall] --window WxH[:WxH...] --frames N
//                         [--panel] [--drag] [--until-closed] [--nohup]
//   LIMITED USER: --threads N --user UID [--others K [--take-room STEP]] [--pid-namespace] [--user-namespace]
// A budget of 0 sets no limit. --threads N --user UID first becomes the
// user UID (as root; exit status 77 when it cannot) and holds the user to N
// processes and threads (RLIMIT_NPROC, which root of the first user
// namespace is not held to). With --others K another process of the user's
// runs K threads beside the toy for as long as it runs; with --take-room it
// starts as many more as it can at STEP of the GPU driver's first start
// ("room taken: N threads"), as a program of the user's starting at that
// moment would: before-trial (before the trial of the driver's threads),
// after-trial (after its threads have ended, before the driver is told
// their number) or started (once the driver runs with them); --pid-namespace runs
// the toy in a pid namespace of its own, with its own /proc (where the other
// process is not seen); --user-namespace makes it root of a user namespace
// of its own, mapped to UID (the kernel holds it to the user's limit all
// the same).
// It is killed as the thread that started it ends (TOLV_TEST_STARTER_PID
// names that thread's process, checked as it starts).
// --max-pixels lowers the drawable pixel bound. --stall has the main thread
// wait for good once the last frame is drawn ("stalling"), as a stalled
// driver would; TOLV_TEST_WATCHDOG_MS sets how long a frame may stall
// before the toy ends.
// The window, at the screen's top-left corner, is resized to each WxH in
// turn once shown, the next once the toy has drawn at it (or at the size it
// made the window instead); with --panel the control panel is then opened
// with the settings button; with --drag the mouse strokes the fluid across
// the part of the window on the screen; N frames are drawn after that, and
// the program quits, or with --until-closed says "window to close: ID" (the
// X window) and draws on until it is ended from outside; --nohup ignores
// SIGHUP first, as nohup does. It says what the window shows along the
// stroke's row, read from the screen ("window picture: N of M pixels lit"), what the
// process holds while it draws ("memory drawing: address space N MiB,
// resident M MiB"), the size the panel's fonts were baked at last ("panel
// fonts: N px") and the most it held resident ("memory peak: resident N
// MiB"). The last line says how much address space the run used above its
// start: "address space used: N MiB".
#include <SDL2/SDL.h>
#include <fcntl.h>
#include <grp.h>
#include <imgui.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/Storyboard.h"
#include "app/ViewController.h"
#include "app/headless.h"
#include "app/support/Watchdog.h"
#include "app/window_picture.h"
#include "app/window_input.h"
#include "engine/Renderer.h"
#include "platform/gpu/gpu.h"

// Allocations that cannot be had come back empty, as they do without the
// sanitizer, and freed memory is let go at once rather than held back. Leaks
// are the other tests' to find: the driver may leave what it could not make.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:quarantine_size_mb=0:detect_leaks=0";
}

namespace {

using app_test::pushMouseButton;
using app_test::pushMouseMotion;
using app_test::rootViewController;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The process's address space now and at its largest, in bytes.
std::size_t addressSpace(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  std::size_t kB = 0;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, field, length) == 0) kB = std::strtoull(line + length, nullptr, 10);
  }
  std::fclose(status);
  return kB * 1024;
}

// Sizes in the process's status file, in MiB.
std::size_t statusMiB(const char* field) { return addressSpace(field) / kMiB; }

// Counts the pixels not black in the part of the frame's drawable that is
// stretched over row `row` of the window, from its left edge to `width`.
void countDrawnRow(int width, int row, int& lit, int& sampled) {
  ViewController* vc = rootViewController();
  gpu::Drawable* drawable = vc ? vc->view().currentDrawable() : nullptr;
  if (drawable == nullptr || width <= 0) {
    lit = sampled = -1;
    return;
  }
  const gpu::Texture& picture = *drawable->texture();
  const ui::Size window = vc->view().frame().size;
  const auto y = static_cast<std::size_t>(row / window.height * static_cast<double>(picture.height()));
  const auto x =
      std::min(picture.width(), static_cast<std::size_t>(width / window.width * static_cast<double>(picture.width())));
  std::vector<std::uint8_t> pixels(picture.width() * 4);
  picture.readRows(std::min(y, picture.height() - 1), 1, pixels.data());
  lit = 0;
  sampled = static_cast<int>(x);
  for (std::size_t i = 0; i < x; ++i) lit += (pixels[i * 4] | pixels[i * 4 + 1] | pixels[i * 4 + 2]) != 0;
}

// The main thread waits for good, whatever signal comes.
[[noreturn]] void stall() {
  std::printf("stalling\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

struct WindowScript {
  std::vector<ui::Size> sizes;  // resized to in turn, each once drawn at
  int frames = 1;
  bool panel = false;
  bool drag = false;
  bool untilClosed = false;
  bool stall = false;
  std::size_t maxPixels = gpu::kMaxDrawablePixels;
  std::chrono::milliseconds watchdogLimit = app::Watchdog::kLimit;
};

int runWindow(const WindowScript& script, std::size_t start) {
  enum class Step { resize, resizing, opening, dragging, drawing } step = Step::resize;
  std::size_t sizeIndex = 0;
  int stepFrame = 0;
  // A size asked for is the window's once X has taken it; the toy sizes
  // itself for it and draws a frame at it in the same turn, and may make the
  // window smaller then, a step a turn. The next step comes once the window
  // has the size asked for, or the size the toy made it has held for a turn.
  constexpr int kSettleFrames = 1;
  constexpr int kDragFrames = 8;
  ui::Size asked, held;
  // The stroke and the row read back: on the part of the window on the
  // screen, past the corner the first frames were drawn in.
  SDL_Rect screen{0, 0, 1280, 800};
  int dragWidth = 0, dragRow = 0;
  bool measured = false;
  // What the last frame drew along the stroke's row, read from the drawable
  // before it was shown: the screen should show the same.
  int drawnLit = -1, drawnSampled = -1;
  ui::RunHooks hooks;
  hooks.windowSize = ui::Size{400, 300};
  hooks.maxFrames =
      script.untilClosed ? 0 : static_cast<int>(script.sizes.size()) * 200 + 200 + kDragFrames + script.frames;
  int lastFrame = 0;
  hooks.beforeEvents = [&](int frame) {
    lastFrame = frame;
    ViewController* vc = rootViewController();
    if (vc == nullptr) return;
    SDL_Window* window = SDL_GL_GetCurrentWindow();
    const ui::Size target = script.sizes[sizeIndex];
    switch (step) {
      case Step::resize:
        if (vc->renderer() && sizeIndex == 0) vc->renderer()->device->lowerMaxDrawablePixels(script.maxPixels);
        SDL_SetWindowPosition(window, 0, 0);
        asked = vc->view().frame().size;
        SDL_SetWindowSize(window, static_cast<int>(target.width), static_cast<int>(target.height));
        held = asked;
        stepFrame = frame;
        step = Step::resizing;
        break;
      case Step::resizing: {
        const ui::Size now = vc->view().frame().size;
        if (now != held) {
          held = now;
          stepFrame = frame;
        }
        if (now != target && (now == asked || frame < stepFrame + kSettleFrames)) break;
        if (++sizeIndex < script.sizes.size()) {
          step = Step::resize;
          break;
        }
        --sizeIndex;
        stepFrame = frame;
        SDL_GetDisplayBounds(0, &screen);
        dragWidth = static_cast<int>(std::min(now.width, static_cast<double>(screen.w)));
        dragRow = static_cast<int>(std::min(now.height, static_cast<double>(screen.h)) * 3 / 4);
        if (script.panel) {
          pushMouseButton(SDL_MOUSEBUTTONDOWN, 45, 45);
          step = Step::opening;
        } else {
          step = script.drag ? Step::dragging : Step::drawing;
        }
        break;
      }
      case Step::opening:
        if (vc->optionView().isOptionVisible()) {
          stepFrame = frame;
          step = script.drag ? Step::dragging : Step::drawing;
          break;
        }
        // A press made while no frame was drawn is pressed again.
        if ((frame - stepFrame) % 20 == 1) pushMouseButton(SDL_MOUSEBUTTONUP, 45, 45);
        if ((frame - stepFrame) % 20 == 0) pushMouseButton(SDL_MOUSEBUTTONDOWN, 45, 45);
        break;
      case Step::dragging: {
        // Left to right across the part of the window on the screen, from
        // the turn after the step before.
        const int k = frame - stepFrame - 1;
        const int x = dragWidth / 10 + dragWidth * 8 / 10 * std::min(k, kDragFrames) / kDragFrames;
        if (k == 0) pushMouseButton(SDL_MOUSEBUTTONDOWN, x, dragRow);
        else if (k <= kDragFrames) pushMouseMotion(x, dragRow);
        if (k == kDragFrames + 1) {
          pushMouseButton(SDL_MOUSEBUTTONUP, x, dragRow);
          stepFrame = frame;
          step = Step::drawing;
        }
        break;
      }
      case Step::drawing:
        if (frame >= stepFrame + script.frames && !measured) {
          // After the last frame was shown: what the window holds and what
          // the process holds, drawing at its last size.
          measured = true;
          const app_test::Picture picture = app_test::windowPicture(window, dragRow);
          std::printf("window picture: %d of %d pixels lit\n", picture.lit, picture.sampled);
          std::printf("drawn picture: %d of %d pixels lit\n", drawnLit, drawnSampled);
          std::printf("memory drawing: address space %zu MiB, resident %zu MiB\n",
                      (addressSpace("VmSize:") - start) / kMiB, statusMiB("VmRSS:"));
          if (script.untilClosed) {
            if (const unsigned long id = app_test::xWindow(window)) std::printf("window to close: %lu\n", id);
            std::fflush(stdout);
          } else if (script.stall) {
            stall();
          } else {
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
          }
        }
        break;
    }
  };
  float fontSize = 0;
  hooks.beforePresent = [&](int) {
    if (step == Step::drawing) countDrawnRow(dragWidth, dragRow, drawnLit, drawnSampled);
    if (ImGui::GetCurrentContext() == nullptr) return;
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    fontSize = atlas.Fonts.Size > 0 ? atlas.Fonts[0]->FontSize : 0;
  };
  foundation::Result<int> status = app::runWindowed(hooks, script.watchdogLimit);
  std::printf("panel fonts: %g px\n", fontSize);
  std::printf("memory peak: resident %zu MiB\n", statusMiB("VmHWM:"));
  if (!status.ok()) {
    std::fprintf(stderr, "tolv_limited_run: %s\n", status.error().description.c_str());
    return 1;
  }
  if (!measured) {
    // Where it stood says which part of the toy kept it there.
    static const char* const kSteps[] = {"resize", "resizing", "opening", "dragging", "drawing"};
    std::fprintf(stderr, "tolv_limited_run: the script did not reach its frames (at \"%s\" from frame %d to %d)\n",
                 kSteps[static_cast<int>(step)], stepFrame, lastFrame);
    return 1;
  }
  return *status;
}

// "WxH:WxH:..." into sizes of at least a pixel each.
bool parseSizes(const std::string& text, std::vector<ui::Size>& sizes) {
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find(':', at), text.size());
    int w = 0, h = 0;
    char tail = 0;
    if (std::sscanf(text.substr(at, end - at).c_str(), "%dx%d%c", &w, &h, &tail) != 2 || w < 1 || h < 1) return false;
    sizes.push_back(ui::Size{static_cast<double>(w), static_cast<double>(h)});
    at = end + 1;
  }
  return !sizes.empty();
}

int usage() {
  std::fprintf(stderr,
               "usage: tolv_limited_run BUDGET_MIB [LIMITED USER] [--max-pixels N] [--stall] --headless --size WxH "
               "...\n"
               "       tolv_limited_run BUDGET_MIB [LIMITED USER] [--max-pixels N] [--stall] --window WxH[:WxH...] "
               "--frames N [--panel] [--drag] [--until-closed] [--nohup]\n"
               "  LIMITED USER: --threads N --user UID [--others K [--take-room STEP]] [--pid-namespace] "
               "[--user-namespace]\n");
  return 2;
}

struct LimitedUser {
  rlim_t threads = 0;
  uid_t user = 0;
  int others = 0;
  std::optional<gpu::DriverStartStep> takeRoom;
  bool pidNamespace = false;
  bool userNamespace = false;
};

// The process that started this one (0 once in a pid namespace of its own,
// whose parent is outside it).
pid_t gStarter = 0;

// Killed as the thread that started it ends: a test that ends early, by a
// failure or killed at its bound, leaves no toy running. Asked again after
// each change of user, which clears it.
bool endWithStarter() { return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == gStarter; }

bool becomeUser(uid_t user) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) return false;
  // Its own /proc files stay its own, as they are for a user who started it.
  ::prctl(PR_SET_DUMPABLE, 1);
  return true;
}

void* parked(void*) {
  for (;;) ::pause();
}

// Writes to the other process, when it takes the room; its answer comes
// back on the other.
int gTakeRoom[2] = {-1, -1};

// Starts threads that wait for good until one cannot start; answers how
// many started.
int startParkedThreads(int most) {
  pthread_attr_t small;
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 64 * 1024);
  int started = 0;
  for (pthread_t thread; started < most && pthread_create(&thread, &small, parked, nullptr) == 0;) ++started;
  pthread_attr_destroy(&small);
  return started;
}

// Another process of `user`'s with `threads` threads, its first included,
// until this process ends; with `takeRoom`, it starts as many more as it
// can when asked through gTakeRoom. False when it could not have them all.
bool startOthers(uid_t user, int threads, bool takeRoom) {
  int ready[2], ask[2] = {-1, -1};
  if (::pipe(ready) != 0 || (takeRoom && ::pipe(ask) != 0)) return false;
  const pid_t parent = ::getpid();
  const pid_t other = ::fork();
  if (other < 0) return false;
  if (other == 0) {
    ::close(ready[0]);
    // Set once it is the user: a change of user clears it.
    if (!becomeUser(user) || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
    const char started = startParkedThreads(threads - 1) == threads - 1;
    (void)!::write(ready[1], &started, 1);
    char asked = 0;
    if (takeRoom && ::read(ask[0], &asked, 1) == 1) {
      const int taken = startParkedThreads(1 << 20);
      (void)!::write(ready[1], &taken, sizeof taken);
    }
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char started = 0;
  const bool told = ::read(ready[0], &started, 1) == 1;
  if (takeRoom) {
    ::close(ask[0]);
    gTakeRoom[0] = ask[1];
    gTakeRoom[1] = ready[0];
  } else {
    ::close(ready[0]);
  }
  return told && started == 1;
}

// Has the other process take the room left, and says how much it took.
void takeRoom() {
  const char ask = 1;
  int taken = -1;
  if (::write(gTakeRoom[0], &ask, 1) != 1 || ::read(gTakeRoom[1], &taken, sizeof taken) != sizeof taken) taken = -1;
  std::printf("room taken: %d threads\n", taken);
  std::fflush(stdout);
}

// Runs the rest of the program as pid 1 of a pid namespace of its own, with
// a /proc of that namespace: this process only waits for it and ends as it
// does. False when it cannot.
bool enterPidNamespace() {
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return false;
  const pid_t inside = ::fork();
  if (inside < 0) return false;
  if (inside == 0) {
    // Ended with this process, which the test may kill.
    gStarter = 0;
    return endWithStarter() && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
  }
  int status = 0;
  while (::waitpid(inside, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::kill(::getpid(), WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

bool writeFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Becomes root of a user namespace of its own, mapped to the user it is.
bool enterUserNamespace() {
  const uid_t user = ::getuid();
  const gid_t group = ::getgid();
  return ::unshare(CLONE_NEWUSER) == 0 && writeFile("/proc/self/setgroups", "deny") &&
         writeFile("/proc/self/uid_map", "0 " + std::to_string(user) + " 1") &&
         writeFile("/proc/self/gid_map", "0 " + std::to_string(group) + " 1") && ::getuid() == 0;
}

// Becomes the limited user, held to its number of processes and threads: a
// user no other process has counts only this one's threads, and the other
// process's. False when it cannot.
bool becomeLimitedUser(const LimitedUser& limited) {
  const rlimit limit{limited.threads, limited.threads};
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return false;
  if (limited.others > 0 && !startOthers(limited.user, limited.others, limited.takeRoom.has_value())) return false;
  if (limited.takeRoom) {
    gpu::setDriverStartStepForTesting([at = *limited.takeRoom, taken = false](gpu::DriverStartStep step) mutable {
      // Once: the other process has no more to take.
      if (step != at || taken) return;
      taken = true;
      takeRoom();
    });
  }
  if (limited.pidNamespace && !enterPidNamespace()) return false;
  if (!becomeUser(limited.user)) return false;
  if (limited.userNamespace && !enterUserNamespace()) return false;
  return endWithStarter();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t start = addressSpace("VmSize:");
  // A test names itself, so that one that ended before this line is
  // noticed.
  gStarter = ::getppid();
  if (const char* starter = std::getenv("TOLV_TEST_STARTER_PID")) gStarter = static_cast<pid_t>(std::atol(starter));
  if (!endWithStarter()) return 1;
  if (argc < 3) return usage();
  const std::size_t budget = std::strtoull(argv[1], nullptr, 10) * kMiB;
  if (budget > 0) {
    const rlimit limit{start + budget, start + budget};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) {
      std::perror("tolv_limited_run: setrlimit");
      return 1;
    }
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  if (args.size() >= 4 && args[0] == "--threads" && args[2] == "--user") {
    LimitedUser limited;
    limited.threads = std::strtoull(args[1].c_str(), nullptr, 10);
    limited.user = static_cast<uid_t>(std::strtoul(args[3].c_str(), nullptr, 10));
    args.erase(args.begin(), args.begin() + 4);
    for (bool more = true; more && !args.empty();) {
      if (args.size() >= 2 && args[0] == "--others") {
        limited.others = std::atoi(args[1].c_str());
        args.erase(args.begin(), args.begin() + 2);
      } else if (args.size() >= 2 && args[0] == "--take-room" && limited.others > 0) {
        const std::string& step = args[1];
        if (step == "before-trial") limited.takeRoom = gpu::DriverStartStep::beforeTrial;
        else if (step == "after-trial") limited.takeRoom = gpu::DriverStartStep::afterTrial;
        else if (step == "started") limited.takeRoom = gpu::DriverStartStep::started;
        else return usage();
        args.erase(args.begin(), args.begin() + 2);
      } else if (args[0] == "--pid-namespace" || args[0] == "--user-namespace") {
        (args[0] == "--pid-namespace" ? limited.pidNamespace : limited.userNamespace) = true;
        args.erase(args.begin());
      } else {
        more = false;
      }
    }
    if (!becomeLimitedUser(limited)) {
      std::perror("tolv_limited_run: the limited user cannot be had");
      return 77;
    }
  }
  std::size_t maxPixels = gpu::kMaxDrawablePixels;
  if (args.size() >= 2 && args[0] == "--max-pixels") {
    maxPixels = std::strtoull(args[1].c_str(), nullptr, 10);
    args.erase(args.begin(), args.begin() + 2);
  }
  const bool stalls = !args.empty() && args[0] == "--stall";
  if (stalls) args.erase(args.begin());
  std::chrono::milliseconds watchdogLimit = app::Watchdog::kLimit;
  if (const char* ms = std::getenv("TOLV_TEST_WATCHDOG_MS")) watchdogLimit = std::chrono::milliseconds(std::atoll(ms));
  int status = 0;
  if (!args.empty() && args[0] == "--headless") {
    auto options = app::parseHeadless(args);
    if (!options.ok()) {
      std::fprintf(stderr, "tolv_limited_run: %s\n", options.error().description.c_str());
      return 2;
    }
    options->maxDrawablePixels = maxPixels;
    options->watchdogLimit = watchdogLimit;
    if (stalls) {
      options->afterFrame = [last = options->frames - 1](int frame) {
        if (frame == last) stall();
      };
    }
    foundation::Status run = app::runHeadless(*options);
    if (!run.ok()) std::fprintf(stderr, "tolv_limited_run: %s\n", run.error().description.c_str());
    status = run.ok() ? 0 : 1;
  } else if (args.size() >= 4 && args[0] == "--window" && args[2] == "--frames") {
    WindowScript script;
    script.maxPixels = maxPixels;
    script.stall = stalls;
    script.watchdogLimit = watchdogLimit;
    script.frames = std::atoi(args[3].c_str());
    if (!parseSizes(args[1], script.sizes) || script.frames < 1) return usage();
    for (std::size_t i = 4; i < args.size(); ++i) {
      if (args[i] == "--panel") script.panel = true;
      else if (args[i] == "--drag") script.drag = true;
      else if (args[i] == "--until-closed") script.untilClosed = true;
      else if (args[i] == "--nohup") ::signal(SIGHUP, SIG_IGN);
      else return usage();
    }
    status = runWindow(script, start);
  } else {
    return usage();
  }
  std::printf("address space used: %zu MiB\n", (addressSpace("VmPeak:") - start) / kMiB);
  return status;
}
