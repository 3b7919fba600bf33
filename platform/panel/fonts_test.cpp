// The panel's fonts: baked at the size their largest text is drawn at (the
// window's points as the fitted drawable draws them), bounded whatever the
// window, and made smaller, with a line saying so, when what they need cannot
// be had.
#include "platform/panel/fonts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/panel/headless.h"

namespace fonts_test {

namespace {

using panel::Fonts;

TEST(Fonts, TheBakedSizeFollowsTheDrawnWindowWithinItsBounds) {
  struct Case {
    float windowWidth, drawnWidth;  // points, fitted drawable pixels
    float size;
  } cases[] = {
      {200, 200, 20},        // 20 points at least
      {1000, 1000, 28},      // 25 points, in steps of 4 pixels
      {1280, 2560, 64},      // two pixels a point
      {3840, 3840, 96},      // a 4K drawable: the largest
      {7680, 3840, 96},      // drawn at half
      {8000, 2880, 72},      // 200 points drawn at 0.36
      {16385, 11658, 96},    // far past the largest
      {20000, 16384, 96},
      {400, 200, 12},        // 20 points drawn at half
      {200, 20, 8},          // the smallest
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fonts::bakeSizeFor(c.windowWidth, c.drawnWidth / c.windowWidth), c.size)
        << c.windowWidth << " points drawn at " << c.drawnWidth;
  }
}

// Every size the fonts are baked at makes an atlas within its bound; the
// largest is a few MiB.
TEST(Fonts, EveryAtlasIsWithinItsBound) {
  panel::HeadlessContext context(200, 150);
  Fonts& fonts = context.fonts();
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  std::size_t largest = 0;
  for (float size = Fonts::kSmallestSize; size <= Fonts::kLargestSize; size += 4) {
    ASSERT_TRUE(fonts.rebuild(size, {}, {})) << size;
    EXPECT_EQ(fonts.bakedSize(), size);
    const std::size_t texels = static_cast<std::size_t>(atlas.TexWidth) * static_cast<std::size_t>(atlas.TexHeight);
    EXPECT_LE(texels, Fonts::atlasTexelsAtMost(size)) << size;
    largest = std::max(largest, texels);
  }
  // Its texture, four bytes a texel, at any window size.
  EXPECT_LE(largest * 4, std::size_t{16} << 20);
  EXPECT_LE(Fonts::atlasTexelsAtMost(Fonts::kLargestSize), std::size_t{12} << 20);
}

// A texture that cannot be made: said, and the fonts baked smaller until one
// can be; with none at all, no fonts, and the same size is not tried again.
TEST(Fonts, WhatCannotBeMadeIsSaidAndMadeSmaller) {
  panel::HeadlessContext context(200, 150);
  Fonts& fonts = context.fonts();
  std::vector<std::string> lines;
  auto log = [&lines](const std::string& line) { lines.push_back(line); };
  std::vector<float> tried;
  float largestMade = 36;
  auto upload = [&]() -> std::optional<std::string> {
    const float size = ImGui::GetIO().Fonts->Fonts[0]->FontSize;
    tried.push_back(size);
    // The texture is made from the atlas's pixels, which are there to read.
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    EXPECT_NE(pixels, nullptr);
    if (size > largestMade) return std::string("GL error 0x505 making its texture");
    return std::nullopt;
  };

  EXPECT_TRUE(fonts.needsRebuild(96));
  ASSERT_TRUE(fonts.rebuild(96, upload, log));
  EXPECT_EQ(tried, (std::vector<float>{96, 72, 52, 36}));
  EXPECT_EQ(fonts.bakedSize(), 36);
  ASSERT_NE(fonts.regular(), nullptr);
  EXPECT_EQ(fonts.regular()->FontSize, 36);
  // Let go once the texture has them.
  EXPECT_EQ(ImGui::GetIO().Fonts->TexPixelsAlpha8, nullptr);
  EXPECT_EQ(ImGui::GetIO().Fonts->TexPixelsRGBA32, nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "The panel's fonts cannot be made at 96 px (GL error 0x505 making its texture): they are made "
                      "smaller");
  EXPECT_EQ(lines[2].rfind("The panel's fonts cannot be made at 52 px (", 0), 0u);
  EXPECT_FALSE(fonts.needsRebuild(96));
  // Still drawn with, at the size asked for.
  context.frame([&] {
    ImGui::Begin("text");
    panel::drawText(fonts.regular(), 96, ImVec2(0, 0), IM_COL32_WHITE, "Vorticity");
    ImGui::End();
  });

  largestMade = 0;
  lines.clear();
  tried.clear();
  EXPECT_FALSE(fonts.rebuild(20, upload, log));
  EXPECT_EQ(tried, (std::vector<float>{20, 12, 8}));
  EXPECT_EQ(fonts.regular(), nullptr);
  EXPECT_EQ(fonts.bakedSize(), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "The panel's fonts cannot be made at 8 px (GL error 0x505 making its texture): the panel is "
                          "not drawn");
  EXPECT_FALSE(fonts.needsRebuild(20));
  EXPECT_TRUE(fonts.needsRebuild(24));
}

}  // namespace

}  // namespace fonts_test
