// Programs a test runs as processes of their own, with what they said on
// standard output and error gathered together.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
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

// Runs this test program again as a child, only `test` (a gtest filter),
// with `variable`=1 in its environment: for a test whose body ends its
// process, run from a fresh start rather than forked from a test with
// threads.
ChildRun runTestAlone(const std::string& test, const std::string& variable);

// Starts `program` (searched in PATH when it has no slash) with `argv` and
// `envp`, descriptor i of the child being descriptors[i] of the caller (-1:
// /dev/null), as a child that is killed when the calling thread ends: a test
// killed at its timeout leaves no child running. Returns the child's pid, or
// -errno.
pid_t spawnTied(const std::string& program, char* const argv[], char* const envp[],
                std::initializer_list<int> descriptors);

}  // namespace testkit
