/*
 * Builds every GPU pipeline once at construction and encodes each frame's work onto one command
 * buffer. Point splats feed a fluid step (curl, vorticity, divergence, pressure, gradient,
 * advection), whose result goes to the drawable through either a plain display pass or an effects
 * chain (sunrays, pressure normals, bloom). Line trails can be added on top. Each PipelinePass
 * owns a render-pass descriptor that beginPass fills per frame and then empties of its target. The
 * advect textures a frame writes are what the next frame's splat passes read. Trails ping-pong
 * between two textures chosen by lineFrontBuffer, and are moved by a kernel on a second queue that
 * is awaited on the CPU.
 */
#include "engine/StarRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/Log.h"
#include "engine/shaders/Shaders.h"

using gpu::BlendFactor;
using gpu::LoadAction;
using gpu::PixelFormat;

namespace {

// Two triangles over the whole target; v grows downwards.
constexpr VertexInOut2 kQuad[6] = {
    {{1, -1, 1, 1}, {1, 1}}, {{-1, -1, 1, 1}, {0, 1}}, {{-1, 1, 1, 1}, {0, 0}},
    {{1, -1, 1, 1}, {1, 1}}, {{-1, 1, 1, 1}, {0, 0}},  {{1, 1, 1, 1}, {1, 0}},
};

// Prints an assertion-style line naming the failing member, then aborts; the flush makes the text
// reach stderr before the process ends.
[[noreturn]] void buildFailed(const char* function) {
  std::fprintf(stderr, "StarRenderer::%s: Assertion `false' failed.\n", function);
  std::fflush(stderr);
  std::abort();
}

// Two to the exponent as a float, through an int32; the bloom passes call it only with exponents
// of 0 or more, e.g. 3 gives 8.0 grid texels of stride.
float power2(int exponent) { return static_cast<float>(static_cast<std::int32_t>(std::exp2(static_cast<double>(exponent)))); }

}  // namespace

// Order matters: loadMetalInternal calls selectDevice, which makes commandQueue, before any
// pipeline exists; the quad buffer then holds the six kQuad vertices that every quadPass draws.
StarRenderer::StarRenderer(std::shared_ptr<gpu::Device> device_, engine::Services services)
    : Renderer(std::move(device_), std::move(services)) {
  loadMetalInternal();
  createModelBuffers(deviceBufferMaker());
  quad_vertex_buffer_ = device->newBuffer(sizeof(kQuad), kQuad);
}

// Drops the owned pipelines and pass descriptors here, before the base class is torn down.
StarRenderer::~StarRenderer() {
  owned_pipelines_.clear();
  owned_pass_descriptors_.clear();
}

// Only prints its name and answers true; it prepares nothing.
bool StarRenderer::UpdateMetalComputePreps() {
  engine::print("UpdateMetalComputePreps\n");
  return true;
}

