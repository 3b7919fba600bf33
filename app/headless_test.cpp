/*
 * Tests the headless run from its arguments to the files it writes. The tests cover parsing with
 * the forms it accepts and refuses, a run that writes its last frame or reports a failed write, a
 * child process whose output has no reader, PNG writing band by band checked against stb_image,
 * drawing fitted under a lowered pixel bound, and the renderer's first-launch settings. Each test
 * writes into a temporary directory named with the process id and removes it at the end. GPU runs
 * silence the engine's print sink first and restore it last.
 */
#include "app/headless.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/FluidSettings.h"
#include "app/png.h"
#include "engine/Log.h"
#include "platform/gpu/surface.h"
#include "testing/ChildProcess.h"

namespace headless_test {

namespace {

// Copies the literals into strings, the form parseHeadless takes.
std::vector<std::string> words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(HeadlessArguments, ParseOrSayWhatIsWrong) {
  // A full valid set: two drags, fractional coordinates accepted, screenshot path kept as given.
  auto ok = app::parseHeadless(
      words({"--headless", "--size", "160x120", "--frames", "30", "--drag", "10,20:150.5,100", "--drag", "0,0:1,1",
             "--screenshot", "out.png"}));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->width, 160);
  EXPECT_EQ(ok->height, 120);
  EXPECT_EQ(ok->frames, 30);
  ASSERT_EQ(ok->drags.size(), 2u);
  EXPECT_EQ(ok->drags[0].from, float2(10, 20));
  EXPECT_EQ(ok->drags[0].to, float2(150.5f, 100));
  EXPECT_EQ(ok->screenshot, "out.png");
  // Without --frames, as many as the demo draws.
  auto frames = app::parseHeadless(words({"--headless", "--size", "8000x8000"}));
  ASSERT_TRUE(frames.ok()) << frames.error().text();
  // The default is app::kDefaultFrames, 120.
  EXPECT_EQ(frames->frames, 120);

  // Each refused argument list pairs with a fragment that must appear in the error's description;
  // the fragment is also the failure message.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {words({"--size", "10x10", "--frames", "1"}), "--headless"},
      {words({"--headless", "--frames", "1"}), "--size is required"},
      {words({"--headless", "--size", "0x10", "--frames", "1"}), "--size"},
      {words({"--headless", "--size", "10x", "--frames", "1"}), "--size"},
      {words({"--headless", "--size", "10x10x", "--frames", "1"}), "--size"},
      {words({"--headless", "--size", "9000x10", "--frames", "1"}), "--size"},
      {words({"--headless", "--size", "10x10", "--frames", "-3"}), "--frames"},
      {words({"--headless", "--size", "10x10", "--frames", "1", "--drag", "1,2:3"}), "--drag"},
      {words({"--headless", "--size", "10x10", "--frames", "1", "--drag", "nan,2:3,4"}), "--drag"},
      // So far off that a stroke's length overflows: refused, not a stopped program.
      {words({"--headless", "--size", "10x10", "--frames", "1", "--drag", "0,0:1e30,0"}), "--drag"},
      {words({"--headless", "--size", "10x10", "--frames", "1", "--screenshot"}), "needs a value"},
      {words({"--headless", "--size", "10x10", "--frames", "1", "--fast", "1"}), "unknown option --fast"},
  };
  for (const Case& c : cases) {
    auto parsed = app::parseHeadless(c.args);
    // ASSERT stops at the first case that parses, so the find below never reads an error from a
    // successful result.
    ASSERT_FALSE(parsed.ok()) << c.error;
    EXPECT_NE(parsed.error().description.find(c.error), std::string::npos) << parsed.error().text();
  }
  std::vector<std::string> many = words({"--headless", "--size", "10x10", "--frames", "1"});
  // Each stroke has the form accepted above, so only their number, eleven, can be why the list is
  // refused.
  for (int i = 0; i < 11; ++i) many.insert(many.end(), {"--drag", "1,1:2,2"});
  EXPECT_FALSE(app::parseHeadless(many).ok());
}

