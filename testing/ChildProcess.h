// Programs a test runs as processes of their own, with what they said on
// standard output and error gathered together.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testkit {

// A child that could not be made has status -1 and says why in `output`.
struct ChildRun {
  int status = -1;
  std::string output;
  bool exitedWith(int code) const;
};

// Replaces the calling (forked) process with `command`: the program, then its
// arguments. Ends the process with 127 when it cannot.
[[noreturn]] void execCommand(std::vector<std::string> command);

// Starts every command at once, each writing to a pipe of its own; `inChild`
// runs in each child before its program (for its environment), and must be
// safe after fork. Returns once every child has closed its output and ended.
std::vector<ChildRun> runTogether(const std::vector<std::vector<std::string>>& commands,
                                  const std::function<void()>& inChild = {});

ChildRun runChild(const std::vector<std::string>& command, const std::function<void()>& inChild = {});

}  // namespace testkit