void StarRenderer::loadMetalInternal() {
  logLine("[tolv] loadMetalInternal");
  selectDevice();

  const auto F16 = PixelFormat::RGBA16Float, U8 = PixelFormat::RGBA8Unorm;
  const auto One = BlendFactor::One, Zero = BlendFactor::Zero, SrcA = BlendFactor::SourceAlpha,
             OneMinusSrcA = BlendFactor::OneMinusSourceAlpha;
  struct Build {
    PipelinePass StarRenderer::*entry;
    const std::string& (*text)();
    const char* vertex;
    const char* fragment;
    PixelFormat format;
    bool blend;
    BlendFactor destinationRGB, sourceRGB, destinationAlpha, sourceAlpha;
  };
  // Each row gives the member, the shader source getter, the vertex and fragment entry points, the
  // target format, whether blending is on, and the factors in destination-RGB, source-RGB,
  // destination-alpha, source-alpha order. Rows without blending still carry Zero/One, which are
  // then not written. bloom_blur_add uses One/One, so up passes add onto their target.
  const Build builds[] = {
      {&StarRenderer::color_splat_pass_, shaders::colorSplatText, "fluid_vertex", "fluid_color_fragment", F16, false, Zero, One, Zero, One},
      {&StarRenderer::velocity_splat_pass_, shaders::colorSplatText, "fluid_vertex", "fluid_color_fragment", F16, false, Zero, One, Zero, One},
      {&StarRenderer::curl_pass_, shaders::curlText, "fluid_vertex", "fluid_curl_fragment", F16, false, Zero, One, Zero, One},
      {&StarRenderer::vorticity_pass_, shaders::vorticityText, "fluid_vertex", "fluid_vorticity_fragment", F16, false, Zero, One, Zero, One},
      {&StarRenderer::divergence_pass_, shaders::divergenceText, "fluid_vertex", "fluid_divergence_fragment", F16, false, Zero, One, Zero, One},
      {&StarRenderer::pressure_fade_pass_, shaders::fadeText, "fade_vertex", "fade_fragment", F16, false, Zero, One, Zero, One},
      {&StarRenderer::pressure_pass_, shaders::pressureText, "fluid_vertex", "fluid_pressure_fragment", F16, false, Zero, One, Zero, One},
      {&StarRenderer::gradient_pass_, shaders::gradientText, "fluid_vertex", "fluid_gradient_fragment", F16, false, Zero, One, Zero, One},
      {&StarRenderer::advect_color_pass_, shaders::advectColorText, "fluid_vertex", "fluid_advect_col_fragment", F16, false, Zero, One, Zero, One},
      {&StarRenderer::advect_velocity_pass_, shaders::advectVelocityText, "fluid_vertex", "fluid_advect_vel_fragment", F16, false, Zero, One, Zero, One},
      {&StarRenderer::display_pass_, shaders::displayText, "cube_vertex", "cube_fragment", U8, false, Zero, One, Zero, One},
      {&StarRenderer::bloom_prefilter_pass_, shaders::bloomPrefilterText, "fluid_vertex", "fluid_bloom_prefilter_fragment", F16, false, Zero, One, Zero, One},
      {&StarRenderer::bloom_blur_pass_, shaders::bloomBlurText, "fluid_bloom_vertex", "fluid_bloom_blur_fragment", F16, false, Zero, One, Zero, One},
      {&StarRenderer::bloom_blur_add_pass_, shaders::bloomBlurText, "fluid_bloom_vertex", "fluid_bloom_blur_fragment", F16, true, One, One, One, One},
      {&StarRenderer::bloom_final_pass_, shaders::bloomFinalText, "fluid_bloom_vertex", "fluid_bloom_final_fragment", F16, false, Zero, One, Zero, One},
      {&StarRenderer::sunrays_mask_pass_, shaders::sunraysMaskText, "fluid_vertex", "fluid_sunrays_mask_fragment", F16, false, Zero, One, Zero, One},
      {&StarRenderer::sunrays_pass_, shaders::sunraysText, "fluid_vertex", "fluid_sunrays_fragment", F16, false, Zero, One, Zero, One},
      {&StarRenderer::sunrays_blur_pass_, shaders::sunraysBlurText, "fluid_sunrays_blur_vertex", "fluid_sunrays_blur_fragment", F16, false, Zero, One, Zero, One},
      {&StarRenderer::height_from_pressure_pass_, shaders::heightFromPressureText, "fluid_vertex", "fluid_height_from_pressure_fragment", F16, false, Zero, One, Zero, One},
      {&StarRenderer::normal_from_height_pass_, shaders::normalFromHeightText, "fluid_vertex", "fluid_normal_from_height_fragment", F16, false, Zero, One, Zero, One},
      {&StarRenderer::effects_pass_, shaders::effectsText, "fluid_bloom_vertex", "fluid_effects_fragment", U8, true, OneMinusSrcA, One, Zero, One},
      {&StarRenderer::point_color_pass_, shaders::pointText, "vireon_particle_vertex", "vireon_particle_fragment", U8, true, One, One, One, One},
      {&StarRenderer::point_velocity_pass_, shaders::pointText, "vireon_particle_vertex", "vireon_particle_fragment", F16, true, One, One, One, One},
      {&StarRenderer::line_pass_, shaders::lineText, "line_vertex", "line_fragment", U8, true, One, SrcA, One, SrcA},
      {&StarRenderer::line_fade_pass_, shaders::fadeText, "fade_vertex", "fade_fragment", U8, false, Zero, One, Zero, One},
      {&StarRenderer::line_composite_pass_, shaders::displayText, "cube_vertex", "cube_fragment", U8, true, One, SrcA, One, SrcA},
  };
  // A failed compile, a missing entry point or a failed pipeline aborts the process, so a
  // constructed renderer has a pipeline for every row.
  for (const Build& b : builds) {
    setRenderPipelineDescriptor(this->*b.entry, b.text(), b.vertex, b.fragment, b.format, b.blend, b.destinationRGB,
                                b.sourceRGB, b.destinationAlpha, b.sourceAlpha);
    owned_pipelines_.push_back((this->*b.entry).pipeline);
  }
  // Besides the kernel's pipeline, this makes compute_command_queue_, a queue separate from
  // commandQueue.
  setComputePipelineDescriptor(line_move_pipeline_, compute_command_queue_, shaders::lineMoveText(),
                               "vireon_line_move_compute");
  // Every pass gets its own descriptor, so rows that share shaders (the two splats, blur and
  // blur-add) can still hold different targets and load actions.
  for (const Build& b : builds) {
    auto descriptor = std::make_shared<gpu::RenderPassDescriptor>();
    (this->*b.entry).descriptor = descriptor;
    owned_pass_descriptors_.push_back(descriptor);
  }
}

