// Runs the toy, headless or in its window, with its address space limited
// from inside: the budget counts from what the process holds as it starts,
// so a sanitized build (which maps its shadow memory first) is held to a
// budget as a plain one is. For the tests of the toy under memory limits.
//
// Usage: tolv_limited_run BUDGET_MIB [--max-pixels N] --headless --size WxH [--frames N] ...
//        tolv_limited_run BUDGET_MIB [--max-pixels N] --window WxH --frames N [--panel]
// A budget of 0 sets no limit. --max-pixels lowers the drawable pixel bound.
// The window is resized to WxH once shown; with --panel the control panel is
// opened with the settings button; N frames are drawn after that, then the
// program quits, saying the size the panel's fonts were baked at last
// ("panel fonts: N px"). The last line says how much address space the run
// used above its start: "address space used: N MiB".
#include <SDL2/SDL.h>
#include <imgui.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/Storyboard.h"
#include "app/ViewController.h"
#include "app/headless.h"
#include "app/window_input.h"
#include "engine/Renderer.h"

// Allocations that cannot be had come back empty, as they do without the
// sanitizer, and freed memory is let go at once rather than held back. Leaks
// are the other tests' to find: the driver may leave what it could not make.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:quarantine_size_mb=0:detect_leaks=0";
}

namespace {

using app_test::pushMouseButton;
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

int runWindow(int width, int height, int frames, bool panel, std::size_t maxPixels) {
  enum class Step { resize, resizing, opening, drawing } step = Step::resize;
  int stepFrame = 0;
  ui::RunHooks hooks;
  hooks.windowSize = ui::Size{400, 300};
  // A bound: X takes a new size, and the panel opens, within a few frames.
  hooks.maxFrames = 200 + frames;
  hooks.beforeEvents = [&](int frame) {
    ViewController* vc = rootViewController();
    if (vc == nullptr) return;
    switch (step) {
      case Step::resize:
        if (vc->renderer()) vc->renderer()->device->lowerMaxDrawablePixels(maxPixels);
        SDL_SetWindowSize(SDL_GL_GetCurrentWindow(), width, height);
        step = Step::resizing;
        break;
      case Step::resizing:
        if (vc->view().frame().width() != width || vc->view().frame().height() != height) break;
        stepFrame = frame;
        if (!panel) {
          step = Step::drawing;
          break;
        }
        pushMouseButton(SDL_MOUSEBUTTONDOWN, 45, 45);
        step = Step::opening;
        break;
      case Step::opening:
        if (vc->optionView().isOptionVisible()) {
          stepFrame = frame;
          step = Step::drawing;
          break;
        }
        // A press made while no frame was drawn is pressed again.
        if ((frame - stepFrame) % 20 == 1) pushMouseButton(SDL_MOUSEBUTTONUP, 45, 45);
        if ((frame - stepFrame) % 20 == 0) pushMouseButton(SDL_MOUSEBUTTONDOWN, 45, 45);
        break;
      case Step::drawing:
        if (frame >= stepFrame + frames) {
          SDL_Event quit{};
          quit.type = SDL_QUIT;
          SDL_PushEvent(&quit);
        }
        break;
    }
  };
  float fontSize = 0;
  hooks.beforePresent = [&fontSize](int) {
    if (ImGui::GetCurrentContext() == nullptr) return;
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    fontSize = atlas.Fonts.Size > 0 ? atlas.Fonts[0]->FontSize : 0;
  };
  foundation::Result<int> status = app::runWindowed(hooks);
  std::printf("panel fonts: %g px\n", fontSize);
  if (!status.ok()) {
    std::fprintf(stderr, "tolv_limited_run: %s\n", status.error().description.c_str());
    return 1;
  }
  if (step != Step::drawing) {
    std::fprintf(stderr, "tolv_limited_run: the script did not reach its frames\n");
    return 1;
  }
  return *status;
}

int usage() {
  std::fprintf(stderr,
               "usage: tolv_limited_run BUDGET_MIB [--max-pixels N] --headless --size WxH [--frames N] ...\n"
               "       tolv_limited_run BUDGET_MIB [--max-pixels N] --window WxH --frames N [--panel]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t start = addressSpace("VmSize:");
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
  std::size_t maxPixels = gpu::kMaxDrawablePixels;
  if (args.size() >= 2 && args[0] == "--max-pixels") {
    maxPixels = std::strtoull(args[1].c_str(), nullptr, 10);
    args.erase(args.begin(), args.begin() + 2);
  }
  int status = 0;
  if (!args.empty() && args[0] == "--headless") {
    auto options = app::parseHeadless(args);
    if (!options.ok()) {
      std::fprintf(stderr, "tolv_limited_run: %s\n", options.error().description.c_str());
      return 2;
    }
    options->maxDrawablePixels = maxPixels;
    foundation::Status run = app::runHeadless(*options);
    if (!run.ok()) std::fprintf(stderr, "tolv_limited_run: %s\n", run.error().description.c_str());
    status = run.ok() ? 0 : 1;
  } else if (args.size() >= 4 && args[0] == "--window" && args[2] == "--frames") {
    int width = 0, height = 0;
    const int frames = std::atoi(args[3].c_str());
    if (std::sscanf(args[1].c_str(), "%dx%d", &width, &height) != 2 || width < 1 || height < 1 || frames < 1) {
      return usage();
    }
    status = runWindow(width, height, frames, args.size() > 4 && args[4] == "--panel", maxPixels);
  } else {
    return usage();
  }
  std::printf("address space used: %zu MiB\n", (addressSpace("VmPeak:") - start) / kMiB);
  return status;
}
