/*
 * Draws the settings panel each frame in immediate mode over values copied in from Values, and
 * passes edits to the engine through the optional closures. panelContent sizes everything from the
 * width and height left inside the safe area, plus a text width S and a control scale, and
 * rebuilds layout_ and parts_ each frame as maps from names to the frames drawn. Sliders send
 * their group of settings when a drag starts and ends; toggles write their fields directly, and
 * noticeToggleChanges, run after drawing, sends a group only when a field differs from its seen
 * copy. Transport buttons call the music closures and keep a local track number and play flag in
 * step.
 */
#include "app/panel/ControlsView.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/panel/Components.h"
#include "platform/panel/controls.h"
#include "platform/panel/fonts.h"
#include "platform/panel/image.h"

namespace {

// Colour shared by every toggle label.
constexpr ImU32 kLabelColour = panel::rgba(245, 180, 105);
constexpr float kDefaultSpacing = 8.0f;

// The count sliders edit an integer through a Float: reading converts, writing
// truncates toward zero and ignores what no Int can hold.
Binding<float> intViaFloat(std::int64_t* storage) {
  return {[storage] { return static_cast<float>(*storage); },
          [storage](float value) {
            // Bounds just inside the int64 range keep the cast defined; NaN and infinities are
            // dropped. Example: 3.9 stores 3 and -0.5 stores 0.
            if (std::isfinite(value) && value >= -9.2e18f && value <= 9.2e18f) {
              *storage = static_cast<std::int64_t>(value);
            }
          }};
}

}  // namespace

// Each seen copy starts equal to its toggle, so the first frame sends nothing.
ControlsView::ControlsView(const Values& v, Closures closures)
    : fingerRadius(v.fingerRadius),
      vorticity(v.vorticity),
      pressure(v.pressure),
      colorDiffusion(v.colorDiffusion),
      velocityDiffusion(v.velocityDiffusion),
      splatForce(v.splatForce),
      particleNum(v.particleNum),
      maxParticleNumber(v.maxParticleNumber),
      particleRadius(v.particleRadius),
      damping(v.damping),
      particleFrequency(v.particleFrequency),
      currentLineNum(v.currentLineNum),
      maxLineNumber(v.maxLineNumber),
      isRenderPoint(v.isRenderPoint),
      isUsingShading(v.isUsingShading),
      isUsingBloom(v.isUsingBloom),
      isUsingSunrays(v.isUsingSunrays),
      musicTrack(v.musicTrack),
      isPlaying(v.initialIsPlaying),
      settingsOpenCount(v.settingsOpenCount),
      closures_(std::move(closures)),
      seenRenderPoint_(v.isRenderPoint),
      seenShading_(v.isUsingShading),
      seenBloom_(v.isUsingBloom),
      seenSunrays_(v.isUsingSunrays) {}

void ControlsView::sendFluidOptions() {
  // All six options go together whichever slider moved.
  if (closures_.onSetFluidOptions) {
    closures_.onSetFluidOptions(fingerRadius, vorticity, pressure, colorDiffusion, velocityDiffusion, splatForce);
  }
}

void ControlsView::sendFluidEffects() {
  if (closures_.onSetFluidEffects) closures_.onSetFluidEffects(isUsingShading, isUsingBloom, isUsingSunrays);
}

void ControlsView::sendFluidParticles() {
  // Damping before radius: the order the engine's setter takes them.
  if (closures_.onSetFluidParticles) {
    closures_.onSetFluidParticles(isRenderPoint, particleNum, damping, particleRadius, particleFrequency,
                                  currentLineNum);
  }
}

void ControlsView::previousTrackAction() {
  if (closures_.onPreviousTrack) closures_.onPreviousTrack();
  // The closure runs first, then the local number wraps within 0 to 9, so previous from 0 shows 9.
  musicTrack = musicTrack == 0 ? 9 : musicTrack - 1;
}