void StarRenderer::setRenderPipelineDescriptor(PipelinePass& entry, const std::string& source,
                                               const char* vertexName, const char* fragmentName,
                                               PixelFormat format, bool blendingEnabled,
                                               BlendFactor destinationRGB, BlendFactor sourceRGB,
                                               BlendFactor destinationAlpha, BlendFactor sourceAlpha) {
  // The source is compiled on every call, so a source shared by several rows is compiled once per
  // row.
  auto library = device->newLibrary(source);
  if (!library.ok()) {
    engine::print("%s", std::string(library.error().description).c_str());
    buildFailed("setRenderPipelineDescriptor");
  }
  std::shared_ptr<gpu::Function> vertex = (*library)->newFunction(vertexName);
  std::shared_ptr<gpu::Function> fragment = (*library)->newFunction(fragmentName);
  // A missing entry point prints its name and aborts directly, without buildFailed's message.
  if (!vertex) {
    engine::print("Failed to load %s \n", vertexName);
    std::abort();
  }
  if (!fragment) {
    engine::print("Failed to load %s \n", fragmentName);
    std::abort();
  }
  gpu::RenderPipelineDescriptor d;
  d.vertexFunction = vertex;
  d.fragmentFunction = fragment;
  auto& a = d.colorAttachments[0];
  a.pixelFormat = format;
  a.blendingEnabled = blendingEnabled;
  // The blend operations and factors are written only when blending is on; otherwise the
  // descriptor keeps its defaults.
  if (blendingEnabled) {
    a.rgbBlendOperation = gpu::BlendOperation::Add;
    a.destinationRGBBlendFactor = destinationRGB;
    a.sourceRGBBlendFactor = sourceRGB;
    a.alphaBlendOperation = gpu::BlendOperation::Add;
    a.destinationAlphaBlendFactor = destinationAlpha;
    a.sourceAlphaBlendFactor = sourceAlpha;
  }
  auto state = device->newRenderPipelineState(d);
  if (!state.ok()) {
    engine::print("%s", std::string(state.error().description).c_str());
    buildFailed("setRenderPipelineDescriptor");
  }
  entry.pipeline = *state;
}

