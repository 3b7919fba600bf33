/*
 * Records render and compute commands into a CommandBuffer and replays them as OpenGL calls when
 * the buffer is committed. Encoder calls append Command records to commands_, and inline bytes
 * (uniform data and pass labels) are copied into arena_ with the offset kept in the record. On
 * commit, replay uploads the whole arena into one uniform buffer, walks the records issuing GL
 * calls, and then runs the scheduled and completed handlers. Only one encoder may be open at a
 * time, and recording is accepted only before commit. CommandQueue pools buffers and hands a
 * completed one out again once no caller holds it.
 */
#include <epoxy/gl.h>

#include <algorithm>
#include <cstring>

#include "platform/gpu/gpu.h"
#include "platform/gpu/internal.h"

namespace gpu {
namespace {

// Count of texture and sampler units that are cleared at each pass and rebound at each draw; bits
// 0..7 of a pipeline's repeatSlots_ map onto these units.
constexpr int kTextureSlots = 8;
// Fragment bytes at index n bind to uniform binding 8 + n, while vertex and compute bytes bind at
// n itself, so the two kinds stay apart for indices below 8.
constexpr int kFragmentBytesBase = 8;  // must match the prelude of device.cpp

// The fallback return is reached only for a value outside the four listed cases.
GLenum blendFactor(BlendFactor f) {
  switch (f) {
    case BlendFactor::Zero: return GL_ZERO;
    case BlendFactor::One: return GL_ONE;
    case BlendFactor::SourceAlpha: return GL_SRC_ALPHA;
    case BlendFactor::OneMinusSourceAlpha: return GL_ONE_MINUS_SRC_ALPHA;
  }
  return GL_ONE;
}

// Recovers the GL-backed buffer behind a Buffer handle; a Buffer of any other subclass fails the
// check, so replay never asks it for a GL name.
DeviceBuffer& deviceBuffer(const std::shared_ptr<Buffer>& buffer) {
  auto* b = dynamic_cast<DeviceBuffer*>(buffer.get());
  GPU_REQUIRE(b != nullptr, "bound buffer was not made by the device");
  return *b;
}

}  // namespace

// --- Queue ---

std::shared_ptr<CommandBuffer> CommandQueue::commandBuffer() {
  // A pooled buffer is free again once only the pool holds it.
  for (auto& cb : pool_) {
    // A use count of 1 means no caller still holds the pointer, and Completed means commit has
    // run; a buffer handed out but never committed stays NotEnqueued and is passed over.
    if (cb.use_count() == 1 && cb->status_ == CommandBuffer::Status::Completed) {
      cb->reuse();
      return cb;
    }
  }
  // Made only when no pooled buffer is free; commandBuffer only ever adds to pool_, so the pool
  // grows to the largest number of buffers outstanding at once.
  pool_.push_back(std::shared_ptr<CommandBuffer>(new CommandBuffer(device_)));
  return pool_.back();
}

// --- Command buffer ---

void CommandQueue::releaseCompleted() {
  // Drops the recorded commands, arena and handlers of idle completed buffers, which releases the
  // textures, buffers and pipelines those commands held, while the buffers stay Completed and
  // reusable.
  for (auto& cb : pool_) {
    if (cb.use_count() == 1 && cb->status_ == CommandBuffer::Status::Completed) cb->releaseReferences();
  }
}

CommandBuffer::CommandBuffer(Device& device) : device_(device) {}

// uniformBuffer_ is created lazily by replay, and 0 means it was never created.
CommandBuffer::~CommandBuffer() {
  if (uniformBuffer_) glDeleteBuffers(1, &uniformBuffer_);
}

// Called by the queue when a pooled buffer is handed out again: NotEnqueued lets append accept
// commands once more.
void CommandBuffer::reuse() {
  status_ = Status::NotEnqueued;
  encoding_ = false;
  releaseReferences();
}

void CommandBuffer::releaseReferences() {
  // Cleared, not freed: the capacity serves the next frame.
  commands_.clear();
  arena_.clear();
  scheduled_.clear();
  completed_.clear();
}

Command& CommandBuffer::append(Command::Op op) {
  // Every encoder call passes through here, so nothing can be recorded after commit.
  GPU_REQUIRE(status_ == Status::NotEnqueued, "encoding into a committed command buffer");
  Command& c = commands_.emplace_back();
  c.op = op;
  return c;
}

std::size_t CommandBuffer::store(const void* data, std::size_t length, std::size_t alignment) {
  // Rounds the arena's end up to the alignment, then pads the data to whole 16-byte rows. Example:
  // arena size 70, alignment 256 and length 20 give offset 256 and padded 32. The arena grows to
  // 288, bytes 256..275 are copied in, and 276..287 are zero. With alignment 1, as used for
  // labels, no padding is added.
  std::size_t offset = (arena_.size() + alignment - 1) / alignment * alignment;
  // Uniform blocks are read in 16-byte rows: pad so a short struct never
  // reads past the bound range.
  std::size_t padded = alignment > 1 ? (length + 15) / 16 * 16 : length;
  arena_.resize(offset + padded);
  std::memset(arena_.data() + offset, 0, padded);
  if (length > 0) std::memcpy(arena_.data() + offset, data, length);
  return offset;
}

void CommandBuffer::appendBytes(Command::Op op, const void* bytes, std::size_t length, std::uint32_t index) {
  // The unpadded length is recorded; replay derives the bound size again with the same rounding to
  // 16.
  std::size_t at = store(bytes, length, device_.uniformAlignment());
  Command& c = append(op);
  c.index = index;
  c.dataOffset = at;
  c.dataLength = length;
}

std::string_view CommandBuffer::label(const Command& c) const {
  // Only a pass's begin record carries a label; labels are stored with alignment 1, so dataLength
  // is the exact text length.
  if (c.op != Command::Op::BeginRenderPass) return {};
  return {reinterpret_cast<const char*>(arena_.data()) + c.dataOffset, c.dataLength};
}

std::span<const std::byte> CommandBuffer::bytes(const Command& c) const {
  return {arena_.data() + c.dataOffset, c.dataLength};
}

RenderCommandEncoder& CommandBuffer::renderCommandEncoder(const RenderPassDescriptor& descriptor) {
  // Only colour attachment 0 is used. begin_ keeps the index of this pass's BeginRenderPass record
  // so setLabel, setFragmentTexture and drawPrimitives can reach it later. render_ is one encoder
  // object reused for every pass.
  GPU_REQUIRE(!encoding_, "an encoder is still open");
  const RenderPassColorAttachmentDescriptor& a = descriptor.colorAttachments[0];
  GPU_REQUIRE(a.texture != nullptr, "render pass without a colour attachment texture");
  encoding_ = true;
  render_.begin_ = commands_.size();
  render_.targetFormat_ = a.texture->pixelFormat();
  Command& c = append(Command::Op::BeginRenderPass);
  c.texture = a.texture;
  c.loadAction = a.loadAction;
  c.clearColor = a.clearColor;
  return render_;
}

ComputeCommandEncoder& CommandBuffer::computeCommandEncoder() {
  GPU_REQUIRE(!encoding_, "an encoder is still open");
  encoding_ = true;
  // Clearing the pipeline makes each compute pass set its own before dispatching.
  compute_.pipeline_.reset();
  append(Command::Op::BeginComputePass);
  return compute_;
}

void CommandBuffer::addScheduledHandler(Handler handler) { scheduled_.push_back(std::move(handler)); }
void CommandBuffer::addCompletedHandler(Handler handler) { completed_.push_back(std::move(handler)); }

void CommandBuffer::commit() {
  GPU_REQUIRE(status_ == Status::NotEnqueued, "a command buffer is committed once");
  GPU_REQUIRE(!encoding_, "commit with an encoder still open");
  // Replay ends with glFinish, so the GPU work is done before the status turns Completed. The
  // scheduled handlers run before the completed ones.
  replay();
  status_ = Status::Completed;
  for (auto& h : scheduled_) h(*this);
  for (auto& h : completed_) h(*this);
}

void CommandBuffer::waitUntilCompleted() {
  // Nothing to wait for: commit returns once the GPU has finished its commands.
  GPU_REQUIRE(status_ == Status::Completed, "waiting on a command buffer that was not committed");
}

void CommandBuffer::replay() {
  // The whole arena goes into one GL buffer per commit, and each bytes command later binds a range
  // of it by offset.
  if (!arena_.empty()) {
    if (uniformBuffer_ == 0) glCreateBuffers(1, &uniformBuffer_);
    // Orphans the previous contents, so no wait on earlier draws.
    glNamedBufferData(uniformBuffer_, static_cast<GLsizeiptr>(arena_.size()), arena_.data(), GL_STREAM_DRAW);
  }
  // Last render pipeline set in the current pass; draws read its repeatSlots_.
  const RenderPipelineState* pipeline = nullptr;
  GLuint samplers[kTextureSlots];
  const GLuint none[kTextureSlots] = {};

  // The first pass skips glFinish because the previous commit's replay already ended with one.
  bool passBefore = false;
  for (const Command& c : commands_) {
    switch (c.op) {
      case Command::Op::BeginRenderPass: {
        // One pass in flight. The software rasterizer holds what a pass drew
        // with until the slot it was queued in is taken again, and passes
        // queued behind busy ones take new slots: a burst of passes (a large
        // frame, a rebuild) leaves slots that a lighter frame never takes
        // again, holding textures long let go. Passes that wait for the one
        // before take the same slots frame after frame.
        if (passBefore) glFinish();
        passBefore = true;
        Texture& t = *c.texture;
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, t.glFramebuffer());
        glViewport(0, 0, static_cast<GLsizei>(t.width()), static_cast<GLsizei>(t.height()));
        // Each encoder starts with nothing bound, as in Metal.
        glBindTextures(0, kTextureSlots, none);
        // Only the local pointer is reset here, not the bound GL program; drawPrimitives requires
        // a SetRenderPipeline after the pass begins, so no draw reaches a null pipeline.
        pipeline = nullptr;
        // Other load actions keep the target's existing contents.
        if (c.loadAction == LoadAction::Clear) {
          const GLfloat color[4] = {static_cast<GLfloat>(c.clearColor.red), static_cast<GLfloat>(c.clearColor.green),
                                    static_cast<GLfloat>(c.clearColor.blue), static_cast<GLfloat>(c.clearColor.alpha)};
          glClearNamedFramebufferfv(t.glFramebuffer(), GL_COLOR, 0, color);
        }
        break;
      }
      case Command::Op::SetRenderPipeline: {
        pipeline = c.renderPipeline.get();
        glUseProgram(pipeline->program_);
        const RenderPipelineColorAttachmentDescriptor& a = pipeline->attachment_;
        // Blending is set on draw buffer 0 only, and it is switched off explicitly, because state
        // left by an earlier pipeline would otherwise persist.
        if (a.blendingEnabled) {
          glEnablei(GL_BLEND, 0);
          glBlendEquationSeparatei(0, GL_FUNC_ADD, GL_FUNC_ADD);
          glBlendFuncSeparatei(0, blendFactor(a.sourceRGBBlendFactor), blendFactor(a.destinationRGBBlendFactor),
                               blendFactor(a.sourceAlphaBlendFactor), blendFactor(a.destinationAlphaBlendFactor));
        } else {
          glDisablei(GL_BLEND, 0);
        }
        break;
      }
      case Command::Op::SetCullMode:
        // Whatever mode was recorded, replay keeps face culling disabled.
        glDisable(GL_CULL_FACE);
        break;
      case Command::Op::SetVertexBuffer:
      case Command::Op::SetComputeBuffer: {
        // Vertex and compute buffers both bind as shader-storage ranges from the offset to the
        // buffer's end; upload first pushes any CPU-side changes. The encoders require offset <
        // length, so the range is never empty.
        DeviceBuffer& b = deviceBuffer(c.buffer);
        b.upload();
        glBindBufferRange(GL_SHADER_STORAGE_BUFFER, c.index, b.glName(), static_cast<GLintptr>(c.offset),
                          static_cast<GLsizeiptr>(b.length() - c.offset));
        break;
      }
      case Command::Op::SetVertexBytes:
      case Command::Op::SetComputeBytes:
        // Rounded to 16 exactly as store padded it, so the range stays inside the arena: 20 bytes
        // bind 32.
        glBindBufferRange(GL_UNIFORM_BUFFER, c.index, uniformBuffer_, static_cast<GLintptr>(c.dataOffset),
                          static_cast<GLsizeiptr>((c.dataLength + 15) / 16 * 16));
        break;
      case Command::Op::SetFragmentBytes:
        // Index 2 binds at uniform binding 10.
        glBindBufferRange(GL_UNIFORM_BUFFER, kFragmentBytesBase + c.index, uniformBuffer_,
                          static_cast<GLintptr>(c.dataOffset), static_cast<GLsizeiptr>((c.dataLength + 15) / 16 * 16));
        break;
      case Command::Op::SetFragmentTexture:
      case Command::Op::SetComputeTexture:
        glBindTextureUnit(c.index, c.texture->glName());
        break;
      case Command::Op::DrawPrimitives: {
        for (int i = 0; i < kTextureSlots; ++i) {
          // Each unit gets the repeat sampler when its bit in repeatSlots_ is set and the clamp
          // sampler otherwise. For example, 0b101 repeats on units 0 and 2. Samplers are rebound
          // at every draw, even one with a count of 0.
          samplers[i] = (pipeline->repeatSlots_ >> i) & 1 ? device_.repeatSampler_ : device_.clampSampler_;
        }
        glBindSamplers(0, kTextureSlots, samplers);
        if (c.count > 0) {
          // Every primitive type other than Point draws as triangles.
          glDrawArrays(c.primitive == PrimitiveType::Point ? GL_POINTS : GL_TRIANGLES, static_cast<GLint>(c.start),
                       static_cast<GLsizei>(c.count));
        }
        break;
      }
      case Command::Op::BeginComputePass:
        glBindTextures(0, kTextureSlots, none);
        break;
      case Command::Op::SetComputePipeline:
        glUseProgram(c.computePipeline->program_);
        break;
      case Command::Op::Dispatch:
        for (int i = 0; i < kTextureSlots; ++i) samplers[i] = device_.clampSampler_;
        glBindSamplers(0, kTextureSlots, samplers);
        // start holds the threadgroup count; the group width is fixed in the shader. Zero groups
        // skip the dispatch, but the barrier below still runs.
        if (c.start > 0) glDispatchCompute(static_cast<GLuint>(c.start), 1, 1);
        // What a kernel wrote is visible to every later draw, fetch and copy.
        glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_VERTEX_ATTRIB_ARRAY_BARRIER_BIT |
                        GL_TEXTURE_FETCH_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
        break;
      case Command::Op::EndEncoding:
        break;
    }
  }
  // Leaves no program and the default framebuffer bound for whatever the caller draws next.
  glUseProgram(0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  // The next buffer's first pass, and whatever the caller draws next, find
  // nothing in flight.
  glFinish();
}

// --- Render encoder ---

void RenderCommandEncoder::setLabel(std::string_view label) {
  // Points the pass's begin record at a fresh copy of the label; a second call stores another copy
  // and uses it.
  Command& begin = cb_.commands_[begin_];
  begin.dataOffset = cb_.store(label.data(), label.size(), 1);
  begin.dataLength = label.size();
}

void RenderCommandEncoder::setRenderPipelineState(const std::shared_ptr<RenderPipelineState>& state) {
  GPU_REQUIRE(state != nullptr, "null render pipeline state");
  // targetFormat_ was taken from the attachment texture when the pass began.
  GPU_REQUIRE(state->colorAttachment().pixelFormat == targetFormat_,
              "the pipeline's colour format differs from the pass's attachment");
  cb_.append(Command::Op::SetRenderPipeline).renderPipeline = state;
}

// The mode is discarded, and only the op is recorded.
void RenderCommandEncoder::setCullMode(CullMode) { cb_.append(Command::Op::SetCullMode); }

void RenderCommandEncoder::setVertexBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset,
                                           std::uint32_t index) {
  GPU_REQUIRE(buffer != nullptr && offset < buffer->length(), "vertex buffer missing or offset past its end");
  Command& c = cb_.append(Command::Op::SetVertexBuffer);
  c.buffer = buffer;
  c.offset = offset;
  c.index = index;
}

