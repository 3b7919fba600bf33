// The frame driver, pipeline construction and render targets on a real
// headless GPU context.
#include <cstdio>
#include <set>

#include "engine/RendererTestSupport.h"
#include "engine/shaders/Shaders.h"

namespace renderer_test {

namespace {

// Worked numbers for right 100, top 50, near 1, far -1: x scale 2/100, y scale 2/50, z scale
// 1/(far - near) = -0.5, and offsets -1, -1, 0.5.
TEST(Ortho, MapsTheDrawableToClipSpace) {
  float4x4 m = Renderer::makeOrtho(0, 100, 0, 50, 1, -1);
  EXPECT_EQ(m.columns[0], float4(0.02f, 0, 0, 0));
  EXPECT_EQ(m.columns[1], float4(0, 0.04f, 0, 0));
  EXPECT_EQ(m.columns[2], float4(0, 0, -0.5f, 0));
  EXPECT_EQ(m.columns[3], float4(-1, -1, 0.5f, 1));
}

// The grid is a fifth of the drawable, truncated (2532 / 5 gives 506). Each bloom level halves the
// one before, and the list stops once a level would be under 2 x 2 or the count limit is reached.
TEST(RenderTargetSizes, FollowTheDrawable) {
  struct Case {
    DrawableSize drawable;
    std::size_t gridWidth, gridHeight;
    std::vector<std::pair<std::size_t, std::size_t>> levels;
  } cases[] = {
      {{1170, 2532, 0}, 234, 506, {{117, 253}, {58, 126}, {29, 63}, {14, 31}, {7, 15}, {3, 7}}},
      {{2048, 2732, 0}, 409, 546, {{204, 273}, {102, 136}, {51, 68}, {25, 34}, {12, 17}, {6, 8}}},
      {{100, 100, 0}, 20, 20, {{10, 10}, {5, 5}, {2, 2}}},
      {{40, 40, 0}, 8, 8, {{4, 4}, {2, 2}}},
      {{19, 300, 0}, 3, 60, {}},  // no level is 2 x 2: bloom is skipped
  };
  for (const Case& c : cases) {
    RenderTargetSizes s = renderTargetSizes(c.drawable, 6);
    EXPECT_EQ(s.gridWidth, c.gridWidth) << c.drawable.width;
    EXPECT_EQ(s.gridHeight, c.gridHeight) << c.drawable.width;
    ASSERT_EQ(s.levels, static_cast<int>(c.levels.size())) << c.drawable.width;
    for (int i = 0; i < s.levels; ++i) {
      EXPECT_EQ(s.levelWidth[i], c.levels[i].first) << c.drawable.width << " level " << i;
      EXPECT_EQ(s.levelHeight[i], c.levels[i].second) << c.drawable.width << " level " << i;
    }
  }
  // The second argument caps the number of levels.
  EXPECT_EQ(renderTargetSizes({1170, 2532, 0}, 2).levels, 2);
}

// Construction logs the device first, then builds 26 pipelines and 26 pass descriptors, all 52 of
// them distinct objects. The compute kernel runs on a queue separate from the render queue.
TEST_F(RendererTest, ConstructionBuildsEveryPipelineOnce) {
  EXPECT_EQ(printed.find("[tolv] loadMetalInternal \nSelected Device: "), 0u) << printed;
  EXPECT_NE(printed.find(surface->device()->name()), std::string::npos);

  ASSERT_EQ(renderer->owned_pipelines_.size(), 26u);
  ASSERT_EQ(renderer->owned_pass_descriptors_.size(), 26u);
  std::set<const void*> distinct;
  for (const auto& p : renderer->owned_pipelines_) distinct.insert(p.get());
  for (const auto& d : renderer->owned_pass_descriptors_) distinct.insert(d.get());
  EXPECT_EQ(distinct.size(), 52u);
  EXPECT_EQ(renderer->owned_pipelines_[0], renderer->color_splat_pass_.pipeline);
  EXPECT_EQ(renderer->owned_pipelines_[25], renderer->line_composite_pass_.pipeline);
  ASSERT_NE(renderer->line_move_pipeline_, nullptr);
  EXPECT_EQ(renderer->line_move_pipeline_->maxTotalThreadsPerThreadgroup(), 1024u);
  ASSERT_NE(renderer->compute_command_queue_, nullptr);
  EXPECT_NE(renderer->compute_command_queue_, renderer->commandQueue);

  // Pipelines from one text differ where the table says.
  EXPECT_EQ(renderer->point_color_pass_.pipeline->colorAttachment().pixelFormat, gpu::PixelFormat::RGBA8Unorm);
  // Pipelines built from one shader text differ only in format and blending, as set per pass.
  EXPECT_EQ(renderer->point_velocity_pass_.pipeline->colorAttachment().pixelFormat, gpu::PixelFormat::RGBA16Float);
  EXPECT_FALSE(renderer->bloom_blur_pass_.pipeline->colorAttachment().blendingEnabled);
  EXPECT_TRUE(renderer->bloom_blur_add_pass_.pipeline->colorAttachment().blendingEnabled);
  EXPECT_FALSE(renderer->display_pass_.pipeline->colorAttachment().blendingEnabled);
  const auto& composite = renderer->line_composite_pass_.pipeline->colorAttachment();
  EXPECT_TRUE(composite.blendingEnabled);
  EXPECT_EQ(composite.sourceRGBBlendFactor, gpu::BlendFactor::SourceAlpha);
  EXPECT_EQ(composite.destinationRGBBlendFactor, gpu::BlendFactor::One);
  const auto& effects = renderer->effects_pass_.pipeline->colorAttachment();
  EXPECT_EQ(effects.destinationRGBBlendFactor, gpu::BlendFactor::OneMinusSourceAlpha);
  EXPECT_EQ(effects.destinationAlphaBlendFactor, gpu::BlendFactor::Zero);
}

using RendererDeathTest = RendererTest;

// A missing entry point prints its name and ends the process, and so does a shader that fails to
// compile. The threadsafe style runs each death statement in a freshly started child.
TEST_F(RendererDeathTest, MissingEntryPrintsItsNameAndStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Standard output is not what the death test reads: send the lines to stderr.
  auto toStderr = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
  EXPECT_DEATH(
      {
        engine::setPrintSink(toStderr);
        PipelinePass p;
        renderer->setRenderPipelineDescriptor(p, shaders::colorSplatText(), "fluid_vertex", "fluid_colour_fragment",
                                              gpu::PixelFormat::RGBA16Float, false, gpu::BlendFactor::Zero,
                                              gpu::BlendFactor::One, gpu::BlendFactor::Zero, gpu::BlendFactor::One);
      },
      "^Failed to load fluid_colour_fragment \n");
  EXPECT_DEATH(
      {
        engine::setPrintSink(toStderr);
        PipelinePass p;
        renderer->setRenderPipelineDescriptor(p, shaders::curlText(), "fluid_vertx", "fluid_curl_fragment",
                                              gpu::PixelFormat::RGBA16Float, false, gpu::BlendFactor::Zero,
                                              gpu::BlendFactor::One, gpu::BlendFactor::Zero, gpu::BlendFactor::One);
      },
      "^Failed to load fluid_vertx \n");
  EXPECT_DEATH(
      {
        engine::setPrintSink(toStderr);
        std::shared_ptr<gpu::ComputePipelineState> kernel;
        std::shared_ptr<gpu::CommandQueue> queue;
        renderer->setComputePipelineDescriptor(kernel, queue, shaders::lineMoveText(), "vireon_line_move");
      },
      "^Failed to loadvireon_line_move \n");
  EXPECT_DEATH(
      {
        engine::setPrintSink(toStderr);
        PipelinePass p;
        renderer->setRenderPipelineDescriptor(p, "#version 450 core\n//@ vertex v\nvoid main() { nope(); }\n", "v",
                                              "f", gpu::PixelFormat::RGBA16Float, false, gpu::BlendFactor::Zero,
                                              gpu::BlendFactor::One, gpu::BlendFactor::Zero, gpu::BlendFactor::One);
      },
      "compiling v:(.|\n)*setRenderPipelineDescriptor: Assertion `false' failed");
}

TEST_F(RendererTest, QuadTexcoordsGrowRightAndDown) {
  // A copy of the display text whose fragment shows its texture coordinate.
  std::string text = shaders::displayText();
  // Replaces the 35-character texture sample so the fragment outputs its texcoord as colour.
  text.replace(text.find("texture(colorTexture, texcoord).rgb"), 35, "vec3(texcoord, 0.0)");
  PipelinePass probe;
  renderer->setRenderPipelineDescriptor(probe, text, "cube_vertex", "cube_fragment", gpu::PixelFormat::RGBA16Float,
                                        false, gpu::BlendFactor::Zero, gpu::BlendFactor::One, gpu::BlendFactor::Zero,
                                        gpu::BlendFactor::One);
  // In an 8 x 4 target, pixel centres give a top-left of (0.5/8, 0.5/4) = (1/16, 1/8), a top-right
  // x of 15/16 and a bottom-left y of 7/8, so v grows downward.
  std::vector<float> px = runQuadPass(probe, 8, 4, {});
  Texel topLeft = at(px, 8, 0, 0), topRight = at(px, 8, 7, 0), bottomLeft = at(px, 8, 0, 3);
  EXPECT_NEAR(topLeft.r, 1 / 16.0f, 1e-3);
  EXPECT_NEAR(topLeft.g, 1 / 8.0f, 1e-3);
  EXPECT_NEAR(topRight.r, 15 / 16.0f, 1e-3);
  EXPECT_NEAR(bottomLeft.g, 7 / 8.0f, 1e-3);
}

TEST_F(RendererTest, OneFrameInFlightAcrossDrawsAndResizes) {
  sizeTo(kWidth, kHeight);
  std::vector<long> countsDuringUpdate;
  // Records the free frame slots at update time; 0 shows the single slot is held while a frame is
  // in progress.
  renderer->onUpdate = [&] { countsDuringUpdate.push_back(framesFree()); };
  frame();
  frame();
  EXPECT_EQ(countsDuringUpdate, (std::vector<long>{0, 0}));
  EXPECT_EQ(framesFree(), 1);
  EXPECT_EQ(surface->currentDrawable()->presentedCount(), 2);

  // Rebuilding the targets clears them without letting a second frame in.
  sizeTo(kWidth, kHeight);
  sizeTo(80, 60);
  EXPECT_EQ(framesFree(), 1);

  // No drawable: the model still advances and the frame still completes.
  const float before = renderer->lastDeltaMs;
  nowMs += 20;
  // With no drawable, update still runs on the 20 ms step and the slot is still returned.
  renderer->draw(false, nullptr, nullptr);
  EXPECT_EQ(renderer->lastDeltaMs, 20.0f);
  EXPECT_NE(before, 20.0f);
  EXPECT_EQ(framesFree(), 1);
}

TEST_F(RendererTest, ResizeRebuildsEveryTargetCleared) {
  sizeTo(kWidth, kHeight);
  drag(float2(80, 60), float2(6, 0), 6);
  EXPECT_NE(printed.find("darwable Size Will Change\n"), std::string::npos);

  // 100 x 100 gives grid 20 and bloom levels 10, 5 and 2, so 22 fixed targets plus 3 levels; each
  // must be cleared to opaque black.
  sizeTo(100, 100);
  ASSERT_EQ(renderer->bloomLevelCount(), 3);
  ASSERT_EQ(renderer->renderTargets.size(), 22u + 3u);
  for (const auto& t : renderer->renderTargets) {
    ASSERT_NE(t, nullptr);
    std::vector<float> px = t->readPixels();
    for (std::size_t i = 0; i < px.size(); i += 4) {
      ASSERT_EQ(px[i], 0) << t->width() << "x" << t->height();
      ASSERT_EQ(px[i + 1], 0);
      ASSERT_EQ(px[i + 2], 0);
      ASSERT_EQ(px[i + 3], 1);
    }
  }
  EXPECT_EQ(renderer->color_texture_->width(), 100u);
  EXPECT_EQ(renderer->velocity_texture_->width(), 20u);
  EXPECT_EQ(renderer->point_color_texture_->pixelFormat(), gpu::PixelFormat::RGBA8Unorm);
  EXPECT_EQ(renderer->bloom_levels_[2]->width(), 2u);

  // A larger drawable gets its full bloom pyramid back.
  sizeTo(200, 200);
  EXPECT_EQ(renderer->bloomLevelCount(), 4);
  EXPECT_EQ(renderer->bloomIterations, 6);
}

TEST_F(RendererTest, EveryGpuObjectGoesBeforeTheDeviceReleasesItsContext) {
  // A device of the renderer's own, so that the renderer drops the last
  // reference to it and its destruction releases the context.
  std::vector<std::weak_ptr<const void>> made;
  std::size_t aliveAtRelease = 0;
  bool released = false;
  // The release callback counts how many recorded objects still have an owner at the moment the
  // context goes.
  auto device = gpu::Device::create([&] {
    released = true;
    for (const auto& object : made) aliveAtRelease += !object.expired();
  });
  ASSERT_TRUE(device.ok()) << device.error().text();
  auto own = std::make_unique<StarRenderer>(std::move(device).value(), services());
  own->drawableSizeWillChange({80, 60, 0});
  nowMs += 16;
  own->draw(false, surface->currentDrawable(), nullptr);
  for (const auto* b : {&own->point_position_buffer_, &own->point_color_buffer_, &own->point_velocity_buffer_,
                        &own->point_radius_buffer_, &own->particle_velocity_buffer_, &own->line_position_buffer_,
                        &own->line_color_buffer_, &own->line_power_buffer_, &own->line_vertex_buffer_,
                        &own->quad_vertex_buffer_}) {
    // Weak references record each buffer without keeping it alive.
    made.push_back(*b);
  }
  for (const auto& t : own->renderTargets) made.push_back(t);
  for (const auto& p : own->owned_pipelines_) made.push_back(p);
  made.push_back(own->line_move_pipeline_);

  // Dropping the renderer must free every recorded object before the device's last reference goes.
  own.reset();
  EXPECT_TRUE(released);
  EXPECT_EQ(aliveAtRelease, 0u);
}

// The named targets a renderer still holds.
int heldTargets(const Renderer& r) {
  int held = 0;
  // Lists all 28 named slots, including all six bloom levels, so a leftover from any earlier size
  // would also be counted.
  for (const auto* t : {&r.noise_texture_, &r.color_texture_, &r.color_advect_texture_, &r.velocity_texture_,
                        &r.curl_texture_, &r.velocity_advect_texture_, &r.divergence_texture_,
                        &r.velocity_gradient_texture_, &r.pressure_texture_, &r.velocity_vorticity_texture_,
                        &r.pressure_fade_texture_, &r.pressure_swap_texture_, &r.bloom_texture_,
                        &r.bloom_levels_[0], &r.bloom_levels_[1], &r.bloom_levels_[2], &r.bloom_levels_[3],
                        &r.bloom_levels_[4], &r.bloom_levels_[5], &r.sunrays_mask_texture_, &r.sunrays_texture_,
                        &r.sunrays_blur_texture_, &r.height_texture_, &r.normal_texture_,
                        &r.point_color_texture_, &r.point_velocity_texture_, &r.line_textures_[0],
                        &r.line_textures_[1]}) {
    held += *t != nullptr;
  }
  return held;
}

// The GPU failing to make any one of the targets, in turn: the failure is
// printed with its reason, no half-made set is kept, frames show black
// instead of stopping, and a rebuild that fits is whole again.
TEST_F(RendererTest, ATargetThatCannotBeMadeLeavesNoHalfMadeSet) {
  sizeTo(kWidth, kHeight);
  frame();
  gpu::Device& device = *surface->device();
  std::vector<std::size_t> sizes;
  for (const auto& t : renderer->renderTargets) sizes.push_back(t->allocatedSize());
  ASSERT_EQ(sizes.size(), 25u);
  const std::size_t others = device.textureBytes() - renderer->renderTargetBytes();
  std::size_t madeBefore = 0;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "target " << k);
    // Leaves one byte too few for target k while earlier targets fit, so the rebuild fails at
    // exactly that target.
    device.limitTextureBytes(others + madeBefore + sizes[k] - 1);
    printed.clear();
    renderer->rebuildRenderTargets({kWidth, kHeight, 0});
    ASSERT_TRUE(renderer->renderTargetError().has_value());
    EXPECT_EQ(printed.find("darwable Size Will Change\nRender targets cannot be made at 160 x 120: a "), 0u) << printed;
    EXPECT_NE(printed.find("texture cannot be made: GL error 0x505 (out of memory)\n"), std::string::npos) << printed;
    EXPECT_TRUE(renderer->renderTargets.empty());
    EXPECT_EQ(heldTargets(*renderer), 0);
    EXPECT_EQ(renderer->renderTargetBytes(), 0u);
    // After the failure the device holds only the textures that are not render targets.
    EXPECT_EQ(device.textureBytes(), others);
    frame();
    std::vector<std::uint8_t> shown = surface->currentDrawable()->texture()->readBytes();
    for (std::size_t i = 0; i < shown.size(); i += 4) {
      // A frame with no targets must present pure black.
      ASSERT_EQ(shown[i] + shown[i + 1] + shown[i + 2], 0) << "pixel " << i / 4;
    }
    madeBefore += sizes[k];
  }
  // With the limit lifted, the rebuild makes all 25 targets again.
  device.limitTextureBytes(SIZE_MAX);
  renderer->rebuildRenderTargets({kWidth, kHeight, 0});
  EXPECT_FALSE(renderer->renderTargetError().has_value());
  EXPECT_EQ(renderer->renderTargets.size(), sizes.size());
  EXPECT_EQ(heldTargets(*renderer), 25);
}