void StarRenderer::setComputePipelineDescriptor(std::shared_ptr<gpu::ComputePipelineState>& pipeline,
                                                std::shared_ptr<gpu::CommandQueue>& queue,
                                                const std::string& source, const char* kernelName) {
  auto library = device->newLibrary(source);
  if (!library.ok()) {
    engine::print("%s", std::string(library.error().description).c_str());
    buildFailed("setComputePipelineDescriptor");
  }
  std::shared_ptr<gpu::Function> kernel = (*library)->newFunction(kernelName);
  if (!kernel) {
    engine::print("Failed to load%s \n", kernelName);
    std::abort();
  }
  auto state = device->newComputePipelineState(kernel);
  if (!state.ok()) {
    engine::print("%s", std::string(state.error().description).c_str());
    buildFailed("setComputePipelineDescriptor");
  }
  pipeline = *state;
  // Each call makes a new queue into `queue`; here it runs once, for the line kernel.
  queue = device->newCommandQueue();
}

// --- Frame driver ---

bool StarRenderer::drawableSizeWillChange(DrawableSize size) {
  // The projection maps pixel coordinates, x from 0 to width and y from 0 to height, to clip
  // space; the targets are rebuilt before reset runs, and reset's result is the answer.
  drawableSize = size;
  projection = makeOrtho(0, static_cast<float>(size.width), 0, static_cast<float>(size.height), 1, -1);
  rebuildRenderTargets(size);
  return reset(static_cast<float>(size.width), static_cast<float>(size.height));
}

void StarRenderer::draw(bool, gpu::Drawable* drawable, const gpu::Texture*) {
  // The semaphore starts at one and is signalled when a makeCommandBuffer buffer completes, so
  // this blocks until the previous frame is done and update never runs with two frames in flight.
  waitForFrame();
  std::shared_ptr<gpu::CommandBuffer> cb = makeCommandBuffer();
  update();
  std::shared_ptr<gpu::Texture> target = drawableTexture(drawable);
  // Fluid and trails are encoded only when the drawable has a texture and the targets exist;
  // trails also need linesEnabled and a nonzero lineNum.
  if (target && targetsReady()) {
    encodeFluidPasses(*cb, target);
    if (linesEnabled && lineNum != 0) encodeLineTrails(*cb, target);
  } else if (target) {
    // No fluid to show: black, not what the drawable held before.
    clearTextures({target}, *cb);
  }
  // Reached on every path, even when nothing was encoded, so the buffer completes and returns the
  // semaphore unit; without it the next draw would wait forever.
  presentAndCommit(*cb, drawable);
}

// A drawable under five pixels a side has no simulation grid, and targets the
// GPU could not make are none: nothing to draw.
bool StarRenderer::targetsReady() const { return velocity_texture_ && color_texture_ && line_textures_[0]; }

// One grid texel in texture coordinates, e.g. a 32×24 grid gives (0.03125, 0.041667).
float2 StarRenderer::gridTexelSize() const { return float2(1.0f / gridSize.x, 1.0f / gridSize.y); }

gpu::RenderCommandEncoder& StarRenderer::beginPass(gpu::CommandBuffer& cb, PipelinePass& pass,
                                                   const std::shared_ptr<gpu::Texture>& target, const char* label,
                                                   LoadAction load) {
  // The clear colour only takes effect when load is Clear; Store keeps the result for later passes
  // to sample.
  auto& a = pass.descriptor->colorAttachments[0];
  a.texture = target;
  a.loadAction = load;
  a.clearColor = {0, 0, 0, 1};
  a.storeAction = gpu::StoreAction::Store;
  gpu::RenderCommandEncoder& e = cb.renderCommandEncoder(*pass.descriptor);
  // The pass holds its target from here; the descriptor, kept for the next
  // frame, must not keep a target alive past a rebuild.
  a.texture.reset();
  e.setLabel(label);
  e.setRenderPipelineState(pass.pipeline);
  // Culling is off, so quads and lines draw whatever their winding.
  e.setCullMode(gpu::CullMode::None);
  return e;
}