void ControlsView::playPauseAction() {
  // The flag flips before the call, so the play closure runs when the music was paused and the
  // stop closure when it was playing.
  isPlaying = !isPlaying;
  if (isPlaying) {
    if (closures_.onPlayMusic) closures_.onPlayMusic();
  } else {
    if (closures_.onStopMusic) closures_.onStopMusic();
  }
}

void ControlsView::nextTrackAction() {
  if (closures_.onNextTrack) closures_.onNextTrack();
  musicTrack = musicTrack == 9 ? 0 : musicTrack + 1;
}

std::string ControlsView::specialButtonTitle(std::int64_t count) {
  // Odd counts give "New Release"; a negative odd count leaves -1, so it shows "More Free Apps".
  return count % 2 == 1 ? "New Release" : "More Free Apps";
}

void ControlsView::noticeToggleChanges() {
  // Sends a group only when the field changed since the last frame, then records the new value;
  // two effect toggles changed in one frame send the effects twice.
  auto notice = [this](bool value, bool& seen, void (ControlsView::*send)()) {
    if (value == seen) return;
    seen = value;
    (this->*send)();
  };
  notice(isRenderPoint, seenRenderPoint_, &ControlsView::sendFluidParticles);
  notice(isUsingBloom, seenBloom_, &ControlsView::sendFluidEffects);
  notice(isUsingSunrays, seenSunrays_, &ControlsView::sendFluidEffects);
  notice(isUsingShading, seenShading_, &ControlsView::sendFluidEffects);
}

void ControlsView::body(const panel::GeometryProxy& geometry, const panel::Environment& environment) {
  panelContent(geometry, environment);
}

