/*
 * Runs a Dear ImGui context with no window or GPU, for tests: the constructor creates it, makes it
 * current and bakes the fonts for the given width. Each `frame` feeds in the mouse state set by
 * `mouse` and runs one NewFrame, draw, Render cycle. `click` and `drag` chain such frames.
 */
#include "platform/panel/headless.h"

namespace panel {

HeadlessContext::HeadlessContext(float width, float height) : width_(width), height_(height) {
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // No ini file is read or written, so layout never carries over between tests.
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(width, height);
  // Baked as if each point were one pixel, with no upload or log; for example a 200-point width
  // bakes at 20.
  fonts_.rebuild(Fonts::bakeSizeFor(width, 1.0f), {}, {});
  environment_.fonts = &fonts_;
}

HeadlessContext::~HeadlessContext() { ImGui::DestroyContext(context_); }

void HeadlessContext::mouse(ImVec2 position, bool down) {
  mouse_ = position;
  down_ = down;
}

void HeadlessContext::frame(const std::function<void()>& draw) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.DeltaTime = 1.0f / 60.0f;
  io.MousePos = mouse_;
  io.MouseDown[0] = down_;
  ImGui::NewFrame();
  draw();
  ImGui::Render();
}

// The press and the release each get their own frame, so ImGui sees both at `at`.
void HeadlessContext::click(ImVec2 at, const std::function<void()>& draw) {
  mouse(at, false);
  frame(draw);
  mouse(at, true);
  frame(draw);
  mouse(at, false);
  frame(draw);
}

void HeadlessContext::drag(ImVec2 from, ImVec2 to, int steps, const std::function<void()>& draw) {
  mouse(from, false);
  frame(draw);
  mouse(from, true);
  frame(draw);
  for (int i = 1; i <= steps; ++i) {
    // t runs from 1/steps to 1, so the last step lands on `to`; with steps of zero or less the
    // pointer jumps there only on release.
    float t = static_cast<float>(i) / static_cast<float>(steps);
    mouse(ImVec2(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t), true);
    frame(draw);
  }
  mouse(to, false);
  frame(draw);
}

}  // namespace panel
