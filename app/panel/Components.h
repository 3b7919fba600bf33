// The panel's building blocks: a titled slider that reports only when a drag
// begins and ends, a toggle style that puts the caller's label beside a
// shrunken switch, and the drawn slider thumb installed for every slider.
#pragma once

#include <functional>
#include <string>

#include "platform/panel/controls.h"
#include "platform/panel/view.h"

// Read and write access to a value that someone else owns.
template <class T>
struct Binding {
  std::function<T()> get;
  std::function<void(T)> set;

  static Binding to(T* storage) {
    return {[storage] { return *storage; }, [storage](T value) { *storage = value; }};
  }
};

struct ClosedRange {
  float lowerBound;
  float upperBound;
};

struct Size {
  float width = 0;
  float height = 0;
};

class SliderView {
 public:
  SliderView(Binding<float> value, ClosedRange range, std::string title, Size usableSize,
             std::function<void(float)> onChange);
  // Where the parts of a slider were drawn.
  struct Parts {
    panel::Rect title, thumb;
  };
  // Draws the title and the slider from the top-left corner of `frame`.
  Parts body(panel::Rect frame, const panel::Environment& environment, const char* id);
  // The title's line height for a panel `usableWidth` wide.
  static float titleHeight(float usableWidth);

 private:
  Binding<float> value_;
  ClosedRange range_;
  std::string title_;
  Size usableSize_;
  std::function<void(float)> onChange_;
};

// The label of a toggle: its text, font size and colour.
struct ToggleLabel {
  std::string text;
  float fontSize;
  ImU32 colour;
};

class CompactToggleStyle {
 public:
  // `grow` enlarges the switch beside larger text (panel::controlScale).
  explicit CompactToggleStyle(float spacing, float grow = 1) : spacing_(spacing), grow_(grow) {}
  // Where the parts of a toggle were drawn.
  struct Parts {
    panel::Rect label, toggle;
  };
  // Draws label and switch from the left of `origin`, centred on its height;
  // returns the frame they took. A click on the switch flips the binding.
  panel::Rect makeBody(const ToggleLabel& label, Binding<bool> isOn, ImVec2 origin,
                       const panel::Environment& environment, const char* id, Parts* parts = nullptr);
  static constexpr float kSwitchScale = 0.7f;
  static Size size(const ToggleLabel& label, float spacing, const panel::Environment& environment, float grow = 1);

 private:
  float spacing_;
  float grow_;
};

// Installs a white disc with a thin light-grey rim as the thumb of every
// slider, sized from the native thumb of a slider w x h points; on a panel
// `grow` times a device's, that of a slider `grow` times smaller, drawn
// `grow` times larger.
void configureSliderThumb(float w, float h, float grow = 1);