TEST(HeadlessRun, WritesTheLastFrameOrReportsWhyNot) {
  // Drops the run's printed lines for the test's length; the sink is reset to nullptr at the end.
  engine::setPrintSink([](std::string_view) {});
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("tolv_headless_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  app::HeadlessOptions o;
  o.width = 48;
  o.height = 32;
  o.frames = 6;
  // One stroke along row 16 of 32, from x 4 to 44, inside the surface.
  o.drags = {{{4, 16}, {44, 16}}};
  o.screenshot = (dir / "frame.png").string();
  // 48x32 is far under the pixel bound, so the frame is drawn, and written, at the size asked for.
  ASSERT_TRUE(app::runHeadless(o).ok());
  int w = 0, h = 0, channels = 0;
  // stbi_info reads only the header, enough to check the written size.
  ASSERT_TRUE(stbi_info(o.screenshot->c_str(), &w, &h, &channels));
  EXPECT_EQ(w, 48);
  EXPECT_EQ(h, 32);

  // The "missing" directory is never created, so the write fails and the error says "cannot
  // write".
  o.screenshot = (dir / "missing" / "frame.png").string();
  foundation::Status failed = app::runHeadless(o);
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(failed.error().description.find("cannot write"), std::string::npos);
  std::filesystem::remove_all(dir);
  engine::setPrintSink(nullptr);
}

// The program's output gone before its first line (`tolv --headless ... |
// head -0`): the run draws its frames, writes its screenshot and ends with
// status 0, its lines dropped.
TEST(HeadlessRun, AnOutputWithoutAReaderEndsNothing) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tolv_headless_pipe_" + std::to_string(::getpid()));
  // Clears whatever an earlier process with the same pid left, so the screenshot checked is this
  // run's.
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  const std::string shot = (dir / "frame.png").string();
  int out[2];
  // O_CLOEXEC keeps these descriptors out of any process started without passing them explicitly.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  std::vector<std::string> args = {TOLV_PROGRAM, "--headless", "--size", "32x32",
                                   "--frames", "3", "--screenshot", shot};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = {"TOLV_HOME=" + (dir / "home").string(),
                                          "TOLV_KEYCHAIN_HOME=" + (dir / "keychain").string()};
  // The child gets only the two TOLV_ variables set above, pointing into the temporary directory;
  // every other parent variable passes through.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TOLV_")) environment.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A negative result is the negated error number, hence strerror(-pid) below.
  const pid_t pid = testkit::spawnTied(TOLV_PROGRAM, argv.data(), envp.data(), {-1, out[1], out[1]});
  ::close(out[1]);
  ASSERT_GT(pid, 0) << std::strerror(-pid);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "status " + std::to_string(status));
  int w = 0, h = 0, channels = 0;
  EXPECT_TRUE(stbi_info(shot.c_str(), &w, &h, &channels));
  fs::remove_all(dir);
}

// A picture written a band at a time is the picture, whole, whatever the
// bands: each asked for is within the band's bytes.
TEST(Png, WrittenABandAtATimeReadsBackWhole) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("tolv_png_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Each channel is its own function of x and y; at x 2, y 3 the bytes are 11, 10, 9 and alpha
  // 255-(2^3) = 254. The cast wraps larger values.
  auto pixel = [](std::size_t x, std::size_t y, std::size_t c) {
    return static_cast<std::uint8_t>(c == 3 ? 255 - (x ^ y) : x * (c + 1) + y * (3 - c));
  };
  struct Case {
    std::size_t width, height;
  } cases[] = {{1, 1}, {3, 7}, {1500, 1000}};
  for (const Case& c : cases) {
    const std::string path = (dir / "picture.png").string();
    std::size_t largestBand = 0, rowsRead = 0;
    foundation::Status written =
        app::writePng(path, c.width, c.height, [&](std::size_t first, std::size_t count, std::uint8_t* out) {
          largestBand = std::max(largestBand, count * c.width * 4);
          for (std::size_t y = first; y < first + count; ++y) {
            for (std::size_t x = 0; x < c.width; ++x) {
              for (std::size_t k = 0; k < 4; ++k) *out++ = pixel(x, y, k);
            }
          }
          // Bands must come in order with no gap or overlap; rowsRead is where the next must
          // start.
          EXPECT_EQ(first, rowsRead);
          rowsRead += count;
        });
    ASSERT_TRUE(written.ok()) << written.error().text();
    EXPECT_EQ(rowsRead, c.height);
    EXPECT_LE(largestBand, app::kPngBandBytes);
    int w = 0, h = 0, channels = 0;
    // Asks stb_image for four channels, so the comparison below indexes RGBA whatever the file
    // holds.
    unsigned char* png = stbi_load(path.c_str(), &w, &h, &channels, 4);
    ASSERT_NE(png, nullptr) << c.width << "x" << c.height;
    EXPECT_EQ(static_cast<std::size_t>(w), c.width);
    EXPECT_EQ(static_cast<std::size_t>(h), c.height);
    std::size_t wrong = 0;
    for (std::size_t y = 0; y < c.height; ++y) {
      for (std::size_t x = 0; x < c.width; ++x) {
        for (std::size_t k = 0; k < 4; ++k) wrong += png[(y * c.width + x) * 4 + k] != pixel(x, y, k);
      }
    }
    stbi_image_free(png);
    EXPECT_EQ(wrong, 0u) << c.width << "x" << c.height;
  }
  // No directory, no file: an error, and the generic callback ignores whatever it is passed.
  EXPECT_FALSE(app::writePng((dir / "none" / "picture.png").string(), 4, 4, [](auto...) {}).ok());
  std::filesystem::remove_all(dir);
}

