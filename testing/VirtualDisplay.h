// An X display of the test's own: Xvfb started on a free display number, and
// SDL pointed at it (DISPLAY, SDL_VIDEODRIVER=x11) while the object lives.
// Unlike SDL's offscreen driver, its windows follow a resize, to any size X
// takes, so a test can have a window past what the GPU draws into at once.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace testkit {

class VirtualDisplay {
 public:
  // What the server does as its last client leaves: reset, as Xvfb and a
  // bare xinit session do unless told not to, dropping a client that
  // connects meanwhile (now and then: it has to come at that moment), or
  // end, so that a client that left it with no connection finds none, each
  // time.
  enum class LastClientGone { resets, ends };
  explicit VirtualDisplay(LastClientGone = LastClientGone::resets);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // Whether Xvfb started; why not, when it did not.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  // Kills the server, as a crash of X or the end of its session does: its
  // clients find their connection broken. True once it has ended.
  bool endServer();

 private:
  pid_t server_ = -1;
  std::string name_;
  std::string error_;
  std::optional<std::string> savedDisplay_, savedDriver_;
};

}  // namespace testkit