// Sized for a drawable whose targets do not fit in what the GPU has: made
// smaller (the picture's shape kept) until they do, for the drawable too, in
// steps fine enough to land near the largest size that fits; and with
// nothing at all, no fluid and no stop.
TEST_F(RendererTest, TargetsThatCannotBeMadeAreFittedSmallerUntilTheyAre) {
  sizeTo(kWidth, kHeight);
  frame();
  gpu::Device& device = *surface->device();
  const std::size_t whole = renderer->renderTargetBytes();
  const std::size_t drawableBytes = surface->currentDrawable()->texture()->allocatedSize();
  const std::size_t others = device.textureBytes() - whole - drawableBytes;
  // Room for some four fifths of the pixels, the drawable still held
  // counted: the targets leave room for a drawable of their own size.
  const std::size_t limit = others + (whole + drawableBytes) * 8 / 10;
  device.limitTextureBytes(limit);
  printed.clear();
  const gpu::Extent drawn = renderer->fitToDrawable({kWidth, kHeight});
  EXPECT_NE(printed.find("Render targets cannot be made at 160 x 120: "), std::string::npos) << printed;
  ASSERT_FALSE(renderer->renderTargetError().has_value());
  EXPECT_LE(drawn.width * drawn.height, kWidth * kHeight * 8 / 10);
  // Halving would have stopped at half; a fifth at a time reaches past it.
  EXPECT_GT(drawn.width * drawn.height, kWidth * kHeight * 11 / 20);
  EXPECT_NEAR(static_cast<double>(drawn.width) / static_cast<double>(drawn.height), 4.0 / 3, 0.05);
  // The model's width follows the fitted size rather than the requested one.
  EXPECT_EQ(renderer->width, static_cast<float>(drawn.width));
  EXPECT_EQ(renderer->color_texture_->width(), drawn.width);
  EXPECT_LE(drawn.width * drawn.height, device.maxDrawablePixels());

  // The drawable follows the same fitting; a stroke across it leaves dye.
  drag(float2(drawn.width * 0.2f, drawn.height * 0.5f), float2(drawn.width * 0.1f, 0), 5);
  std::shared_ptr<gpu::Texture> shown = surface->currentDrawable()->texture();
  EXPECT_EQ(shown->width(), drawn.width);
  EXPECT_EQ(shown->height(), drawn.height);
  EXPECT_LE(device.textureBytes(), limit);
  std::vector<std::uint8_t> px = shown->readBytes();
  bool lit = false;
  // Stops at the first pixel that carries any dye.
  for (std::size_t i = 0; i < px.size() && !lit; i += 4) lit = px[i] + px[i + 1] + px[i + 2] > 0;
  EXPECT_TRUE(lit);

  // Releases this reference to the drawable so its bytes no longer count before the zero limit is
  // applied.
  shown.reset();
  device.limitTextureBytes(0);
  printed.clear();
  // With nothing able to fit, fitToDrawable records an error, drops the drawable, and frames still
  // complete.
  renderer->fitToDrawable({kWidth, kHeight});
  EXPECT_TRUE(renderer->renderTargetError().has_value());
  EXPECT_NE(printed.find("The fluid cannot be drawn: no render targets can be made\n"), std::string::npos);
  EXPECT_EQ(surface->currentDrawable(), nullptr);
  frame();
  frame();
  EXPECT_EQ(framesFree(), 1);
}

TEST_F(RendererTest, TinyDrawableDrawsNothingAndStaysAlive) {
  // A 4 x 4 drawable gives a grid under one cell, so frames must still present and return their
  // slot.
  sizeTo(4, 4);  // no simulation grid at all
  frame();
  frame();
  EXPECT_EQ(framesFree(), 1);
  // 30 x 15 gives a 6 x 3 grid whose first halving is 3 x 1, so there is no bloom level.
  sizeTo(30, 15);  // a grid but no bloom level
  EXPECT_EQ(renderer->bloomLevelCount(), 0);
  frame();
  frame();
  EXPECT_TRUE(allFinite(surface->currentDrawable()->texture()->readPixels()));
}

}  // namespace

}  // namespace renderer_test