void RenderCommandEncoder::setVertexBytes(const void* bytes, std::size_t length, std::uint32_t index) {
  cb_.appendBytes(Command::Op::SetVertexBytes, bytes, length, index);
}

void RenderCommandEncoder::setFragmentTexture(const std::shared_ptr<Texture>& texture, std::uint32_t index) {
  GPU_REQUIRE(texture != nullptr, "null fragment texture");
  // Compares texture pointers with the pass's target recorded at the begin command.
  GPU_REQUIRE(texture != cb_.commands_[begin_].texture, "a pass cannot sample its own target");
  Command& c = cb_.append(Command::Op::SetFragmentTexture);
  c.texture = texture;
  c.index = index;
}

void RenderCommandEncoder::setFragmentBytes(const void* bytes, std::size_t length, std::uint32_t index) {
  cb_.appendBytes(Command::Op::SetFragmentBytes, bytes, length, index);
}

void RenderCommandEncoder::drawPrimitives(PrimitiveType type, std::size_t vertexStart, std::size_t vertexCount) {
  bool hasPipeline = false;
  // Scans every command from the pass's begin record, so a pipeline set in an earlier pass does
  // not count.
  for (std::size_t i = begin_; i < cb_.commands_.size(); ++i) {
    hasPipeline |= cb_.commands_[i].op == Command::Op::SetRenderPipeline;
  }
  GPU_REQUIRE(hasPipeline, "draw without a render pipeline state");
  Command& c = cb_.append(Command::Op::DrawPrimitives);
  c.primitive = type;
  c.start = vertexStart;
  c.count = vertexCount;
}

