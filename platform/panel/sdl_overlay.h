// The panel's layer on an SDL window: Dear ImGui with its SDL2 and OpenGL3
// back ends, on the window's GL context, drawn over the frame the engine left
// in the drawable. ImGui lays out and hit-tests in the window's points; the
// layer is drawn into the drawable at the drawable's scale of those points,
// and the drawable is stretched over the window: what is drawn lies where it
// responds, however far the window is past what the GPU draws into at once.
// The fonts follow the window's size as it is drawn (the drawable's); when
// none can be made, the panel is not drawn.
//
// The mouse is read from the events themselves (not from SDL's global mouse
// state), so events that another part of the program posts work as real ones,
// and a click shorter than a frame is never lost.
#pragma once

#include <imgui.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/panel/fonts.h"
#include "platform/panel/gl_textures.h"
#include "platform/panel/view.h"
#include "platform/ui/Main.h"

struct SDL_Window;

namespace panel {

class SdlOverlay final : public ui::Overlay {
 public:
  // Needs the window's GL context current on this thread.
  static foundation::Result<std::unique_ptr<SdlOverlay>> create(SDL_Window* window, Idiom idiom,
                                                            std::string resourcePath);
  ~SdlOverlay() override;
  SdlOverlay(const SdlOverlay&) = delete;
  SdlOverlay& operator=(const SdlOverlay&) = delete;

  void processEvent(const SDL_Event& event) override;
  // Rebuilds the fonts (and their texture) when the size the window is drawn
  // at asks for it.
  void beginFrame(gpu::Extent drawable) override;
  void endFrame(gpu::Texture* target) override;

  Environment& environment() { return environment_; }
  // How many times the font atlas was baked (the first time included).
  int fontBuilds() const { return fontBuilds_; }

 private:
  SdlOverlay() = default;
  void rebuildFontsIfNeeded(gpu::Extent drawable);
  std::optional<std::string> uploadFonts();

  SDL_Window* window_ = nullptr;
  ImGuiContext* context_ = nullptr;
  bool sdlBackend_ = false;
  bool glBackend_ = false;
  bool glObjects_ = false;  // the renderer's shaders and buffers are made
  bool frameOpen_ = false;
  Fonts fonts_;
  std::unique_ptr<GlTextures> textures_;
  Environment environment_;
  int fontBuilds_ = 0;
  ImVec2 mouse_{-FLT_MAX, -FLT_MAX};
  bool mouseDown_ = false;
  bool mousePressed_ = false;
};

}  // namespace panel
