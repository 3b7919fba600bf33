#include "app/panel/Components.h"

#include <algorithm>

#include "platform/panel/fonts.h"

SliderView::SliderView(Binding<float> value, ClosedRange range, std::string title, Size usableSize,
                       std::function<void(float)> onChange)
    : value_(std::move(value)),
      range_(range),
      title_(std::move(title)),
      usableSize_(usableSize),
      onChange_(std::move(onChange)) {}

// Example: a usable width of 500 gives a font of 10 and a title line of 12.
float SliderView::titleHeight(float usableWidth) { return 0.02f * usableWidth * 1.2f; }

SliderView::Parts SliderView::body(panel::Rect frame, const panel::Environment& environment, const char* id) {
  float fontSize = 0.02f * usableSize_.width;
  panel::drawText(environment.fonts->regular(), fontSize, ImVec2(frame.x, frame.y), panel::kWhite, title_);
  const ImVec2 text = panel::textSize(environment.fonts->regular(), fontSize, title_);
  // Measured from the usable width, not the frame, so the gap matches the title's font.
  float top = frame.y + titleHeight(usableSize_.width);
  // The slider keeps at least one point of height even when the frame is shorter than the title.
  panel::Rect track{frame.x, top, frame.width, std::max(frame.maxY() - top, 1.0f)};
  float value = value_.get();
  float before = value;
  panel::EditingChange change = panel::slider(id, &value, range_.lowerBound, range_.upperBound, track, panel::kBlue);
  // Writing only on a change keeps the setter from running every frame.
  if (value != before) value_.set(value);
  // Both edges of a drag, never the values between them.
  if (change.began && onChange_) onChange_(value_.get());
  if (change.ended && onChange_) onChange_(value_.get());
  return Parts{panel::Rect{frame.x, frame.y, text.x, text.y}, change.thumb};
}

Size CompactToggleStyle::size(const ToggleLabel& label, float spacing, const panel::Environment& environment,
                              float grow) {
  ImVec2 text = panel::textSize(environment.fonts->regular(), label.fontSize, label.text);
  // Example: with grow 1.5 the switch is 0.7 × 1.5 = 1.05 times its native size.
  float switchWidth = panel::kSwitchWidth * kSwitchScale * grow;
  float switchHeight = panel::kSwitchHeight * kSwitchScale * grow;
  // The width adds text, gap and switch; the height takes the taller of text and switch.
  return Size{text.x + spacing + switchWidth, std::max(text.y, switchHeight)};
}

panel::Rect CompactToggleStyle::makeBody(const ToggleLabel& label, Binding<bool> isOn, ImVec2 origin,
                                         const panel::Environment& environment, const char* id, Parts* parts) {
  Size total = size(label, spacing_, environment, grow_);
  ImVec2 text = panel::textSize(environment.fonts->regular(), label.fontSize, label.text);
  // Text and switch are both centred on this line, whichever of them is taller.
  float midY = origin.y + total.height / 2;
  panel::drawText(environment.fonts->regular(), label.fontSize, ImVec2(origin.x, midY - text.y / 2), label.colour,
                  label.text);
  // The switch is scaled about its centre; the label keeps its own size.
  float switchWidth = panel::kSwitchWidth * kSwitchScale * grow_;
  float switchHeight = panel::kSwitchHeight * kSwitchScale * grow_;
  panel::Rect frame{origin.x + text.x + spacing_, midY - switchHeight / 2, switchWidth, switchHeight};
  bool on = isOn.get();
  // The binding is written only when the switch reports a flip.
  if (panel::toggleSwitch(id, &on, frame, panel::kBlue)) isOn.set(on);
  if (parts) *parts = Parts{panel::Rect{origin.x, midY - text.y / 2, text.x, text.y}, frame};
  return panel::Rect{origin.x, origin.y, total.width, total.height};
}

void configureSliderThumb(float w, float h, float grow) {
  // The native thumb is measured on a slider shrunk by grow, with a 2-point track and the value at
  // 0.5.
  panel::Rect rect =
      panel::SliderAppearance::thumbRect(panel::Rect{0, 0, w / grow, h / grow}, panel::Rect{0, 0, w / grow, 2}, 0.5f);
  panel::ThumbImage image;
  // The disc is half the native thumb, scaled back up by grow, so a 20-point native thumb with
  // grow 2 gives a 20-point disc.
  image.width = rect.width * 0.5f * grow;
  image.height = rect.height * 0.5f * grow;
  image.fill = panel::kWhite;
  image.stroke = panel::kLightGray;
  image.lineWidth = 0.5f;
  // Both states get the same image, so the thumb does not change while dragged.
  panel::SliderAppearance::setThumbImage(image, panel::ControlState::normal);
  panel::SliderAppearance::setThumbImage(image, panel::ControlState::highlighted);
}