void StarRenderer::quadPass(gpu::CommandBuffer& cb, PipelinePass& pass, const std::shared_ptr<gpu::Texture>& target,
                            const char* label, std::initializer_list<std::shared_ptr<gpu::Texture>> textures,
                            PassBytes fragmentBytes, PassBytes vertexBytes) {
  gpu::RenderCommandEncoder& e = beginPass(cb, pass, target, label);
  // Vertex slot 0 holds the quad and slot 1 the optional vertex bytes; textures bind from fragment
  // slot 0 in list order; a PassBytes with null data is not bound.
  e.setVertexBuffer(quad_vertex_buffer_, 0, 0);
  if (vertexBytes.data) e.setVertexBytes(vertexBytes.data, vertexBytes.length, 1);
  std::uint32_t slot = 0;
  for (const auto& t : textures) e.setFragmentTexture(t, slot++);
  if (fragmentBytes.data) e.setFragmentBytes(fragmentBytes.data, fragmentBytes.length, 0);
  e.drawPrimitives(gpu::PrimitiveType::Triangle, 0, 6);
  e.endEncoding();
}

// --- Fluid ---

void StarRenderer::encodeFluidPasses(gpu::CommandBuffer& cb, const std::shared_ptr<gpu::Texture>& drawable) {
  // The last frame's milliseconds in seconds, e.g. 16 ms gives 0.016.
  const float dt = lastDeltaMs * 0.001f;
  const UniformTexel texel{gridTexelSize()};

  // The point textures must be written first: the two splat passes below combine them with last
  // frame's advected colour and velocity.
  encodeSplatPoints(cb);
  quadPass(cb, color_splat_pass_, color_texture_, "Draw FluidColor", {color_advect_texture_, point_color_texture_});
  quadPass(cb, velocity_splat_pass_, velocity_texture_, "Draw Fluid Velocity",
           {velocity_advect_texture_, point_velocity_texture_});
  quadPass(cb, curl_pass_, curl_texture_, "Draw Fluid Curl", {velocity_texture_}, bytesOf(texel));
  const UniformVorticity vorticityUniform{gridTexelSize(), vorticity, dt};
  quadPass(cb, vorticity_pass_, velocity_vorticity_texture_, "Draw Fluid Vorticity",
           {velocity_texture_, curl_texture_}, bytesOf(vorticityUniform));
  quadPass(cb, divergence_pass_, divergence_texture_, "Draw FluidColor", {velocity_vorticity_texture_},
           bytesOf(texel));
  // Until pressureHistoryValid is set, no solve runs and the fade pass reads the divergence in
  // place of a pressure texture; it stays true once the first fluid frame is encoded.
  if (pressureHistoryValid) solvePressure(cb);
  const UniformFade fade{pressure};
  quadPass(cb, pressure_fade_pass_, pressure_fade_texture_, "Draw Fluid Pressure(Fade)",
           {pressureHistoryValid ? pressure_texture_ : divergence_texture_}, bytesOf(fade));
  pressureHistoryValid = true;
  quadPass(cb, gradient_pass_, velocity_gradient_texture_, "Draw Fluid Gradient",
           {pressure_texture_, velocity_vorticity_texture_}, bytesOf(texel));
  const UniformAdvect advectVelocity{gridTexelSize(), dt, velocityDiffusion};
  quadPass(cb, advect_velocity_pass_, velocity_advect_texture_, "Draw Fluid Adevect Velocity",
           {velocity_gradient_texture_, velocity_gradient_texture_}, bytesOf(advectVelocity));
  const UniformAdvect advectColor{gridTexelSize(), dt, colorDiffusion};
  quadPass(cb, advect_color_pass_, color_advect_texture_, "Draw Fluid Adevect Color",
           {color_texture_, velocity_advect_texture_}, bytesOf(advectColor));

  // Any one of the four effect flags routes through the effects composite; with none set, the
  // colour field is drawn straight onto the drawable.
  if (usingBloom || use_shading_pressure || usingSunrays || usingShading) {
    encodeEffects(cb, drawable);
  } else {
    quadPass(cb, display_pass_, drawable, "Draw Fluid Main", {color_texture_});
  }
}

