// The effect shaders and the effects chain on a real headless context.
#include <algorithm>
#include <cstring>

#include "engine/RendererTestSupport.h"

namespace effects_test {

namespace {

// Checks the effect shaders one pass at a time, then checks how the renderer chains them in a
// recorded frame, on a headless GPU context. Each shader test uploads small N×N textures, runs a
// single pass through runQuadPass with packed uniform structs, and compares one or more read-back
// texels with a CPU formula. The chain tests call encodeFluidPasses on a fresh command buffer,
// trim the recorded passes to those after the colour advection, and check labels, targets, sources
// and the composite's flags. The last test renders whole frames with effects off and compares the
// drawable with the dye texture.
constexpr int N = 8;

Texel uniformTexel(float r, float g, float b, float a) { return {r, g, b, a}; }

class EffectShaderTest : public RendererTest {
 protected:
  // Fills the whole N×N texture with one texel, so every tap of a pass reads the same value and
  // edge clamping cannot change the result.
  std::shared_ptr<gpu::Texture> flat(Texel t) {
    return texture(N, N, [t](int, int) { return t; });
  }
};

TEST_F(EffectShaderTest, PrefilterKeepsOnlyTheBrightPartWithAlphaZero) {
  // The knee is half the threshold plus a small epsilon: 0.4 gives 0.2001, and the epsilon keeps
  // the 0.25 / knee term in the curve finite.
  const float threshold = 0.4f, knee = threshold * 0.5f + 0.0001f;
  // The curve packs (threshold − knee, 2·knee, 0.25/knee), which here is about (0.1999, 0.4002,
  // 1.2494), with the threshold passed separately.
  const UniformBloomPrefilter u{float3(threshold - knee, knee * 2, 0.25f / knee), threshold};
  struct Case {
    Texel in;
  } cases[] = {{{0, 0, 0, 1}}, {{0.1f, 0.05f, 0, 1}}, {{0.5f, 0.3f, 0.1f, 1}}, {{2, 1, 0.5f, 1}}};
  for (const Case& c : cases) {
    std::vector<float> px = runQuadPass(renderer->bloom_prefilter_pass_, N, N, {flat(c.in)}, &u, sizeof u);
    // For the input (0.5, 0.3, 0.1), the brightness is 0.5 and rq = clamp(0.3001, 0, 0.4002) =
    // 0.3001. The curve then gives 1.2494 · 0.3001² ≈ 0.1125, which beats 0.5 − 0.4 = 0.1, so k ≈
    // 0.225 and r ≈ 0.1125.
    const float br = std::max({c.in.r, c.in.g, c.in.b});
    float rq = std::clamp(br - u.curve.x, 0.0f, u.curve.y);
    rq = u.curve.z * rq * rq;
    // A dim input such as 0.1 gets rq = 0 and br − threshold < 0, so k = 0 and the output is
    // black. A bright input of 2 gets max(0.2001, 1.6) / 2 = 0.8.
    const float k = std::max(rq, br - threshold) / std::max(br, 0.0001f);
    Texel got = at(px, N, 4, 4);
    EXPECT_NEAR(got.r, c.in.r * k, 2e-3) << br;
    EXPECT_NEAR(got.g, c.in.g * k, 2e-3) << br;
    // The prefilter discards the input alpha of 1 and writes 0.
    EXPECT_EQ(got.a, 0) << br;
    if (br == 0) {
      EXPECT_EQ(got.r, 0);
    }
  }
}

TEST_F(EffectShaderTest, BlurAndFinalAverageFourNeighbours) {
  // Red grows with x, green with 2y and alpha with x + y, all linearly. The mean of the left/right
  // or up/down taps is then exactly the centre value.
  auto field = [](int x, int y) { return Texel{float(x), float(y * 2), 1, float(x + y)}; };
  // The vertex uniform is one texel step in each axis, which places the four taps on the immediate
  // neighbours.
  const UniformBloomVertex v{float2(1.0f / N, 1.0f / N)};
  const UniformBloomFinal f{0.4f};
  std::vector<float> blur = runQuadPass(renderer->bloom_blur_pass_, N, N, {texture(N, N, field)}, nullptr, 0, &v, sizeof v);
  std::vector<float> final = runQuadPass(renderer->bloom_final_pass_, N, N, {texture(N, N, field)}, &f, sizeof f, &v, sizeof v);
  // Away from the edges the four taps are the four neighbours: their mean is the centre here.
  for (int y = 1; y < N - 1; ++y) {
    for (int x = 1; x < N - 1; ++x) {
      EXPECT_NEAR(at(blur, N, x, y).r, x, 2e-3);
      EXPECT_NEAR(at(blur, N, x, y).a, x + y, 1e-2);
      // The final pass reads the same four taps and scales the mean by the uniform 0.4, so green
      // at row y is 0.4 · 2y.
      EXPECT_NEAR(at(final, N, x, y).g, 0.4f * y * 2, 1e-2);
    }
  }
  EXPECT_NEAR(at(blur, N, 0, 4).r, (0 + 0 + 1 + 0) / 4.0f, 2e-3);  // the left tap clamps to the edge
}

TEST_F(EffectShaderTest, SunraysMaskRaysAndBlur) {
  // The brightness values straddle the mask's saturation point: 0.03 gives alpha 1 − 0.6 = 0.4,
  // while 0.04 and above give the floor 1 − 0.8 = 0.2.
  for (float br : {0.0f, 0.01f, 0.03f, 0.04f, 0.5f, 4.0f}) {
    std::vector<float> px =
        runQuadPass(renderer->sunrays_mask_pass_, N, N, {flat(uniformTexel(br, br / 2, 0, 0.3f))});
    const float a = at(px, N, 2, 2).a;
    EXPECT_NEAR(a, 1.0f - std::min(br * 20, 0.8f), 2e-3) << br;
    EXPECT_GE(a, 0.2f - 1e-3);
    EXPECT_LE(a, 1.0f);
    // Red passes through unchanged; the tolerance grows with br so that br = 4 is checked
    // relatively.
    EXPECT_NEAR(at(px, N, 2, 2).r, br, 2e-3 * std::max(1.0f, br));
  }
  // A uniform mask: every one of the 17 samples reads the same alpha.
  const UniformSunrays rays{1.0f};
  std::vector<float> px = runQuadPass(renderer->sunrays_pass_, N, N, {flat(uniformTexel(0, 0, 0, 0.5f))}, &rays, sizeof rays);
  // A base weight of 1 plus sixteen further samples weighted by powers of 0.95 sums to 1 + (1 −
  // 0.95^16)/0.05 ≈ 12.20. Multiplied by alpha 0.5 and then 0.7, this gives about 4.27.
  const float expected = 0.5f * (1 + (1 - std::pow(0.95f, 16.0f)) / 0.05f) * 0.7f;
  EXPECT_NEAR(at(px, N, 4, 4).r, expected, 1e-2);
  // A corner texel gets the same value, because a uniform mask makes the result independent of
  // where the rays are traced.
  EXPECT_NEAR(at(px, N, 0, 7).r, expected, 1e-2);
  EXPECT_EQ(at(px, N, 4, 4).a, 1);

  // Horizontal blur: 4/3 of a texel each side, bilinear between neighbours.
  auto field = [](int x, int) { return Texel{float(x * x), 0, 0, 1}; };
  const UniformSunraysBlur h{float2(1.0f / N, 0)};
  std::vector<float> blur = runQuadPass(renderer->sunrays_blur_pass_, N, N, {texture(N, N, field)}, nullptr, 0, &h, sizeof h);
  auto sample = [](float x) {  // bilinear in x, clamped
    x = std::clamp(x, 0.0f, float(N - 1));
    int x0 = int(x);
    int x1 = std::min(x0 + 1, N - 1);
    float f = x - x0;
    return x0 * x0 * (1 - f) + x1 * x1 * f;
  };
  for (int x = 2; x < N - 2; ++x) {
    // At x = 3 the taps read 9 at the centre, 1·(1/3) + 4·(2/3) = 3 at 1.667, and 16·(2/3) +
    // 25·(1/3) = 19 at 4.333, giving about 10.41. Columns 0, 1, 6 and 7 are skipped because their
    // outer taps would clamp.
    const float want = sample(x) * 0.29411764f + sample(x - 4 / 3.0f) * 0.35294117f + sample(x + 4 / 3.0f) * 0.35294117f;
    EXPECT_NEAR(at(blur, N, x, 3).r, want, 0.02f * want + 0.02f) << x;
  }
}

TEST_F(EffectShaderTest, HeightAndNormalMaps) {
  const UniformHeightFromPressure hs{2.0f};
  struct Case {
    float pressure, height;
  } cases[] = {{0, 0.5f}, {0.1f, 0.7f}, {-0.1f, 0.3f}, {0.5f, 1}, {-3, 0}};
  for (const Case& c : cases) {
    std::vector<float> px =
        runQuadPass(renderer->height_from_pressure_pass_, N, N, {flat(uniformTexel(c.pressure, 0, 0, 1))}, &hs, sizeof hs);
    EXPECT_NEAR(at(px, N, 3, 3).r, c.height, 2e-3) << c.pressure;
    EXPECT_NEAR(at(px, N, 3, 3).b, c.height, 2e-3);
  }
  const UniformNormalFromHeight n{float2(1.0f / N, 1.0f / N), 2.0f};
  // A flat height field has no gradient, so every texel, corners included, encodes the same
  // straight-up normal.
  std::vector<float> px = runQuadPass(renderer->normal_from_height_pass_, N, N, {flat(uniformTexel(0.7f, 0, 0, 1))}, &n, sizeof n);
  for (int i : {0, 3, 7}) {
    Texel t = at(px, N, i, i);
    EXPECT_NEAR(t.r, 0.5f, 1e-3);
    EXPECT_NEAR(t.g, 0.5f, 1e-3);
    EXPECT_NEAR(t.b, 0.0f, 1e-3);
    EXPECT_EQ(t.a, 1);
  }
}

TEST_F(EffectShaderTest, CompositionFlags) {
  const Texel dye{0.5f, 0.25f, 0.125f, 1};
  auto color = flat(dye), bloom = flat({0.2f, 0.2f, 0.2f, 1}), noise = flat({0, 0, 0, 1}),
       sunrays = flat({0.5f, 0, 0, 1}), normal = flat({0.5f, 0.5f, 1, 1});
  // The gamma curve is the sRGB-style encode 1.055·c^(1/2.4) − 0.055, floored at 0. The bloom
  // cases feed it the bloom value minus 1/255.
  auto gamma = [](float c) { return std::max(1.055f * std::pow(std::max(c, 0.0f), 0.416666667f) - 0.055f, 0.0f); };
  struct Case {
    int shading, pressure, bloom, sunrays;
    float3 expected;
  } cases[] = {
      {0, 0, 0, 0, {0.5f, 0.25f, 0.125f}},  // plain: (c, max channel)
      {1, 0, 0, 0, {0.5f, 0.25f, 0.125f}},  // a flat dye has no gradient to shade
      {0, 0, 0, 1, {0.25f, 0.125f, 0.0625f}},
      {0, 0, 1, 0, {0.5f + gamma(0.2f - 1 / 255.0f), 0.25f + gamma(0.2f - 1 / 255.0f), 0.125f + gamma(0.2f - 1 / 255.0f)}},
      {0, 0, 1, 1, {0.25f + gamma(0.1f - 1 / 255.0f), 0.125f + gamma(0.1f - 1 / 255.0f), 0.0625f + gamma(0.1f - 1 / 255.0f)}},
  };
  const UniformBloomVertex v{float2(1.0f / N, 1.0f / N)};
  for (const Case& c : cases) {
    const UniformFluidEffects u{float2(4, 4), float2(1.0f / N, 1.0f / N), c.shading, c.pressure, c.bloom, c.sunrays};
    std::vector<float> px =
        runQuadPass(renderer->effects_pass_, N, N, {color, bloom, noise, sunrays, normal}, &u, sizeof u, &v, sizeof v);
    Texel t = at(px, N, 4, 4);
    // The tolerance is one and a half 8-bit steps, which allows for rounding of the output.
    const float tolerance = 1.5f / 255;
    EXPECT_NEAR(t.r, std::min(c.expected.x, 1.0f), tolerance) << c.shading << c.pressure << c.bloom << c.sunrays;
    EXPECT_NEAR(t.g, std::min(c.expected.y, 1.0f), tolerance);
    EXPECT_NEAR(t.b, std::min(c.expected.z, 1.0f), tolerance);
    // Alpha is expected to be the largest colour channel, clamped to 1 like the colour.
    EXPECT_NEAR(t.a, std::min(std::max({c.expected.x, c.expected.y, c.expected.z}), 1.0f), tolerance);
  }
}

// --- The chain as recorded ---

class EffectsChainTest : public RendererTest {
 protected:
  void SetUp() override {
    RendererTest::SetUp();
    // sizeTo rebuilds the renderer's textures for the given grid, which also sets the number of
    // bloom levels.
    sizeTo(kWidth, kHeight);  // a 32 x 24 grid: three bloom levels
  }
  // Holds the recorded passes with the composite's uniform struct; the struct stays zeroed if no
  // matching bytes were set.
  struct Encoded {
    std::vector<RecordedPass> passes;
    UniformFluidEffects effects{};
  };
  Encoded encode() {
    auto cb = renderer->commandQueue->commandBuffer();
    renderer->encodeFluidPasses(*cb, surface->currentDrawable()->texture());
    Encoded e{recordedPasses(*cb), {}};
    // The composite's fragment bytes are the last fragment bytes recorded.
    for (const gpu::Command& c : cb->commands()) {
      // Every fragment-bytes command with the struct's size overwrites e.effects, so the
      // composite's bytes win only because they are recorded last.
      if (c.op == gpu::Command::Op::SetFragmentBytes && c.dataLength == sizeof(UniformFluidEffects)) {
        std::memcpy(&e.effects, cb->bytes(c).data(), sizeof e.effects);
      }
    }
    // The buffer is committed after inspection, so the frame actually runs and the renderer's
    // per-frame state advances.
    cb->commit();
    // Only the picture's passes: everything after the colour advection.
    auto advect = std::find_if(e.passes.begin(), e.passes.end(),
                               [](const RecordedPass& p) { return p.label == "Draw Fluid Adevect Color"; });
    // The colour advection label must be present, because everything up to and including it is
    // erased.
    e.passes.erase(e.passes.begin(), advect + 1);
    return e;
  }
  static std::vector<std::string> labels(const std::vector<RecordedPass>& passes) {
    std::vector<std::string> out;
    for (const auto& p : passes) out.push_back(p.label);
    return out;
  }
};

TEST_F(EffectsChainTest, DefaultOptionsRunSunraysBloomAndComposite) {
  ASSERT_EQ(renderer->bloomLevelCount(), 3);
  Encoded e = encode();
  EXPECT_EQ(labels(e.passes),
            (std::vector<std::string>{"Sunrays Mask", "Sunrays", "Sunrays Blur Horizontal", "Sunrays Blur Vertical",
                                      "Bloom Prefilter", "Bloom Blur Down", "Bloom Blur Down", "Bloom Blur Down",
                                      "Bloom Blur Up", "Bloom Blur Up", "Bloom Final", "Draw Fluid With Effects"}));
  StarRenderer& r = *renderer;
  // bloom_levels_ is indexed from the largest level down; the down passes walk it forward and the
  // up passes walk it back.
  const auto& levels = r.bloom_levels_;
  // Targets and sources of the pyramid; every pass clears first, the up passes too.
  struct Step {
    const gpu::Texture *target, *source;
  } steps[] = {
      {r.sunrays_mask_texture_.get(), r.color_texture_.get()},  {r.sunrays_texture_.get(), r.sunrays_mask_texture_.get()},
      {r.sunrays_blur_texture_.get(), r.sunrays_texture_.get()}, {r.sunrays_texture_.get(), r.sunrays_blur_texture_.get()},
      {r.bloom_texture_.get(), r.color_texture_.get()},          {levels[0].get(), r.bloom_texture_.get()},
      {levels[1].get(), levels[0].get()},                        {levels[2].get(), levels[1].get()},
      {levels[1].get(), levels[2].get()},                        {levels[0].get(), levels[1].get()},
      {r.bloom_texture_.get(), levels[0].get()},
  };
  // Only the first texture of each pass is checked as its source, and the composite is not in this
  // table.
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(e.passes[i].target, steps[i].target) << e.passes[i].label << " " << i;
    ASSERT_FALSE(e.passes[i].textures.empty());
    EXPECT_EQ(e.passes[i].textures[0], steps[i].source) << e.passes[i].label << " " << i;
    EXPECT_EQ(e.passes[i].load, gpu::LoadAction::Clear);
  }
  const RecordedPass& composite = e.passes.back();
  EXPECT_EQ(composite.target, surface->currentDrawable()->texture().get());
  // The composite binds its inputs in the fixed order colour, bloom, noise, sunrays, normal,
  // matching the order EffectShaderTest passes them.
  EXPECT_EQ(composite.textures, (std::vector<const gpu::Texture*>{r.color_texture_.get(), r.bloom_texture_.get(),
                                                                  r.noise_texture_.get(), r.sunrays_texture_.get(),
                                                                  r.normal_texture_.get()}));
  EXPECT_EQ(e.effects.use_shading_color, 1);
  EXPECT_EQ(e.effects.use_shading_pressure, 0);
  EXPECT_EQ(e.effects.use_bloom, 1);
  EXPECT_EQ(e.effects.use_sunrays, 1);
}

TEST_F(EffectsChainTest, SwitchesChooseThePasses) {
  // With these calls the arguments read as shading, bloom, sunrays. Shading alone adds no
  // pre-passes, only the composite.
  renderer->setFluidEffects(true, false, false);
  Encoded shadingOnly = encode();
  EXPECT_EQ(labels(shadingOnly.passes), std::vector<std::string>{"Draw Fluid With Effects"});
  EXPECT_EQ(shadingOnly.effects.use_shading_color, 1);
  EXPECT_EQ(shadingOnly.effects.use_bloom + shadingOnly.effects.use_sunrays + shadingOnly.effects.use_shading_pressure, 0);

  renderer->setFluidEffects(false, false, true);
  // Pressure shading is a separate public flag, and it adds the height and normal passes after the
  // sunrays chain.
  renderer->use_shading_pressure = true;
  EXPECT_EQ(labels(encode().passes),
            (std::vector<std::string>{"Sunrays Mask", "Sunrays", "Sunrays Blur Horizontal", "Sunrays Blur Vertical",
                                      "Height from Pressure", "Normal from Height", "Draw Fluid With Effects"}));

  renderer->use_shading_pressure = false;
  renderer->setFluidEffects(false, false, false);
  // With every effect off, the composite is replaced by the plain display pass.
  EXPECT_EQ(labels(encode().passes), std::vector<std::string>{"Draw Fluid Main"});

  // One bloom level: one down pass, no up pass.
  renderer->setFluidEffects(false, true, false);
  renderer->bloomIterations = 1;
  // bloomIterations takes effect only when sizeTo rebuilds the pyramid.
  sizeTo(kWidth, kHeight);
  EXPECT_EQ(labels(encode().passes), (std::vector<std::string>{"Bloom Prefilter", "Bloom Blur Down", "Bloom Final",
                                                               "Draw Fluid With Effects"}));
  // No bloom level at all: bloom is skipped and the composite leaves it out.
  renderer->bloomIterations = 6;
  sizeTo(30, 15);
  Encoded none = encode();
  EXPECT_EQ(labels(none.passes), std::vector<std::string>{"Draw Fluid With Effects"});
  // With zero levels, the composite's bloom flag is cleared as well as its passes being skipped.
  EXPECT_EQ(none.effects.use_bloom, 0);
}

// With effects off, the drawable must equal the dye texture, clamped to [0, 1] and quantised to 8
// bits, with opaque alpha.
TEST_F(RendererTest, EffectsOffShowExactlyTheDye) {
  sizeTo(kWidth, kHeight);
  renderer->setFluidEffects(false, false, false);
  renderer->setFluidParticles(true, 150, 0.98f, 0.02f, 1, 0);
  for (int i = 0; i < 5; ++i) frame();
  std::vector<float> dye = renderer->color_texture_->readPixels();
  std::vector<float> shown = surface->currentDrawable()->texture()->readPixels();
  float brightest = 0;
  for (std::size_t i = 0; i < dye.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      // The 0.6/255 margin covers rounding to the nearest 8-bit step.
      ASSERT_NEAR(shown[i + c], std::clamp(dye[i + c], 0.0f, 1.0f), 0.6f / 255) << i / 4;
      brightest = std::max(brightest, dye[i + c]);
    }
    ASSERT_EQ(shown[i + 3], 1);
  }
  // This guards against a blank frame passing trivially: the particles must have put visible dye
  // on screen.
  EXPECT_GT(brightest, 0.1f);
}

}  // namespace

}  // namespace effects_test