// A surface with more pixels than a drawable is given (the bound brought down,
// as the test draws no large frames): drawn at the fitted size, whose picture
// is what the screenshot holds, with the drag landing in it.
TEST(HeadlessRun, ASurfacePastThePixelBoundIsDrawnFitted) {
  engine::setPrintSink([](std::string_view) {});
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("tolv_headless_bound_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  app::HeadlessOptions o;
  o.width = 8000;
  o.height = 6000;
  o.frames = 6;
  // 40*30 = 1200 pixels with the surface's 4:3 shape, so the fitted size is exactly 40x30.
  o.maxDrawablePixels = 40 * 30;
  // y 3000 of 6000 lands on row 15 of 30; x 2000 to 6000 becomes 10 to 30.
  o.drags = {{{2000, 3000}, {6000, 3000}}};
  o.screenshot = (dir / "frame.png").string();
  ASSERT_TRUE(app::runHeadless(o).ok());
  int w = 0, h = 0, channels = 0;
  unsigned char* png = stbi_load(o.screenshot->c_str(), &w, &h, &channels, 4);
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(w, 40);
  EXPECT_EQ(h, 30);
  // The stroke across the middle dyed the picture's middle row.
  int lit = 0;
  for (int x = 0; x < w; ++x) {
    const unsigned char* p = png + (15 * w + x) * 4;
    // A pixel counts as lit when any of red, green or blue is nonzero.
    lit += p[0] + p[1] + p[2] > 0;
  }
  stbi_image_free(png);
  EXPECT_GT(lit, 0);
  std::filesystem::remove_all(dir);
  engine::setPrintSink(nullptr);
}

TEST(HeadlessRun, DrawsWithTheSettingsAFreshUserSees) {
  engine::setPrintSink([](std::string_view) {});
  auto surface = gpu::HeadlessSurface::create(40, 30);
  ASSERT_TRUE(surface.ok()) << surface.error().text();
  auto clock = std::make_shared<std::uint64_t>(0);
  // Built directly, not through runHeadless, so its settings fields can be read after a frame.
  auto renderer = app::makeHeadlessRenderer((*surface)->device(), clock);
  renderer->drawableSizeWillChange({40, 30, 0});
  *clock += 16;
  renderer->draw(false, (*surface)->currentDrawable(), nullptr);

  // A default-constructed FluidSettings holds the first-launch values compared field by field.
  const FluidSettings first;
  const StarRenderer& r = *renderer;
  EXPECT_EQ(r.fingerRadius, first.fingerRadius);
  EXPECT_EQ(r.vorticity, first.vorticity);
  EXPECT_EQ(r.pressure, first.pressure);
  EXPECT_EQ(r.colorDiffusion, first.colorDiffusion);
  EXPECT_EQ(r.velocityDiffusion, first.velocityDiffusion);
  EXPECT_EQ(r.splatForce, first.splatForce);
  EXPECT_EQ(r.particleNum, first.particleNum);
  EXPECT_EQ(r.particleRadius, first.particleRadius);
  EXPECT_EQ(r.damping, first.damping);
  EXPECT_EQ(r.particleFrequency, first.particleFrequency);
  EXPECT_EQ(r.renderPoint, first.renderPoint);
  EXPECT_EQ(r.usingShading, first.usingShading);
  EXPECT_EQ(r.usingBloom, first.usingBloom);
  EXPECT_EQ(r.usingSunrays, first.usingSunrays);
  EXPECT_EQ(r.lineNum, first.lineNum);
  // The renderer is destroyed while the print sink still drops lines.
  renderer.reset();
  engine::setPrintSink(nullptr);
}

}  // namespace

}  // namespace headless_test
