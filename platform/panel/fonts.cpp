#include "platform/panel/fonts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/foundation/Memory.h"

namespace panel {
namespace {

// The font files, the glyph lists and the packer's own work, besides the atlas.
constexpr std::size_t kBakingBytes = std::size_t{4} << 20;

std::string sizeText(float size) { return std::to_string(static_cast<int>(size)) + " px"; }

}  // namespace

float Fonts::bakeSizeFor(float width, float scale) {
  // The largest text is 0.025 of the width, or 20 points; steps of 4 pixels
  // keep a window that is being dragged from rebuilding at every frame.
  const float points = std::max(0.025f * width, 20.0f);
  const float pixels = std::ceil(points * std::max(scale, 0.0f) / 4.0f) * 4.0f;
  return std::clamp(pixels, kSmallestSize, kLargestSize);
}

std::size_t Fonts::atlasTexelsAtMost(float size) {
  // ImGui packs the glyphs into a texture at least 512 texels wide, of a
  // power-of-two height: some 600 texels per pixel of size squared, twice
  // that at most once rounded.
  const double side = std::ceil(size);
  return std::max<std::size_t>(std::size_t{512} * 512, static_cast<std::size_t>(1280 * side * side));
}

bool Fonts::rebuild(float size, const Upload& upload, const Log& given) {
  const Log log = given ? given : [](const std::string&) {};
  asked_ = size;
  bool dejaVu = true;
  for (const char* path : {kRegularPath, kBoldPath}) {
    if (FILE* file = std::fopen(path, "rb")) {
      std::fclose(file);
    } else {
      log(std::string("The font file ") + path + " cannot be read");
      dejaVu = false;
    }
  }
  for (float s = size;; s = std::max(kSmallestSize, std::floor(s * 0.75f / 4.0f) * 4.0f)) {
    const std::optional<std::string> why = bake(s, dejaVu, upload, log);
    if (!why) {
      bakedSize_ = s;
      return true;
    }
    ImGui::GetIO().Fonts->Clear();
    regular_ = bold_ = nullptr;
    bakedSize_ = 0;
    const bool last = s <= kSmallestSize;
    log("The panel's fonts cannot be made at " + sizeText(s) + " (" + *why + "): " +
        (last ? "the panel is not drawn" : "they are made smaller"));
    if (last) return false;
  }
}

std::optional<std::string> Fonts::bake(float size, bool dejaVu, const Upload& upload, const Log& log) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  atlas->Clear();
  regular_ = bold_ = nullptr;
  // ImGui cannot fail softly: what it will take is had first, or not asked for.
  if (!foundation::memoryAvailable(atlasTexelsAtMost(size) + kBakingBytes)) return "no memory for its atlas";
  if (dejaVu) {
    ImFontConfig config;
    config.OversampleH = 2;
    config.OversampleV = 1;
    regular_ = atlas->AddFontFromFileTTF(kRegularPath, size, &config);
    bold_ = atlas->AddFontFromFileTTF(kBoldPath, size, &config);
    if (!regular_ || !bold_) {
      log("The DejaVu fonts could not be loaded");
      atlas->Clear();
      regular_ = bold_ = nullptr;
    }
  }
  if (!regular_) regular_ = bold_ = atlas->AddFontDefault();
  if (!atlas->Build()) return "its glyphs could not be packed";
  const std::size_t texels = static_cast<std::size_t>(atlas->TexWidth) * static_cast<std::size_t>(atlas->TexHeight);
  if (texels > atlasTexelsAtMost(size)) {
    return "its atlas of " + std::to_string(atlas->TexWidth) + " x " + std::to_string(atlas->TexHeight) +
           " is past its bound";
  }
  if (upload) {
    // The four-byte copy of the atlas that the texture is made from, and the texture.
    if (!foundation::memoryAvailable(8 * texels)) {
      return "no memory for its " + std::to_string(atlas->TexWidth) + " x " + std::to_string(atlas->TexHeight) +
             " texture";
    }
    if (std::optional<std::string> why = upload()) return why;
    atlas->ClearTexData();
  }
  return std::nullopt;
}

void drawText(ImFont* font, float size, ImVec2 position, ImU32 colour, const std::string& text) {
  ImGui::GetWindowDrawList()->AddText(font, size, position, colour, text.data(), text.data() + text.size());
}

ImVec2 textSize(ImFont* font, float size, const std::string& text) {
  return font->CalcTextSizeA(size, 1e9f, 0.0f, text.data(), text.data() + text.size());
}

}  // namespace panel
