// Programs a test runs as processes of their own, with what they said on
// standard output and error gathered together.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// A child that could not be made has status -1 and says why in `output`.
struct ChildRun {
  int status = -1;
  std::string output;
  bool exitedWith(int code) const;
};

// A change to the test's own environment for a child: the name set to the
// value, or removed when there is none. Later changes of a name win.
struct EnvironmentChange {
  std::string name;
  std::optional<std::string> value;
};
using Environment = std::vector<EnvironmentChange>;

// A command (the program's path, then its arguments) and the environment it
// runs with, laid out before fork: the child of a threaded test may not
// allocate or touch the environment, as another thread may have held the
// lock at the fork, so all the child does with it is execve.
class Exec {
 public:
  explicit Exec(std::vector<std::string> command, const Environment& changes = {});
  Exec(Exec&&) = default;  // the strings stay where they are
  Exec& operator=(Exec&&) = default;

  // Replaces the calling (forked) process, with async-signal-safe calls
  // alone; ends it with 127 when it cannot.
  [[noreturn]] void replaceProcess() const;

 private:
  std::vector<std::string> arguments_;
  std::vector<std::string> environment_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Starts every command at once, each writing to a pipe of its own, with the
// caller's environment changed by `environment`. `inChild` runs in each
// child just before its program, for what only the child can do to itself
// (a namespace, its user, its folder): async-signal-safe calls alone.
// Returns once every child has closed its output and ended.
std::vector<ChildRun> runTogether(const std::vector<std::vector<std::string>>& commands,
                                  const Environment& environment = {}, const std::function<void()>& inChild = {});

ChildRun runChild(const std::vector<std::string>& command, const Environment& environment = {},
                  const std::function<void()>& inChild = {});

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