void StarRenderer::encodeSplatPoints(gpu::CommandBuffer& cb) {
  // Exactly the records this frame's step wrote: particles, then strokes.
  const std::size_t n = static_cast<std::size_t>(splatPointsWritten());
  point_uniform_.finalM = projection;
  point_uniform_.screen_size = gridDiagonal;
  struct PointDraw {
    PipelinePass* pass;
    const std::shared_ptr<gpu::Texture>* target;
    const char* label;
    const std::shared_ptr<gpu::Buffer>* values;
  } draws[] = {
      {&point_color_pass_, &point_color_texture_, "Draw Vireon Point Color", &point_color_buffer_},
      {&point_velocity_pass_, &point_velocity_texture_, "Draw Vireon Point Velocity", &point_velocity_buffer_},
  };
  // Both passes draw the same positions and radii with the same uniform; only the values at vertex
  // slot 1 and the target differ.
  for (const PointDraw& d : draws) {
    gpu::RenderCommandEncoder& e = beginPass(cb, *d.pass, *d.target, d.label);
    e.setVertexBuffer(point_position_buffer_, 0, 0);
    e.setVertexBuffer(*d.values, 0, 1);
    e.setVertexBuffer(point_radius_buffer_, 0, 2);
    e.setVertexBytes(&point_uniform_, sizeof(point_uniform_), 3);
    e.drawPrimitives(gpu::PrimitiveType::Point, 0, n);
    e.endEncoding();
  }
}

void StarRenderer::solvePressure(gpu::CommandBuffer& cb) {
  // Without iteration, one pass turns the faded pressure and the divergence into
  // pressure_texture_.
  if (!usePressureIteration) {
    encodePressurePass(cb);
    return;
  }
  const UniformTexel texel{gridTexelSize()};
  const int P = pressureIterations;
  for (int k = 0; k < P; ++k) {
    // The last iteration always lands in pressure_texture_.
    const auto& target = (P - 1 - k) % 2 == 0 ? pressure_texture_ : pressure_swap_texture_;
    const auto& previous = (P - 1 - (k - 1)) % 2 == 0 ? pressure_texture_ : pressure_swap_texture_;
    quadPass(cb, pressure_pass_, target, "Solve Pressure Iterative",
             {k == 0 ? pressure_fade_texture_ : previous, divergence_texture_}, bytesOf(texel));
  }
}

void StarRenderer::encodePressurePass(gpu::CommandBuffer& cb) {
  const UniformTexel texel{gridTexelSize()};
  quadPass(cb, pressure_pass_, pressure_texture_, "Draw Fluid Pressure", {pressure_fade_texture_, divergence_texture_},
           bytesOf(texel));
}

// --- Effects ---

void StarRenderer::encodeEffects(gpu::CommandBuffer& cb, const std::shared_ptr<gpu::Texture>& drawable) {
  // Each enabled effect writes only its own textures; the composite always runs and reads all
  // five, with flags saying which are live.
  if (usingSunrays) encodeSunrays(cb);
  if (use_shading_pressure) encodePressureNormals(cb);
  if (usingBloom && bloomLevelCount() > 0) encodeBloom(cb);
  encodeEffectsComposite(cb, drawable);
}

void StarRenderer::encodeSunrays(gpu::CommandBuffer& cb) {
  quadPass(cb, sunrays_mask_pass_, sunrays_mask_texture_, "Sunrays Mask", {color_texture_});
  const UniformSunrays rays{1.0f};
  quadPass(cb, sunrays_pass_, sunrays_texture_, "Sunrays", {sunrays_mask_texture_}, bytesOf(rays));
  // A separable blur: horizontal into the blur texture, then vertical back into sunrays_texture_,
  // which the composite reads.
  const UniformSunraysBlur horizontal{float2(1.0f / gridSize.x, 0)};
  quadPass(cb, sunrays_blur_pass_, sunrays_blur_texture_, "Sunrays Blur Horizontal", {sunrays_texture_}, {},
           bytesOf(horizontal));
  const UniformSunraysBlur vertical{float2(0, 1.0f / gridSize.y)};
  quadPass(cb, sunrays_blur_pass_, sunrays_texture_, "Sunrays Blur Vertical", {sunrays_blur_texture_}, {},
           bytesOf(vertical));
}

