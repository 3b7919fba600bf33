// Text for the panel: DejaVu Sans, regular and bold, baked into the ImGui font
// atlas at one size and drawn at any size from it. The size is that of the
// panel's largest text as it is drawn, in the drawable's pixels: a window
// past what the GPU draws at is drawn smaller, and its text baked smaller.
// It is bounded too: larger text is drawn scaled up from the largest size
// baked, so the atlas and its texture stay within a few MiB at any size.
// When memory for an atlas (or its texture) cannot be had, a smaller one is
// baked instead, and that is said.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace panel {

class Fonts {
 public:
  static constexpr const char* kRegularPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  static constexpr const char* kBoldPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  // The largest text of the panel on a 4K drawable.
  static constexpr float kLargestSize = 96;
  // Where making the atlas smaller for want of memory stops.
  static constexpr float kSmallestSize = 8;

  // The pixel size to bake for a panel whose text is sized from `width`
  // points (panelTextWidth of the window) and whose points are drawn at
  // `scale` pixels each (the drawable's width, fitted, over the window's):
  // within kSmallestSize and kLargestSize.
  static float bakeSizeFor(float width, float scale);
  // The most texels an atlas baked at `size` has.
  static std::size_t atlasTexelsAtMost(float size);

  // Makes the atlas's texture from the atlas's pixels (GetTexDataAsRGBA32);
  // answers why it could not, or nothing.
  using Upload = std::function<std::optional<std::string>()>;
  using Log = std::function<void(const std::string& line)>;

  // True until an atlas has been baked for `size` (or tried: a size that
  // could not be made is not tried again at every frame).
  bool needsRebuild(float size) const { return size != asked_; }
  // Bakes the current context's atlas for `size` and makes its texture with
  // `upload` (may be empty); the atlas's pixels are let go once the texture
  // has them. When either cannot be made for want of memory, logs why and
  // bakes smaller, down to kSmallestSize; false when nothing could be baked
  // (the atlas is then empty and the panel cannot be drawn). A DejaVu file
  // that cannot be read is logged, and ImGui's own font is used.
  bool rebuild(float size, const Upload& upload, const Log& log);

  // Null while no atlas is baked.
  ImFont* regular() const { return regular_; }
  ImFont* bold() const { return bold_; }
  // The size the atlas was baked at (0 when none).
  float bakedSize() const { return bakedSize_; }

 private:
  std::optional<std::string> bake(float size, bool dejaVu, const Upload& upload, const Log& log);

  ImFont* regular_ = nullptr;
  ImFont* bold_ = nullptr;
  float asked_ = 0;
  float bakedSize_ = 0;
};

// Draws `text` with its top-left corner at `position`, `size` points high.
void drawText(ImFont* font, float size, ImVec2 position, ImU32 colour, const std::string& text);
ImVec2 textSize(ImFont* font, float size, const std::string& text);

}  // namespace panel