void ControlsView::panelContent(const panel::GeometryProxy& geometry, const panel::Environment& environment) {
  const panel::Rect& proxy = geometry.frame;
  // W and H are the panel's size without the safe-area insets.
  const float W = proxy.width - geometry.safeAreaInsets.leading - geometry.safeAreaInsets.trailing;
  const float H = proxy.height - geometry.safeAreaInsets.top - geometry.safeAreaInsets.bottom;
  // Text and the gaps around it follow the width, as far as the rows that
  // the height gives still hold it; controls of a fixed size grow beside it
  // past a tablet's width. Frames across the panel follow the width itself.
  const float S = panel::panelTextWidth(W, H);
  const float grow = panel::controlScale(S);
  // Reinstalled every frame, so the thumb follows the current size and grow.
  configureSliderThumb(0.4f * W, 0.1f * H, grow);
  // Emptied each frame, so the maps hold only frames drawn this time.
  layout_.clear();
  parts_.clear();

  const float cx = proxy.midX();
  const float cy = proxy.midY();
  ImDrawList* list = ImGui::GetWindowDrawList();

  // Backdrop over everything the panel is given.
  list->AddRectFilled(ImVec2(proxy.x, proxy.y), ImVec2(proxy.maxX(), proxy.maxY()), panel::rgba(0, 0, 0, 0.4f), 20);

  // Main column: four rows centred in 0.8 W x 0.8 H.
  const float spacing = 0.015f * S;
  const float labelSize = 0.02f * S;
  ToggleLabel showVireon{"Show Vireon", labelSize, kLabelColour};
  Size headerToggle = CompactToggleStyle::size(showVireon, 0.07f * S, environment, grow);
  const float headerHeight = headerToggle.height;
  // Example with H = 1000 and spacing 9: header + 60 + 60 + 400 + 100 + 80 + 27.
  const float total = headerHeight + 0.06f * H + 0.06f * H + 0.4f * H + 0.1f * H + 0.08f * H + 3 * spacing;
  // Starting half the total above the centre centres the block vertically.
  float y = cy - total / 2;
  auto recordToggle = [this](const std::string& name, const CompactToggleStyle::Parts& parts) {
    parts_[name + " label"] = parts.label;
    parts_[name + " switch"] = parts.toggle;
  };

  // Row 1: "Show Vireon", right of a spacer 0.36 W wide.
  float headerLeft = cx - (0.36f * W + kDefaultSpacing + 0.3f * W) / 2;
  CompactToggleStyle::Parts headerParts;
  layout_["Show Vireon"] = CompactToggleStyle(0.07f * S, grow)
                               .makeBody(showVireon, Binding<bool>::to(&isRenderPoint),
                                         ImVec2(headerLeft + 0.36f * W + kDefaultSpacing, y), environment,
                                         "##showVireon", &headerParts);
  recordToggle("Show Vireon", headerParts);
  // Skips the header, two gaps of 0.06 H and one spacing to reach the slider columns.
  y += headerHeight + 0.06f * H + spacing + 0.06f * H;

  // Row 2: two columns of sliders, 0.45 W each, 0.02 W apart.
  const Size usable{S, H};
  const float columnHeight = 0.4f * H;
  // Each column is cut into five rows of equal height; the left one fills four and puts its
  // toggles in the rest.
  const float sliderHeight = columnHeight / 5;
  const float contentWidth = 0.41f * W;
  // Both columns start from 0.46 W left of centre with a 0.02 W margin; the right one sits a
  // further 0.47 W along.
  const float leftX = cx - 0.46f * W + 0.02f * W;
  const float rightX = cx - 0.46f * W + 0.47f * W + 0.02f * W;
  // Option sliders send the fluid options and particle sliders the particle settings; Vireon Force
  // uses options because splatForce belongs there.
  auto options = [this](float) { sendFluidOptions(); };
  auto particles = [this](float) { sendFluidParticles(); };
  struct SliderRow {
    const char* title;
    Binding<float> binding;
    ClosedRange range;
    std::function<void(float)> action;
  };
  // The top is at least 1, so the count range 1 to top never runs backwards; the line range
  // bottoms out at 0.
  const float particleTop = static_cast<float>(std::max<std::int64_t>(maxParticleNumber, 1));
  const float lineTop = static_cast<float>(std::max<std::int64_t>(maxLineNumber, 0));
  SliderRow left[] = {
      {"Color Diffusion", Binding<float>::to(&colorDiffusion), {0.0f, 10.0f}, options},
      {"Speed Diffusion", Binding<float>::to(&velocityDiffusion), {0.0f, 10.0f}, options},
      {"Vorticity", Binding<float>::to(&vorticity), {0.0f, 50.0f}, options},
      {"Touch Size", Binding<float>::to(&fingerRadius), {0.01f, 0.1f}, options},
  };
  SliderRow right[] = {
      {"Vireon Count", intViaFloat(&particleNum), {1.0f, particleTop}, particles},
      {"Vireon Speed", Binding<float>::to(&damping), {0.9f, 1.0f}, particles},
      {"Vireon Force", Binding<float>::to(&splatForce), {0.1f, 3.0f}, options},
      {"Vireon Size", Binding<float>::to(&particleRadius), {0.005f, 0.05f}, particles},
      {"Particle Count", intViaFloat(&currentLineNum), {0.0f, lineTop}, particles},
  };

  ToggleLabel effects[] = {{"Bloom", labelSize, kLabelColour},
                           {"Rays", labelSize, kLabelColour},
                           {"Shade", labelSize, kLabelColour}};
  bool* effectStates[] = {&isUsingBloom, &isUsingSunrays, &isUsingShading};
  const float toggleHeight = CompactToggleStyle::size(effects[0], 0.005f * S, environment, grow).height;
  // Four sliders, a gap, the toggle row and a gap; when that fits, the column is centred in its
  // height, otherwise it starts at the top.
  const float leftContent = 4 * sliderHeight + 0.02f * H + toggleHeight + 0.02f * H;
  float leftY = y + std::max(0.0f, (columnHeight - leftContent) / 2);
  auto drawSlider = [&](SliderRow& row, panel::Rect frame) {
    const SliderView::Parts drawn =
        SliderView(row.binding, row.range, row.title, usable, row.action).body(frame, environment, row.title);
    layout_[row.title] = frame;
    parts_[std::string(row.title) + " title"] = drawn.title;
    parts_[std::string(row.title) + " thumb"] = drawn.thumb;
  };
  for (SliderRow& row : left) {
    drawSlider(row, panel::Rect{leftX, leftY, contentWidth, sliderHeight});
    leftY += sliderHeight;
  }
  leftY += 0.02f * H;
  float toggleX = leftX;
  for (int i = 0; i < 3; ++i) {
    CompactToggleStyle::Parts parts;
    panel::Rect taken = CompactToggleStyle(0.005f * S, grow)
                            .makeBody(effects[i], Binding<bool>::to(effectStates[i]), ImVec2(toggleX, leftY),
                                      environment, effects[i].text.c_str(), &parts);
    layout_[effects[i].text] = taken;
    recordToggle(effects[i].text, parts);
    // The next toggle starts after the width this one took plus 0.01 S.
    toggleX += taken.width + 0.01f * S;
  }
  // The right column starts at the row's top and is not centred.
  float rightY = y;
  for (SliderRow& row : right) {
    drawSlider(row, panel::Rect{rightX, rightY, contentWidth, sliderHeight});
    rightY += sliderHeight;
  }
  // Runs after every toggle is drawn, so a flip made this frame is sent this frame.
  noticeToggleChanges();
  // Moves past the columns, a spacing, a 0.1 H gap and another spacing to the transport row.
  y += columnHeight + spacing + 0.1f * H + spacing;

  // Row 4: the transport and the special button.
  drawTransport(W, H, S, grow, panel::Rect{cx - 0.35f * W, y, 0.7f * W, 0.08f * H}, environment);

  // Close layer, on top: the top trailing corner.
  drawCloseButton(S, grow, proxy, environment);
}