void StarRenderer::encodePressureNormals(gpu::CommandBuffer& cb) {
  const UniformHeightFromPressure heightUniform{2.0f};
  quadPass(cb, height_from_pressure_pass_, height_texture_, "Height from Pressure", {pressure_texture_},
           bytesOf(heightUniform));
  // The texel step here comes from width and height, not from gridSize.
  const UniformNormalFromHeight normal{float2(1.0f / width, 1.0f / height), 2.0f};
  quadPass(cb, normal_from_height_pass_, normal_texture_, "Normal from Height", {height_texture_}, bytesOf(normal));
}

void StarRenderer::encodeBloom(gpu::CommandBuffer& cb) {
  // The 0.0001 keeps 0.25 / knee finite when the threshold or soft knee is zero; e.g. threshold
  // 0.6 and soft knee 0.7 give knee 0.4201 and curve (0.1799, 0.8402, 0.5951).
  const float knee = bloomThreshold * bloomSoftKnee + 0.0001f;
  const UniformBloomPrefilter prefilter{float3(bloomThreshold - knee, knee * 2, 0.25f / knee), bloomThreshold};
  quadPass(cb, bloom_prefilter_pass_, bloom_texture_, "Bloom Prefilter", {color_texture_}, bytesOf(prefilter));

  const int L = bloomLevelCount();
  // Down chain: level 0 blurs the prefiltered bloom texture and each next level blurs the one
  // before, at a stride of 2^i grid texels.
  for (int i = 0; i < L; ++i) {
    const UniformBloomVertex texel{float2(power2(i) / gridSize.x, power2(i) / gridSize.y)};
    quadPass(cb, bloom_blur_pass_, bloom_levels_[i], "Bloom Blur Down", {i == 0 ? bloom_texture_ : bloom_levels_[i - 1]},
             {}, bytesOf(texel));
  }
  // Each up pass clears its level first, then adds the blurred level above.
  for (int j = L - 1; j >= 1; --j) {
    // With L = 3, j = 2 adds level 2 into level 1 and j = 1 adds level 1 into level 0, at strides
    // of 8 and 4 grid texels.
    const UniformBloomVertex texel{float2(power2(j + 1) / gridSize.x, power2(j + 1) / gridSize.y)};
    quadPass(cb, bloom_blur_add_pass_, bloom_levels_[j - 1], "Bloom Blur Up", {bloom_levels_[j]}, {}, bytesOf(texel));
  }
  const UniformBloomVertex texel{float2(2.0f / gridSize.x, 2.0f / gridSize.y)};
  const UniformBloomFinal final{bloomIntensity};
  // The final pass overwrites the prefilter output in bloom_texture_ with level 0 scaled by
  // bloomIntensity, at a stride of 2 grid texels.
  quadPass(cb, bloom_final_pass_, bloom_texture_, "Bloom Final", {bloom_levels_[0]}, bytesOf(final), bytesOf(texel));
}

void StarRenderer::encodeEffectsComposite(gpu::CommandBuffer& cb, const std::shared_ptr<gpu::Texture>& drawable) {
  const UniformBloomVertex texel{gridTexelSize()};
  // Bloom counts as on only when levels exist, the same test encodeEffects uses before encoding
  // the bloom passes.
  const UniformFluidEffects effects{float2(4.0f, 4.0f), gridTexelSize(), usingShading ? 1 : 0,
                                    use_shading_pressure ? 1 : 0, (usingBloom && bloomLevelCount() > 0) ? 1 : 0,
                                    usingSunrays ? 1 : 0};
  // The texture slot order, 0 to 4, is what the effects shader samples; reordering it would mix up
  // its inputs.
  quadPass(cb, effects_pass_, drawable, "Draw Fluid With Effects",
           {color_texture_, bloom_texture_, noise_texture_, sunrays_texture_, normal_texture_}, bytesOf(effects),
           bytesOf(texel));
}

