/*
 * Implements the device side of an OpenGL 4.5 backend. It sets up a device's fixed GL state, makes
 * textures counted against a byte limit, makes GL-backed buffers, compiles shader texts into
 * libraries of named functions and links those into render and compute pipelines. Device::create
 * runs with a current context and records what the context allows. Textures, buffers, functions
 * and pipelines delete their GL objects in their destructors, and the device's destructor calls
 * releaseContext_ after deleting its own objects. Each entry marked in a library text is compiled
 * separately, with a prelude of defines placed after the #version line. The helpers fitWithin and
 * misuse, and the error builder, also live here.
 */
#include <epoxy/gl.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "platform/foundation/Memory.h"
#include "platform/gpu/gpu.h"
#include "platform/gpu/internal.h"

namespace gpu {

// Builds an error in kErrorDomain, with the numeric code and the given text.
foundation::Error error(ErrorCode code, std::string description) {
  return foundation::Error(kErrorDomain, static_cast<std::int64_t>(code), std::move(description));
}

void misuse(const char* what) {
  // Flushes so the message is out before abort ends the process.
  std::fprintf(stderr, "gpu: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

Extent fitWithin(Extent size, Extent limit, std::size_t maxPixels) {
  // A limit of 0 pixels is treated as 1.
  maxPixels = std::max<std::size_t>(maxPixels, 1);
  const double area = static_cast<double>(size.width) * static_cast<double>(size.height);
  // Sizes already within every bound, including those with an empty side, come back unchanged.
  if (size.width <= limit.width && size.height <= limit.height && area <= static_cast<double>(maxPixels)) return size;
  const double scale = std::min({static_cast<double>(limit.width) / static_cast<double>(size.width),
                                 static_cast<double>(limit.height) / static_cast<double>(size.height),
                                 std::sqrt(static_cast<double>(maxPixels) / area)});
  // A side that sets the scale lands on its limit exactly; the other is
  // rounded, and neither may pass its limit or vanish.
  auto side = [scale](std::size_t length, std::size_t most) -> std::size_t {
    // An empty side stays empty; any other side lands between 1 and its limit, or on 1 if the
    // limit is 0.
    if (length == 0) return 0;
    const auto scaled = static_cast<std::size_t>(std::llround(static_cast<double>(length) * scale));
    return std::clamp<std::size_t>(scaled, 1, std::max<std::size_t>(most, 1));
  };
  Extent fitted{side(size.width, limit.width), side(size.height, limit.height)};
  // Rounding can carry the area just past its bound: a row or a column off
  // the side rounded up the most, for the shape.
  while (fitted.width * fitted.height > maxPixels && (fitted.width > 1 || fitted.height > 1)) {
    const double overWidth = static_cast<double>(fitted.width) / (static_cast<double>(size.width) * scale);
    const double overHeight = static_cast<double>(fitted.height) / (static_cast<double>(size.height) * scale);
    // A side already at 1 is never reduced; the loop stops at 1 x 1 whatever maxPixels is.
    if (fitted.height == 1 || (fitted.width > 1 && overWidth >= overHeight)) --fitted.width;
    else --fitted.height;
  }
  return fitted;
}

// RGBA16Float takes 8 bytes per texel and every other format takes 4.
std::size_t bytesPerTexel(PixelFormat format) { return format == PixelFormat::RGBA16Float ? 8 : 4; }

namespace {

GLenum internalFormat(PixelFormat f) { return f == PixelFormat::RGBA16Float ? GL_RGBA16F : GL_RGBA8; }

// Bindings the texts see; gpu.h documents the mapping from Metal slots.
constexpr int kVertexBytesBase = 0;
// Must equal kFragmentBytesBase in command.cpp, which replay uses to bind fragment bytes; vertex
// and compute bytes share base 0.
constexpr int kFragmentBytesBase = 8;
constexpr int kComputeBytesBase = 0;

std::string shaderLog(GLuint shader) {
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  // At least one byte, so the buffer is writable when the log is empty; the resize then trims at
  // the first NUL.
  std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
  glGetShaderInfoLog(shader, length, nullptr, log.data());
  log.resize(std::strlen(log.c_str()));
  return log;
}

std::string programLog(GLuint program) {
  GLint length = 0;
  glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
  std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
  glGetProgramInfoLog(program, length, nullptr, log.data());
  log.resize(std::strlen(log.c_str()));
  return log;
}

// One marked entry point; bit n of repeatSlots selects the repeat sampler for texture slot n.
struct Entry {
  FunctionType type;
  std::string name;
  std::uint32_t repeatSlots = 0;
};

// Reads the "//@ vertex|fragment|kernel NAME [repeat=a,b]" lines of a text.
foundation::Result<std::vector<Entry>> entries(std::string_view source) {
  std::vector<Entry> out;
  std::size_t pos = 0;
  while (pos < source.size()) {
    std::size_t end = source.find('\n', pos);
    if (end == std::string_view::npos) end = source.size();
    std::string_view line = source.substr(pos, end - pos);
    // Skips past the newline; on the last line end equals the size, so the loop ends.
    pos = end + 1;
    if (!line.starts_with("//@ ")) continue;
    line.remove_prefix(4);
    // Skips leading spaces and takes text up to the next space; it returns empty at the end of the
    // line, which ends the option loop.
    auto word = [&line]() {
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      std::size_t n = std::min(line.find(' '), line.size());
      std::string_view w = line.substr(0, n);
      line.remove_prefix(n);
      return w;
    };
    Entry e;
    std::string_view kind = word();
    if (kind == "vertex") e.type = FunctionType::Vertex;
    else if (kind == "fragment") e.type = FunctionType::Fragment;
    else if (kind == "kernel") e.type = FunctionType::Kernel;
    else return error(ErrorCode::invalid, absl::StrCat("unknown entry kind '", std::string(kind), "'"));
    e.name = std::string(word());
    if (e.name.empty()) return error(ErrorCode::invalid, "entry without a name");
    for (const Entry& earlier : out) {
      if (earlier.name == e.name) return error(ErrorCode::invalid, absl::StrCat("entry ", e.name, " marked twice"));
    }
    for (std::string_view option = word(); !option.empty(); option = word()) {
      if (!option.starts_with("repeat=")) {
        return error(ErrorCode::invalid, absl::StrCat("unknown option '", std::string(option), "' of ", e.name));
      }
      option.remove_prefix(7);
      for (char c : option) {
        if (c >= '0' && c <= '9') e.repeatSlots |= 1u << (c - '0');
        else if (c != ',') return error(ErrorCode::invalid, absl::StrCat("bad repeat slot of ", e.name));
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

GLenum stage(FunctionType t) {
  switch (t) {
    case FunctionType::Vertex: return GL_VERTEX_SHADER;
    case FunctionType::Fragment: return GL_FRAGMENT_SHADER;
    case FunctionType::Kernel: return GL_COMPUTE_SHADER;
  }
  return GL_VERTEX_SHADER;
}

const char* glErrorName(GLenum error) {
  switch (error) {
    case GL_OUT_OF_MEMORY: return "out of memory";
    case GL_INVALID_VALUE: return "invalid value";
    case GL_INVALID_ENUM: return "invalid enum";
    case GL_INVALID_OPERATION: return "invalid operation";
    default: return "unknown error";
  }
}

}  // namespace

// --- Texture ---

Texture::Texture(Device& device, std::size_t width, std::size_t height, PixelFormat format)
    : device_(device), width_(width), height_(height), format_(format) {}

// Returns an empty string on success and a description on failure, which newTexture turns into an
// error. Pending errors are drained first, at most 64 reads, so the checks below see only these
// calls.
std::string Texture::allocate() {
  // Errors left by earlier calls are not this texture's.
  for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; ++i) {
  }
  glCreateTextures(GL_TEXTURE_2D, 1, &name_);
  glTextureStorage2D(name_, 1, internalFormat(format_), static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
  if (const GLenum e = glGetError(); e != GL_NO_ERROR) {
    return absl::StrCat("GL error 0x", absl::Hex(e), " (", glErrorName(e), ")");
  }
  // The framebuffer with this texture as colour attachment 0 is what replay binds to draw into it.
  glCreateFramebuffers(1, &framebuffer_);
  glNamedFramebufferTexture(framebuffer_, GL_COLOR_ATTACHMENT0, name_, 0);
  if (const GLenum e = glGetError(); e != GL_NO_ERROR) {
    return absl::StrCat("GL error 0x", absl::Hex(e), " (", glErrorName(e), ") attaching it to a framebuffer");
  }
  if (const GLenum status = glCheckNamedFramebufferStatus(framebuffer_, GL_DRAW_FRAMEBUFFER);
      status != GL_FRAMEBUFFER_COMPLETE) {
    return absl::StrCat("its framebuffer is incomplete (0x", absl::Hex(status), ")");
  }
  return {};
}

Texture::~Texture() {
  if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
  if (name_) glDeleteTextures(1, &name_);
  // Only a texture that newTexture counted is subtracted, so a texture that failed to allocate
  // leaves textureBytes_ balanced.
  if (counted_) device_.textureBytes_ -= allocatedSize();
}

void Texture::replace(std::span<const float> rgba) {
  // Takes the whole image as RGBA floats, which GL converts to the texture's format.
  GPU_REQUIRE(rgba.size() == width_ * height_ * 4, "replace needs four floats per texel");
  glTextureSubImage2D(name_, 0, 0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_), GL_RGBA,
                      GL_FLOAT, rgba.data());
}

std::vector<float> Texture::readPixels() const {
  std::vector<float> out(width_ * height_ * 4);
  // Reads the whole image as four floats per texel.
  glGetTextureImage(name_, 0, GL_RGBA, GL_FLOAT, static_cast<GLsizei>(out.size() * sizeof(float)), out.data());
  return out;
}

std::vector<std::uint8_t> Texture::readBytes() const {
  std::vector<std::uint8_t> out(width_ * height_ * 4);
  // Reads the whole image converted to four bytes per texel.
  glGetTextureImage(name_, 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(out.size()), out.data());
  return out;
}

void Texture::readRows(std::size_t first, std::size_t count, std::uint8_t* out) const {
  // out must hold width x count x 4 bytes.
  GPU_REQUIRE(first + count <= height_, "readRows reads rows of the texture only");
  glGetTextureSubImage(name_, 0, 0, static_cast<GLint>(first), 0, static_cast<GLsizei>(width_),
                       static_cast<GLsizei>(count), 1, GL_RGBA, GL_UNSIGNED_BYTE,
                       static_cast<GLsizei>(width_ * count * 4), out);
}

// --- Buffers ---

DeviceBuffer::DeviceBuffer(std::size_t length, const void* bytes) : Buffer(length, bytes) {
  glCreateBuffers(1, &name_);
  // At least one byte, since GL rejects zero-size storage; the dynamic storage flag permits the
  // glNamedBufferSubData calls in upload.
  glNamedBufferStorage(name_, static_cast<GLsizeiptr>(std::max<std::size_t>(length, 1)), nullptr,
                       GL_DYNAMIC_STORAGE_BIT);
  upload();
}

DeviceBuffer::~DeviceBuffer() { glDeleteBuffers(1, &name_); }

void DeviceBuffer::upload() {
  // Pushes only the range that takeModifiedRange reports; an empty range makes no GL call. Replay
  // calls this before each bind, and synchronize calls it before reading back.
  Range r = takeModifiedRange();
  if (r.empty()) return;
  glNamedBufferSubData(name_, static_cast<GLintptr>(r.offset), static_cast<GLsizeiptr>(r.length),
                       static_cast<const std::byte*>(contents()) + r.offset);
}

// --- Functions, libraries, pipelines ---

Function::Function(std::string name, FunctionType type, unsigned shader, std::uint32_t repeatSlots)
    : name_(std::move(name)), type_(type), shader_(shader), repeatSlots_(repeatSlots) {}

// Each Function owns its compiled shader object.
Function::~Function() { glDeleteShader(shader_); }

std::shared_ptr<Function> Library::newFunction(std::string_view name) const {
  // Returns the library's shared function with that name, or nullptr when there is none.
  for (const auto& f : functions_) {
    if (f->name() == name) return f;
  }
  return nullptr;
}

std::vector<std::string> Library::functionNames() const {
  std::vector<std::string> names;
  for (const auto& f : functions_) names.push_back(f->name());
  return names;
}

RenderPipelineState::~RenderPipelineState() { glDeleteProgram(program_); }
ComputePipelineState::~ComputePipelineState() { glDeleteProgram(program_); }

// --- Device ---

foundation::Result<std::shared_ptr<Device>> Device::create(std::function<void()> releaseContext) {
  // The driver keeps textures in the process's memory. The C library raises
  // the size it maps blocks at as large blocks are freed, and blocks below it
  // come from heaps that keep their address space: a texture let go would
  // not make room for the next under a limit. Held at its first value, every
  // large block is mapped on its own and given back when freed.
  static const bool heldThreshold = mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1;
  (void)heldThreshold;
  std::shared_ptr<Device> device(new Device());
  device->releaseContext_ = std::move(releaseContext);
  // epoxy reports major x 10 + minor, so 43 is printed as "4.3". On this return the device is
  // destroyed, and its destructor still calls releaseContext_.
  if (epoxy_gl_version() < 45) {
    return error(ErrorCode::unavailable, absl::StrCat("OpenGL 4.5 is required, the context has ",
                                                      epoxy_gl_version() / 10, ".", epoxy_gl_version() % 10));
  }
  const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  device->name_ = renderer ? renderer : "unknown";

  GLint alignment = 256;
  glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &alignment);
  // Falls back to 256 if the query writes nothing and is never below 16, so every uniform offset
  // from store is a multiple of its 16-byte rows.
  device->uniformAlignment_ = static_cast<std::size_t>(std::max(alignment, 16));
  GLfloat pointRange[2] = {1, 1};
  glGetFloatv(GL_POINT_SIZE_RANGE, pointRange);
  device->maxPointSize_ = pointRange[1];
  GLint textureSize = 0, renderbufferSize = 0, viewport[2] = {0, 0};
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &textureSize);
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &renderbufferSize);
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
  // Each side is the least of the texture, renderbuffer and viewport limits, and at least 1.
  const GLint side = std::min(textureSize, renderbufferSize);
  device->maxRenderTargetSize_ = Extent{static_cast<std::size_t>(std::max(std::min(side, viewport[0]), 1)),
                                        static_cast<std::size_t>(std::max(std::min(side, viewport[1]), 1))};

  // Metal's conventions: row 0 at the top, depth 0..1. Sizes written by the
  // vertex stage; plain bytes in and out.
  glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
  glEnable(GL_PROGRAM_POINT_SIZE);
  glDisable(GL_DITHER);
  glDisable(GL_FRAMEBUFFER_SRGB);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  // Replay reads vertex data through shader-storage bindings, but a core context needs some vertex
  // array bound before it will draw.
  glCreateVertexArrays(1, &device->vertexArray_);
  glBindVertexArray(device->vertexArray_);

  // A 1 x 1 target that releaseCompletedCommandBuffers clears so that the driver draws somewhere
  // else.
  glCreateTextures(GL_TEXTURE_2D, 1, &device->scratchTexture_);
  glTextureStorage2D(device->scratchTexture_, 1, GL_RGBA8, 1, 1);
  glCreateFramebuffers(1, &device->scratchFramebuffer_);
  glNamedFramebufferTexture(device->scratchFramebuffer_, GL_COLOR_ATTACHMENT0, device->scratchTexture_, 0);

  glCreateSamplers(1, &device->clampSampler_);
  glCreateSamplers(1, &device->repeatSampler_);
  // Both samplers filter linearly and differ only in wrapping; each draw picks one per slot.
  for (GLuint s : {device->clampSampler_, device->repeatSampler_}) {
    GLint wrap = s == device->clampSampler_ ? GL_CLAMP_TO_EDGE : GL_REPEAT;
    glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glSamplerParameteri(s, GL_TEXTURE_WRAP_S, wrap);
    glSamplerParameteri(s, GL_TEXTURE_WRAP_T, wrap);
  }
  return device;
}

Device::~Device() {
  if (vertexArray_) glDeleteVertexArrays(1, &vertexArray_);
  if (scratchFramebuffer_) glDeleteFramebuffers(1, &scratchFramebuffer_);
  if (scratchTexture_) glDeleteTextures(1, &scratchTexture_);
  if (clampSampler_) glDeleteSamplers(1, &clampSampler_);
  if (repeatSampler_) glDeleteSamplers(1, &repeatSampler_);
  // Called last, after every GL object of the device is deleted while the context is still usable.
  if (releaseContext_) releaseContext_();
}

void Device::lowerMaxRenderTargetSize(Extent limit) {
  // Can only lower a side, never raise it: with 16384 as the current width, 4096 gives 4096, 20000
  // keeps 16384, and 0 gives 1.
  maxRenderTargetSize_.width = std::clamp<std::size_t>(limit.width, 1, maxRenderTargetSize_.width);
  maxRenderTargetSize_.height = std::clamp<std::size_t>(limit.height, 1, maxRenderTargetSize_.height);
}

std::shared_ptr<CommandQueue> Device::newCommandQueue() {
  auto queue = std::make_shared<CommandQueue>(*this);
  // Queues are held weakly, and expired ones are pruned each time a queue is made.
  std::erase_if(queues_, [](const std::weak_ptr<CommandQueue>& q) { return q.expired(); });
  queues_.push_back(queue);
  return queue;
}

void Device::releaseCompletedCommandBuffers() {
  for (const auto& q : queues_) {
    // Lets every live queue release what its idle buffers hold before the scratch clear below.
    if (auto queue = q.lock()) queue->releaseCompleted();
  }
  // The driver holds the framebuffer it last drew into (and the texture
  // behind it) until another is drawn into; and it frees a deleted texture
  // once the work it was drawn with is done. Until then its memory is not back.
  const float black[4] = {0, 0, 0, 1};
  glClearNamedFramebufferfv(scratchFramebuffer_, GL_COLOR, 0, black);
  glFinish();
}

foundation::Result<std::shared_ptr<Texture>> Device::newTexture(PixelFormat format, std::size_t width,
                                                                 std::size_t height) {
  constexpr std::size_t kLargestSide = 1u << 30;  // what GL's sizes can carry
  std::string failure;
  // Failures are collected into one message; each later step runs only while none has failed, so
  // the first failure is the one reported.
  if (width == 0 || height == 0 || width > kLargestSide || height > kLargestSide) {
    failure = "a side is empty or past what GL takes";
  }
  // Made even on failure so allocatedSize is known; it stays uncounted, so its destructor leaves
  // textureBytes_ alone.
  std::shared_ptr<Texture> texture(new Texture(*this, width, height, format));
  if (failure.empty() && textureBytes_ + texture->allocatedSize() > textureByteLimit_) {
    // Going past the byte budget is reported in the same words as a driver out-of-memory error.
    failure = absl::StrCat("GL error 0x", absl::Hex(GL_OUT_OF_MEMORY), " (", glErrorName(GL_OUT_OF_MEMORY), ")");
  }
  if (failure.empty()) failure = texture->allocate();
  // Checked after allocation, so the texture's own memory is already taken. On failure the
  // returned error drops the texture and its GL objects.
  if (failure.empty() && !foundation::memoryAvailable(kMemoryHeadroom)) {
    failure = absl::StrCat("less than ", kMemoryHeadroom >> 20, " MiB of memory would be left");
  }
  if (!failure.empty()) {
    return error(ErrorCode::texture, absl::StrCat("a ", width, " x ", height, " ",
                                                  format == PixelFormat::RGBA16Float ? "RGBA16Float" : "RGBA8Unorm",
                                                  " texture cannot be made: ", failure));
  }
  texture->counted_ = true;
  // Counted only on success, matching the subtraction in the destructor.
  textureBytes_ += texture->allocatedSize();
  return texture;
}

bool Device::hasRoomFor(PixelFormat format, std::size_t width, std::size_t height) const {
  // The same budget and memory test as newTexture, without making anything: RGBA16Float at 1000 x
  // 1000 asks for 8,000,000 bytes plus kMemoryHeadroom.
  const std::size_t bytes = width * height * bytesPerTexel(format);
  return textureBytes_ + bytes <= textureByteLimit_ && foundation::memoryAvailable(bytes + kMemoryHeadroom);
}

foundation::Status Device::roomForPipelines() const {
  if (foundation::memoryAvailable(kPipelineBytes)) return {};
  return error(ErrorCode::unavailable, absl::StrCat("less than ", kPipelineBytes >> 20,
                                                    " MiB of memory is left to build its pipelines"));
}

void Device::lowerMaxDrawablePixels(std::size_t pixels) {
  // Can only lower the limit, to no less than 1.
  maxDrawablePixels_ = std::clamp<std::size_t>(pixels, 1, maxDrawablePixels_);
}

bool Device::fitDrawablesBelow(Extent failed) {
  // Example: a failed 1000 x 800 gives 800000 / 5 x 4 = 640000, kept only if below roomPixels_. An
  // area of 1 or less cannot shrink, so false is returned.
  const std::size_t pixels = failed.width * failed.height;
  if (pixels <= 1) return false;
  roomPixels_ = std::clamp<std::size_t>(pixels / 5 * 4, 1, roomPixels_);
  return true;
}

std::shared_ptr<Buffer> Device::newBuffer(std::size_t length, const void* bytes) {
  return std::make_shared<DeviceBuffer>(length, bytes);
}

void Device::synchronize(Buffer& buffer) {
  // Pushes pending CPU changes, makes shader writes visible, then copies the whole GL buffer back
  // over contents().
  auto* b = dynamic_cast<DeviceBuffer*>(&buffer);
  GPU_REQUIRE(b != nullptr, "synchronize needs a buffer made by the device");
  b->upload();
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  glGetNamedBufferSubData(b->glName(), 0, static_cast<GLsizeiptr>(b->length()), b->contents());
}

foundation::Result<std::shared_ptr<Library>> Device::newLibrary(std::string_view source) {
  std::size_t version = source.find("#version");
  if (version == std::string_view::npos) return error(ErrorCode::invalid, "the text has no #version line");
  std::size_t afterVersion = source.find('\n', version);
  if (afterVersion == std::string_view::npos) return error(ErrorCode::invalid, "the text ends at #version");
  ++afterVersion;
  int versionLine = 1 + static_cast<int>(std::count(source.begin(), source.begin() + afterVersion, '\n'));

  foundation::Result<std::vector<Entry>> found = entries(source);
  if (!found.ok()) return found.error();

  auto library = std::make_shared<Library>();
  // The whole text is compiled once per entry, as that entry's stage. The prelude defines
  // NAME_entry, the stage macro and the binding bases, so the text can choose its code with
  // #ifdef.
  for (const Entry& e : *found) {
    const char* stageName = e.type == FunctionType::Vertex     ? "GPU_VERTEX"
                            : e.type == FunctionType::Fragment ? "GPU_FRAGMENT"
                                                               : "GPU_KERNEL";
    std::string prelude = absl::StrCat(
        "#define ", e.name, "_entry 1\n#define ", stageName, " 1\n",
        "#define GPU_VERTEX_BYTES ", kVertexBytesBase, "\n#define GPU_FRAGMENT_BYTES ", kFragmentBytesBase,
        "\n#define GPU_COMPUTE_BYTES ", kComputeBytesBase, "\n#line ", versionLine, "\n");
    std::string_view head = source.substr(0, afterVersion);
    std::string_view body = source.substr(afterVersion);
    // Head, prelude and body are passed with explicit lengths, so the views need no terminating
    // NUL, and #version stays first as GLSL requires.
    const char* parts[] = {head.data(), prelude.data(), body.data()};
    GLint lengths[] = {static_cast<GLint>(head.size()), static_cast<GLint>(prelude.size()),
                       static_cast<GLint>(body.size())};
    GLuint shader = glCreateShader(stage(e.type));
    glShaderSource(shader, 3, parts, lengths);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    // The first failure returns; functions already compiled are released with the library.
    if (!ok) {
      std::string log = shaderLog(shader);
      glDeleteShader(shader);
      return error(ErrorCode::invalid, absl::StrCat("compiling ", e.name, ":\n", log));
    }
    library->functions_.push_back(
        std::shared_ptr<Function>(new Function(e.name, e.type, shader, e.repeatSlots)));
  }
  return library;
}

foundation::Result<std::shared_ptr<RenderPipelineState>> Device::newRenderPipelineState(
    const RenderPipelineDescriptor& d) {
  if (!d.vertexFunction || d.vertexFunction->functionType() != FunctionType::Vertex) {
    return error(ErrorCode::invalid, "the pipeline needs a vertex function");
  }
  if (!d.fragmentFunction || d.fragmentFunction->functionType() != FunctionType::Fragment) {
    return error(ErrorCode::invalid, "the pipeline needs a fragment function");
  }
  // The shaders are detached after linking, so deleting a Function's shader frees it even while
  // the program lives on.
  GLuint program = glCreateProgram();
  glAttachShader(program, d.vertexFunction->shader_);
  glAttachShader(program, d.fragmentFunction->shader_);
  glLinkProgram(program);
  glDetachShader(program, d.vertexFunction->shader_);
  glDetachShader(program, d.fragmentFunction->shader_);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    std::string log = programLog(program);
    glDeleteProgram(program);
    return error(ErrorCode::invalid, absl::StrCat("linking ", d.vertexFunction->name(), " with ",
                                                   d.fragmentFunction->name(), ":\n", log));
  }
  std::shared_ptr<RenderPipelineState> state(new RenderPipelineState());
  state->program_ = program;
  // Only colour attachment 0 is kept; texture wrapping follows the fragment function's repeat
  // slots.
  state->attachment_ = d.colorAttachments[0];
  state->repeatSlots_ = d.fragmentFunction->repeatSlots_;
  return state;
}

foundation::Result<std::shared_ptr<ComputePipelineState>> Device::newComputePipelineState(
    const std::shared_ptr<Function>& kernel) {
  if (!kernel || kernel->functionType() != FunctionType::Kernel) {
    return error(ErrorCode::invalid, "the pipeline needs a kernel function");
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, kernel->shader_);
  glLinkProgram(program);
  glDetachShader(program, kernel->shader_);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    std::string log = programLog(program);
    glDeleteProgram(program);
    return error(ErrorCode::invalid, absl::StrCat("linking ", kernel->name(), ":\n", log));
  }
  GLint size[3] = {0, 0, 0};
  glGetProgramiv(program, GL_COMPUTE_WORK_GROUP_SIZE, size);
  std::shared_ptr<ComputePipelineState> state(new ComputePipelineState());
  state->program_ = program;
  // The product of the local sizes, so 16 x 16 x 1 gives 256, the exact width dispatchThreadgroups
  // requires.
  state->threadsPerGroup_ = static_cast<std::size_t>(size[0]) * size[1] * size[2];
  return state;
}

}  // namespace gpu