void ControlsView::drawTransport(float W, float H, float S, float grow, panel::Rect row,
                                 const panel::Environment& environment) {
  const float midY = row.midY();
  const float side = 0.05f * W;
  const float height = 0.05f * H;
  // Centres three buttons and two gaps of 0.03 W in the left 0.35 W of the row.
  float x = row.x + (0.35f * W - (3 * side + 2 * 0.03f * W)) / 2;
  struct MusicButton {
    const char* role;
    panel::Symbol symbol;
    float symbolSize;  // headline or title3
    void (ControlsView::*action)();
  };
  const MusicButton buttons[] = {
      {"previous", panel::Symbol::backwardFill, 17, &ControlsView::previousTrackAction},
      {"playPause", isPlaying ? panel::Symbol::pauseFill : panel::Symbol::playFill, 20, &ControlsView::playPauseAction},
      {"next", panel::Symbol::forwardFill, 17, &ControlsView::nextTrackAction},
  };
  for (const MusicButton& b : buttons) {
    panel::Rect frame{x, midY - height / 2, side, height};
    layout_[b.role] = frame;
    bool pressed = panel::button(b.role, frame);
    // The symbol grows with the panel but never beyond the larger side of its button.
    const float symbol = std::min(b.symbolSize * grow, std::max(height, side));
    panel::drawSymbol(b.symbol, ImVec2(frame.midX(), frame.midY()), symbol, panel::kWhite);
    parts_[std::string(b.role) + " symbol"] =
        panel::Rect{frame.midX() - symbol / 2, frame.midY() - symbol / 2, symbol, symbol};
    // The action runs after drawing, so it acts on this frame's press.
    if (pressed) (this->*b.action)();
    x += side + 0.03f * W;
  }

  // The special button hugs its label, centred in the right 0.35 W.
  const float fontSize = 0.025f * S;
  const std::string title = specialButtonTitle(settingsOpenCount);
  ImVec2 text = panel::textSize(environment.fonts->regular(), fontSize, title);
  // The label is an icon as wide as the font, a gap and the text.
  const float labelWidth = fontSize + kDefaultSpacing + text.x;
  const float labelHeight = std::max(fontSize, text.y);
  // Centred 0.175 W in from the row's right edge, padded by 0.02 S across and 0.02 H down.
  panel::Rect frame{row.maxX() - 0.35f * W / 2 - (labelWidth + 0.02f * S) / 2,
                    midY - (labelHeight + 0.02f * H) / 2, labelWidth + 0.02f * S, labelHeight + 0.02f * H};
  layout_["special"] = frame;
  bool tapped = panel::button("special", frame);
  ImDrawList* list = ImGui::GetWindowDrawList();
  // Drawn after the invisible button, under the icon and text that follow.
  list->AddRectFilled(ImVec2(frame.x, frame.y), ImVec2(frame.maxX(), frame.maxY()), panel::rgba(0, 122, 255, 0.8f), 8);
  float labelX = frame.x + 0.01f * S;
  parts_["special label"] = panel::Rect{labelX, midY - labelHeight / 2, labelWidth, labelHeight};
  panel::drawSymbol(panel::Symbol::squareAndArrowDownFill, ImVec2(labelX + fontSize / 2, midY), fontSize,
                    panel::kWhite);
  panel::drawText(environment.fonts->regular(), fontSize, ImVec2(labelX + fontSize + kDefaultSpacing, midY - text.y / 2),
                  panel::kWhite, title);
  if (tapped && closures_.onSpecialButtonTap) closures_.onSpecialButtonTap();
}

