// The toy under an address-space limit, headless and in a real window with
// the control panel open, at sizes past what it draws at once: the limit
// falls from what the size needs towards what the toy needs at all, and
// every run ends with status 0, saying how it was drawn smaller. The limits
// are measured, not guessed: each size's need is what its run takes above a
// run of the same size drawn at a few pixels, so the test holds wherever the
// shader compiler's own need lies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/panel/fonts.h"
#include "testing/VirtualDisplay.h"

namespace {

namespace fs = std::filesystem;

struct Run {
  bool exited = false;
  int status = -1;  // the exit status, or the signal
  std::string output;
  std::size_t usedMiB = 0;

  bool ok() const { return exited && status == 0; }
  bool says(const std::string& text) const { return output.find(text) != std::string::npos; }
  // The size the panel's fonts were baked at, last (0: none; -1: not said).
  float fontPixels() const {
    const std::string said = "panel fonts: ";
    const std::size_t at = output.rfind(said);
    return at == std::string::npos ? -1 : std::strtof(output.c_str() + at + said.size(), nullptr);
  }
  // The last size the fluid was said to be drawn at (0 when never said).
  std::size_t drawnPixels() const {
    const std::string said = "the fluid is drawn at ";
    const std::size_t at = output.rfind(said);
    std::size_t w = 0, h = 0;
    if (at == std::string::npos || std::sscanf(output.c_str() + at + said.size(), "%zu x %zu", &w, &h) != 2) return 0;
    return w * h;
  }
};

// Runs the toy with `budgetMiB` of address space above its start (0: no
// limit), in a data home of the test's own.
Run runLimited(std::size_t budgetMiB, const std::vector<std::string>& args, const fs::path& home) {
  std::vector<std::string> argv = {TOLV_LIMITED_RUN, std::to_string(budgetMiB)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  for (std::string& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> environment = {"TOLV_HOME=" + (home / "home").string(),
                                          "TOLV_KEYCHAIN_HOME=" + (home / "keychain").string()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string(*e).starts_with("TOLV_")) environment.push_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  Run run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, TOLV_LIMITED_RUN, &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    run.output = std::string("not started: ") + std::strerror(spawned);
    return run;
  }
  // The run ends by itself after its frames; this waits for its end of
  // output, and no longer than a generous bound.
  pollfd wait{out[0], POLLIN, 0};
  for (int turns = 0; turns < 1000000 && ::poll(&wait, 1, 600000) > 0; ++turns) {
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  run.exited = WIFEXITED(status);
  run.status = run.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  const std::string used = "address space used: ";
  if (const std::size_t at = run.output.rfind(used); at != std::string::npos) {
    run.usedMiB = std::strtoull(run.output.c_str() + at + used.size(), nullptr, 10);
  }
  return run;
}

std::string describe(const Run& run, std::size_t budgetMiB) {
  return (budgetMiB ? "under " + std::to_string(budgetMiB) + " MiB" : std::string("without a limit")) + ", " +
         (run.exited ? "status " : "signal ") + std::to_string(run.status) + ":\n" + run.output;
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
  const Run floor = runLimited(0, tiny, home);
  ASSERT_TRUE(floor.ok()) << describe(floor, 0);
  const Run whole = runLimited(0, c.args, home);
  ASSERT_TRUE(whole.ok()) << describe(whole, 0);
  EXPECT_FALSE(whole.says("cannot be made")) << describe(whole, 0);
  const std::size_t wholePixels = whole.drawnPixels();
  // The panel's text is drawn at the drawable's scale: its fonts are baked
  // no larger, and within their bound, however wide the window.
  if (c.window) {
    EXPECT_LE(whole.fontPixels(), panel::Fonts::kLargestSize) << describe(whole, 0);
  }
  ASSERT_GT(wholePixels, 0u) << describe(whole, 0);
  ASSERT_GT(whole.usedMiB, floor.usedMiB + 100) << "the size needs little: " << describe(whole, 0);
  const std::size_t need = whole.usedMiB - floor.usedMiB;
  std::printf("[ %s ] the size takes %zu MiB over the same size drawn at a few pixels (%zu MiB)\n", c.name, need,
              floor.usedMiB);
  // Whatever the window: the targets and the drawable of the largest size
  // drawn (some 420 MiB), the panel's fonts within their bound, little else.
  EXPECT_LE(need, 512u) << describe(whole, 0);

  for (double f : c.fractions) {
    const std::size_t budget = floor.usedMiB + static_cast<std::size_t>(f * static_cast<double>(need));
    const Run run = runLimited(budget, c.args, home);
    SCOPED_TRACE(testing::Message() << f << " of " << need << " MiB over " << floor.usedMiB);
    EXPECT_TRUE(run.ok()) << describe(run, budget);
    EXPECT_TRUE(run.says("Render targets cannot be made at ") || run.says("The drawable cannot be made at "))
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

}  // namespace
