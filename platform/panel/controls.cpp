/*
 * Draws the panel's controls with ImGui draw lists at frames the caller gives. Each control places
 * an InvisibleButton over its frame for input, then draws itself on the window's draw list.
 * SliderAppearance keeps two thumb images, normal and highlighted, in static slots shared by every
 * slider in the process. A slider keeps its drag offset in ImGui's state storage under its own ID
 * between frames, so the same id must be passed on each frame.
 */
#include "platform/panel/controls.h"

#include <algorithm>
#include <cmath>

namespace panel {
namespace {

// The enum's values 0 and 1 index the two slots. The slots live for the whole process and start
// out as empty images.
ThumbImage& thumbFor(ControlState state) {
  static ThumbImage images[2];
  return images[static_cast<int>(state)];
}

ImVec2 at(float x, float y) { return ImVec2(x, y); }

}  // namespace

void SliderAppearance::setThumbImage(const ThumbImage& image, ControlState state) { thumbFor(state) = image; }

ThumbImage SliderAppearance::thumbImage(ControlState state) { return thumbFor(state); }

void SliderAppearance::reset() {
  thumbFor(ControlState::normal) = {};
  thumbFor(ControlState::highlighted) = {};
}

Rect SliderAppearance::thumbRect(Rect bounds, Rect track, float value) {
  // The side is the smaller of 28 and the taller of the two heights. For example, a track 200 wide
  // in bounds 31 high at value 0.5 gives side 28, travel 172 and x = track.x + 86.
  float side = std::min(kNativeThumbSide, std::max(bounds.height, track.height));
  float travel = std::max(track.width - side, 0.0f);
  float x = track.x + travel * std::clamp(value, 0.0f, 1.0f);
  float y = track.midY() - side / 2;
  return Rect{x, y, side, side};
}

EditingChange slider(const char* id, float* value, float minimum, float maximum, Rect frame, ImU32 accent) {
  EditingChange change;
  ImGui::SetCursorScreenPos(at(frame.x, frame.y));
  // Each side is kept at least 1 point, so an empty frame still makes a button.
  ImGui::InvisibleButton(id, ImVec2(std::max(frame.width, 1.0f), std::max(frame.height, 1.0f)));
  bool held = ImGui::IsItemActive();
  change.began = ImGui::IsItemActivated();
  ThumbImage thumb = SliderAppearance::thumbImage(held ? ControlState::highlighted : ControlState::normal);
  // An empty image means the native thumb, 28 points square.
  float thumbWidth = thumb.empty() ? SliderAppearance::kNativeThumbSide : thumb.width;
  float thumbHeight = thumb.empty() ? SliderAppearance::kNativeThumbSide : thumb.height;
  // The thumb's centre travels between the track's ends inset by half a thumb.
  float left = frame.x + thumbWidth / 2;
  // Travel is at least 1, which keeps the division below finite when the frame is narrower than
  // the thumb.
  float travel = std::max(frame.width - thumbWidth, 1.0f);
  float span = maximum - minimum;
  // For a frame at x 0 and 228 wide with a 28-point thumb, left is 14 and travel is 200; value 5
  // on 0 to 10 then centres the thumb at 114. An empty or inverted range pins the thumb at the
  // left end.
  auto centreFor = [&](float v) { return left + (span > 0 ? std::clamp((v - minimum) / span, 0.0f, 1.0f) : 0.0f) * travel; };
  // A press on the thumb grabs it where it is; a press beside it moves the
  // thumb under the pointer. Afterwards only movement changes the value.
  const ImGuiID grab = ImGui::GetID(id);
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const float mouseX = ImGui::GetIO().MousePos.x;
  bool moved = false;
  if (change.began) {
    // The offset is the pointer's distance from the thumb's centre. Within half a thumb width the
    // press is on the thumb, and the offset is kept so that later moves do not make the thumb
    // jump.
    float offset = mouseX - centreFor(*value);
    bool onThumb = std::fabs(offset) <= thumbWidth / 2;
    storage->SetFloat(grab, onThumb ? offset : 0.0f);
    moved = !onThumb;
  } else if (held) {
    moved = ImGui::GetIO().MouseDelta.x != 0.0f;
  }
  if (moved) {
    // With left 14 and travel 200, a pointer at 120 with a stored offset of 6 gives t = 0.5. A
    // press beside the thumb stored offset 0, so the thumb centres under the pointer.
    float t = std::clamp((mouseX - storage->GetFloat(grab, 0.0f) - left) / travel, 0.0f, 1.0f);
    *value = span > 0 ? minimum + t * span : minimum;
  }
  // ended is read after the value update, so the frame where the drag ends still applies its last
  // movement.
  change.ended = ImGui::IsItemDeactivated();

  float centreX = centreFor(*value);
  float centreY = frame.midY();
  ImDrawList* list = ImGui::GetWindowDrawList();
  // The track is filled with the accent up to the thumb's centre and grey beyond it.
  list->AddRectFilled(at(frame.x, centreY - 2), at(centreX, centreY + 2), accent, 2);
  list->AddRectFilled(at(centreX, centreY - 2), at(frame.maxX(), centreY + 2), rgba(120, 120, 128, 0.5f), 2);
  ImVec2 centre(centreX, centreY);
  // The thumb is a disc whose radius is half the smaller of the image's width and height.
  // change.thumb is that disc's square.
  float radius = std::min(thumbWidth, thumbHeight) / 2;
  change.thumb = Rect{centreX - radius, centreY - radius, 2 * radius, 2 * radius};
  if (thumb.empty()) {
    // The native thumb is a faint disc one point wider, drawn under a white disc.
    list->AddCircleFilled(centre, radius + 1, rgba(0, 0, 0, 0.15f));
    list->AddCircleFilled(centre, radius, kWhite);
  } else {
    list->AddCircleFilled(centre, radius, thumb.fill);
    list->AddCircle(centre, radius, thumb.stroke, 0, thumb.lineWidth);
  }
  return change;
}

bool toggleSwitch(const char* id, bool* on, Rect frame, ImU32 tint) {
  ImGui::SetCursorScreenPos(at(frame.x, frame.y));
  bool clicked = ImGui::InvisibleButton(id, ImVec2(std::max(frame.width, 1.0f), std::max(frame.height, 1.0f)));
  // InvisibleButton reports a click on release, so the switch flips once per click, not while
  // held.
  if (clicked) *on = !*on;
  ImDrawList* list = ImGui::GetWindowDrawList();
  float radius = frame.height / 2;
  list->AddRectFilled(at(frame.x, frame.y), at(frame.maxX(), frame.maxY()), *on ? tint : rgba(120, 120, 128, 0.32f),
                      radius);
  float inset = frame.height * 0.065f;
  // The knob sits one radius in from the right end when on and from the left end when off.
  float knobX = *on ? frame.maxX() - radius : frame.x + radius;
  list->AddCircleFilled(at(knobX, frame.midY()), radius - inset, kWhite);
  return clicked;
}

bool button(const char* id, Rect frame) {
  ImGui::SetCursorScreenPos(at(frame.x, frame.y));
  return ImGui::InvisibleButton(id, ImVec2(std::max(frame.width, 1.0f), std::max(frame.height, 1.0f)));
}

bool lastItemHeld() { return ImGui::IsItemActive(); }

void drawSymbol(Symbol symbol, ImVec2 c, float size, ImU32 colour) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  // All coordinates are fractions of h, half of size, measured from the centre c.
  float h = size / 2;
  switch (symbol) {
    case Symbol::playFill:
      list->AddTriangleFilled(at(c.x - h * 0.6f, c.y - h * 0.8f), at(c.x + h * 0.8f, c.y),
                              at(c.x - h * 0.6f, c.y + h * 0.8f), colour);
      break;
    case Symbol::pauseFill:
      list->AddRectFilled(at(c.x - h * 0.6f, c.y - h * 0.75f), at(c.x - h * 0.15f, c.y + h * 0.75f), colour, h * 0.1f);
      list->AddRectFilled(at(c.x + h * 0.15f, c.y - h * 0.75f), at(c.x + h * 0.6f, c.y + h * 0.75f), colour, h * 0.1f);
      break;
    case Symbol::backwardFill:
    case Symbol::forwardFill: {
      // d mirrors the two arrows. For forward, the first triangle runs from c.x - 0.9h to its tip
      // at c.x and the second from c.x to c.x + 0.9h.
      float d = symbol == Symbol::forwardFill ? 1.0f : -1.0f;
      for (float offset : {-0.45f, 0.45f}) {
        float bx = c.x + d * (offset - 0.45f) * h;
        float tip = c.x + d * (offset + 0.45f) * h;
        // When mirrored, the vertex order is swapped so that both directions keep the same
        // winding.
        if (d > 0) {
          list->AddTriangleFilled(at(bx, c.y - h * 0.6f), at(tip, c.y), at(bx, c.y + h * 0.6f), colour);
        } else {
          list->AddTriangleFilled(at(bx, c.y - h * 0.6f), at(bx, c.y + h * 0.6f), at(tip, c.y), colour);
        }
      }
      break;
    }
    case Symbol::squareAndArrowDownFill: {
      // A tray with an arrow pointing into it.
      ImVec2 tray[4] = {at(c.x - h * 0.7f, c.y - h * 0.15f), at(c.x - h * 0.7f, c.y + h * 0.85f),
                        at(c.x + h * 0.7f, c.y + h * 0.85f), at(c.x + h * 0.7f, c.y - h * 0.15f)};
      // Four points drawn without closing the polyline leave the tray's top open.
      list->AddPolyline(tray, 4, colour, ImDrawFlags_None, h * 0.16f);
      // The arrow's shaft is drawn down from above the tray, and the triangle's head points down
      // into it.
      list->AddRectFilled(at(c.x - h * 0.12f, c.y - h * 0.95f), at(c.x + h * 0.12f, c.y + h * 0.2f), colour);
      list->AddTriangleFilled(at(c.x - h * 0.4f, c.y + h * 0.05f), at(c.x + h * 0.4f, c.y + h * 0.05f),
                              at(c.x, c.y + h * 0.5f), colour);
      break;
    }
  }
}

}  // namespace panel