void ControlsView::drawCloseButton(float W, float grow, panel::Rect proxy, const panel::Environment& environment) {
  const bool pad = environment.idiom == panel::Idiom::pad;
  // The pad idiom loads its own larger image.
  const std::string path = environment.resourcePath +
                           (pad ? "/toResource/toiPad/hahaclose2.png" : "/toResource/toiPhone/hahaclose.png");
  std::shared_ptr<const panel::Image> image = panel::imageWithContentsOfFile(path);
  // Records this frame whether the image loaded or the X is drawn instead.
  closeShowsImage_ = image != nullptr;
  float side = 0;
  ImVec2 text;
  const float crossSize = 20 * grow;
  if (image) {
    // An image gets a square 70 points on a pad or 55 on a phone, times grow; without one the
    // frame hugs a bold X.
    side = (pad ? 70.0f : 55.0f) * grow;
  } else {
    text = panel::textSize(environment.fonts->bold(), crossSize, "X");
  }
  const float width = image ? side : text.x;
  const float height = image ? side : text.y;
  // Pinned to the top trailing corner, inset by 0.01 of the first argument, which panelContent
  // passes as S.
  panel::Rect frame{proxy.maxX() - 0.01f * W - width, proxy.y, width, height};
  layout_["close"] = frame;
  bool tapped = panel::button("close", frame);
  if (image) {
    // Not resizable: the image keeps its own size (grown with the panel),
    // fitted and centred in the frame.
    const float deviceSide = side / grow;
    // Shrinks an image whose point size exceeds the square and never enlarges one: a point side of
    // 100 in a 55-point square gives scale 0.55 and a drawn side of 55 × grow.
    float scale = std::min({1.0f, deviceSide * panel::Image::kScale / static_cast<float>(image->width),
                            deviceSide * panel::Image::kScale / static_cast<float>(image->height)});
    float w = image->width / panel::Image::kScale * scale * grow;
    float h = image->height / panel::Image::kScale * scale * grow;
    parts_["close mark"] = panel::Rect{frame.midX() - w / 2, frame.midY() - h / 2, w, h};
    // Without textures or a texture for the image nothing is drawn, though the mark's frame is
    // still recorded.
    ImTextureID texture = environment.textures ? environment.textures->texture(*image) : ImTextureID{};
    if (texture) {
      ImGui::GetWindowDrawList()->AddImage(texture, ImVec2(frame.midX() - w / 2, frame.midY() - h / 2),
                                           ImVec2(frame.midX() + w / 2, frame.midY() + h / 2));
    }
  } else {
    panel::drawText(environment.fonts->bold(), crossSize, ImVec2(frame.x, frame.y), panel::kWhite, "X");
    parts_["close mark"] = frame;
  }
  // onClose runs only after the button is drawn, and only if it is set.
  if (tapped && closures_.onClose) closures_.onClose();
}