void RenderCommandEncoder::endEncoding() {
  cb_.append(Command::Op::EndEncoding);
  // EndEncoding replays as nothing; clearing encoding_ allows the next encoder or commit.
  cb_.encoding_ = false;
}

// --- Compute encoder ---

void ComputeCommandEncoder::setComputePipelineState(const std::shared_ptr<ComputePipelineState>& state) {
  GPU_REQUIRE(state != nullptr, "null compute pipeline state");
  // Kept so dispatchThreadgroups can check the thread width against it.
  pipeline_ = state;
  cb_.append(Command::Op::SetComputePipeline).computePipeline = state;
}

void ComputeCommandEncoder::setBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset,
                                      std::uint32_t index) {
  GPU_REQUIRE(buffer != nullptr && offset < buffer->length(), "compute buffer missing or offset past its end");
  Command& c = cb_.append(Command::Op::SetComputeBuffer);
  c.buffer = buffer;
  c.offset = offset;
  c.index = index;
}

void ComputeCommandEncoder::setBytes(const void* bytes, std::size_t length, std::uint32_t index) {
  cb_.appendBytes(Command::Op::SetComputeBytes, bytes, length, index);
}

void ComputeCommandEncoder::setTexture(const std::shared_ptr<Texture>& texture, std::uint32_t index) {
  GPU_REQUIRE(texture != nullptr, "null compute texture");
  Command& c = cb_.append(Command::Op::SetComputeTexture);
  c.texture = texture;
  c.index = index;
}

void ComputeCommandEncoder::dispatchThreadgroups(std::size_t threadgroups, std::size_t threadsPerThreadgroup) {
  GPU_REQUIRE(pipeline_ != nullptr, "dispatch without a compute pipeline state");
  // The width must equal the kernel's fixed group size: a shader with local size 8 x 8 x 1 needs
  // exactly 64.
  GPU_REQUIRE(threadsPerThreadgroup == pipeline_->maxTotalThreadsPerThreadgroup(),
              "threads per threadgroup differ from the kernel's fixed width");
  Command& c = cb_.append(Command::Op::Dispatch);
  c.start = threadgroups;
  c.count = threadsPerThreadgroup;
}

void ComputeCommandEncoder::endEncoding() {
  cb_.append(Command::Op::EndEncoding);
  cb_.encoding_ = false;
  // Dropping the pipeline makes a later compute pass set it again.
  pipeline_.reset();
}

}  // namespace gpu
