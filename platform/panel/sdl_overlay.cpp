#include "platform/panel/sdl_overlay.h"

#include <SDL2/SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cstdio>

#include "platform/foundation/Log.h"

namespace panel {

foundation::Result<std::unique_ptr<SdlOverlay>> SdlOverlay::create(SDL_Window* window, Idiom idiom,
                                                               std::string resourcePath) {
  if (window == nullptr || SDL_GL_GetCurrentContext() == nullptr) {
    return foundation::Error("panel", 1, "the panel needs a window with a current GL context");
  }
  std::unique_ptr<SdlOverlay> overlay(new SdlOverlay());
  overlay->window_ = window;
  overlay->context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(overlay->context_);
  ImGui::GetIO().IniFilename = nullptr;
  overlay->sdlBackend_ = ImGui_ImplSDL2_InitForOpenGL(window, SDL_GL_GetCurrentContext());
  overlay->glBackend_ = overlay->sdlBackend_ && ImGui_ImplOpenGL3_Init("#version 330 core");
  if (!overlay->glBackend_) return foundation::Error("panel", 2, "the panel's ImGui back ends did not start");
  overlay->textures_ = std::make_unique<GlTextures>();
  overlay->environment_.idiom = idiom;
  overlay->environment_.resourcePath = std::move(resourcePath);
  // Set once the fonts are baked, at the first frame.
  overlay->environment_.fonts = nullptr;
  overlay->environment_.textures = overlay->textures_.get();
  return overlay;
}

SdlOverlay::~SdlOverlay() {
  if (context_ == nullptr) return;
  ImGui::SetCurrentContext(context_);
  textures_.reset();
  if (glBackend_) ImGui_ImplOpenGL3_Shutdown();
  if (sdlBackend_) ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext(context_);
}

void SdlOverlay::processEvent(const SDL_Event& event) {
  ImGui::SetCurrentContext(context_);
  switch (event.type) {
    case SDL_MOUSEMOTION:
      mouse_ = ImVec2(static_cast<float>(event.motion.x), static_cast<float>(event.motion.y));
      return;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (event.button.button != SDL_BUTTON_LEFT) break;
      mouse_ = ImVec2(static_cast<float>(event.button.x), static_cast<float>(event.button.y));
      mouseDown_ = event.type == SDL_MOUSEBUTTONDOWN;
      if (mouseDown_) mousePressed_ = true;
      return;
    case SDL_WINDOWEVENT:
      if (event.window.event == SDL_WINDOWEVENT_LEAVE && !mouseDown_) mouse_ = ImVec2(-FLT_MAX, -FLT_MAX);
      break;
    default:
      break;
  }
  ImGui_ImplSDL2_ProcessEvent(&event);
}

std::optional<std::string> SdlOverlay::uploadFonts() {
  // Errors left by earlier calls are not the texture's.
  for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; ++i) {
  }
  if (glObjects_) {
    ImGui_ImplOpenGL3_CreateFontsTexture();
  } else {
    // The renderer's first objects: its shaders, buffers and the font texture.
    glObjects_ = ImGui_ImplOpenGL3_CreateDeviceObjects();
  }
  if (const GLenum e = glGetError(); e != GL_NO_ERROR) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    char text[64];
    std::snprintf(text, sizeof text, "GL error 0x%x making its texture", e);
    return std::string(text);
  }
  return std::nullopt;
}

void SdlOverlay::rebuildFontsIfNeeded(gpu::Extent drawable) {
  int w = 0, h = 0;
  SDL_GetWindowSize(window_, &w, &h);
  const float width = static_cast<float>(std::max(w, 1));
  // What a point of the window is drawn at: the drawable, fitted, is
  // stretched over the window.
  const float scale = static_cast<float>(drawable.width) / width;
  const float size = Fonts::bakeSizeFor(panelTextWidth(width, static_cast<float>(std::max(h, 1))), scale);
  if (!fonts_.needsRebuild(size)) return;
  // The old texture goes first: the new one may need its memory.
  if (glObjects_) ImGui_ImplOpenGL3_DestroyFontsTexture();
  fonts_.rebuild(
      size, [this] { return uploadFonts(); }, [](const std::string& line) { foundation::printText(line + "\n"); });
  environment_.fonts = fonts_.regular() ? &fonts_ : nullptr;
  ++fontBuilds_;
}

void SdlOverlay::beginFrame(gpu::Extent drawable) {
  ImGui::SetCurrentContext(context_);
  rebuildFontsIfNeeded(drawable);
  // Without fonts ImGui cannot lay out a frame: the panel is not drawn.
  frameOpen_ = fonts_.regular() != nullptr;
  if (!frameOpen_) return;
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = mouse_;
  // A press and release within one frame still counts as a click.
  io.MouseDown[0] = mouseDown_ || mousePressed_;
  mousePressed_ = false;
  ImGui::NewFrame();
}

namespace {

// ImGui's OpenGL renderer puts the top of its display at GL's last row; the
// drawable keeps row 0 at the top. Mirroring the frame's geometry and clip
// rectangles about the display's middle lands each in its own rows.
void mirrorVertically(ImDrawData& data) {
  const float twiceMiddle = 2 * data.DisplayPos.y + data.DisplaySize.y;
  for (int i = 0; i < data.CmdListsCount; ++i) {
    ImDrawList& list = *data.CmdLists[i];
    for (ImDrawVert& v : list.VtxBuffer) v.pos.y = twiceMiddle - v.pos.y;
    for (ImDrawCmd& command : list.CmdBuffer) {
      const float top = command.ClipRect.y;
      command.ClipRect.y = twiceMiddle - command.ClipRect.w;
      command.ClipRect.w = twiceMiddle - top;
    }
  }
}

}  // namespace

void SdlOverlay::endFrame(gpu::Texture* target) {
  ImGui::SetCurrentContext(context_);
  if (!frameOpen_) return;
  frameOpen_ = false;
  ImGui::Render();
  ImDrawData* data = ImGui::GetDrawData();
  if (target == nullptr || data == nullptr || data->DisplaySize.x <= 0 || data->DisplaySize.y <= 0) return;
  const float width = static_cast<float>(target->width()), height = static_cast<float>(target->height());
  // The renderer's viewport is the display times this scale, truncated: a
  // hair over the ratio keeps it at the drawable's whole size.
  data->FramebufferScale = ImVec2((width + 0.25f) / data->DisplaySize.x, (height + 0.25f) / data->DisplaySize.y);
  mirrorVertically(*data);
  // The GPU layer keeps an upper-left clip origin; ImGui draws with GL's own.
  glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target->glFramebuffer());
  ImGui_ImplOpenGL3_RenderDrawData(data);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
}

}  // namespace panel