// --- Line trails ---

void StarRenderer::encodeLineTrails(gpu::CommandBuffer& cb, const std::shared_ptr<gpu::Texture>& drawable) {
  // Clamped so the dispatch and the draw cover at most kLineCapacity lines; a negative lineNum
  // gives zero.
  const int lines = std::clamp(lineNum, 0, engine::kLineCapacity);
  // The kernel runs now, on its own queue, so it samples the fields the
  // previous frame left: this frame's passes are encoded but not committed.
  std::shared_ptr<gpu::CommandBuffer> compute = compute_command_queue_->commandBuffer();
  gpu::ComputeCommandEncoder& e = compute->computeCommandEncoder();
  e.setComputePipelineState(line_move_pipeline_);
  e.setBuffer(line_position_buffer_, 0, 0);
  e.setBuffer(line_color_buffer_, 0, 1);
  e.setBuffer(line_power_buffer_, 0, 2);
  e.setBuffer(line_vertex_buffer_, 0, 3);
  const UniformVireonLine uniform{float2(width, height), lines, diagonal, lineWidth * 0.5f, lastDeltaMs,
                                  lineFade, lineDamping};
  e.setBytes(&uniform, sizeof(uniform), 4);
  e.setTexture(velocity_texture_, 0);
  e.setTexture(color_texture_, 1);
  // Enough full groups to cover every line, e.g. T = 256 and 1000 lines give 4 groups and 1024
  // threads; the uniform carries the real count. Zero lines give zero groups.
  const std::uint64_t T = line_move_pipeline_->maxTotalThreadsPerThreadgroup();
  const std::uint64_t G = (T + static_cast<std::uint64_t>(lines) - 1) / T;
  e.dispatchThreadgroups(G, T);
  e.endEncoding();
  compute->commit();
  // The CPU waits here, so line_vertex_buffer_ holds the moved vertices before encodeLines draws
  // from it.
  compute->waitUntilCompleted();

  // The previous trails are faded into the current texture, new lines are drawn over them, and the
  // result is loaded over the fluid already on the drawable.
  encodeLineFade(cb);
  encodeLines(cb);
  const auto& current = line_textures_[lineFrontBuffer ? 0 : 1];
  gpu::RenderCommandEncoder& composite = beginPass(cb, line_composite_pass_, drawable, "Draw Vireon Line", LoadAction::Load);
  composite.setVertexBuffer(quad_vertex_buffer_, 0, 0);
  composite.setFragmentTexture(current, 0);
  composite.drawPrimitives(gpu::PrimitiveType::Triangle, 0, 6);
  composite.endEncoding();
  // The flip makes this frame's texture the previous one for the next frame's fade.
  lineFrontBuffer = !lineFrontBuffer;
}

// Carries the previous frame's trails into the current texture through the fade pipeline, with
// lineFade.
void StarRenderer::encodeLineFade(gpu::CommandBuffer& cb) {
  const auto& current = line_textures_[lineFrontBuffer ? 0 : 1];
  const auto& previous = line_textures_[lineFrontBuffer ? 1 : 0];
  const UniformFade fade{lineFade};
  quadPass(cb, line_fade_pass_, current, "Draw Fade", {previous}, bytesOf(fade));
}

void StarRenderer::encodeLines(gpu::CommandBuffer& cb) {
  const auto& current = line_textures_[lineFrontBuffer ? 0 : 1];
  const int lines = std::clamp(lineNum, 0, engine::kLineCapacity);
  line_matrix_.finalM = projection;
  gpu::RenderCommandEncoder& e = beginPass(cb, line_pass_, current, "Draw Line", LoadAction::Load);
  e.setVertexBuffer(line_vertex_buffer_, 0, 0);
  e.setVertexBytes(&line_matrix_, sizeof(line_matrix_), 1);
  // Six vertices, two triangles, per line, e.g. 100 lines draw 600 vertices.
  e.drawPrimitives(gpu::PrimitiveType::Triangle, 0, 6 * static_cast<std::size_t>(lines));
  e.endEncoding();
}
