// Programs aimed at work the charges may miss or misjudge: patterns that
// are long to read, searches whose every place costs the engine much, and
// single steps that fill or copy a large block. Each is a body of
// statements that runs as a program of its own or inside an editing
// callback; whatever it costs, a run of it ends within the CPU net and a
// small margin, with one of its outcomes.
#pragma once

#include <string>
#include <vector>

struct QZMPCpuNetProbe {
  std::string name;
  std::string body;
  // Every outcome it may end with, in QZMPOutcome::describe's notation:
  // its value, and the codes of the budgets it may meet.
  std::vector<std::string> outcomes;
};
std::vector<QZMPCpuNetProbe> QZMPCpuNetProbes();

// Declares `name` and makes it `piece` repeated `times` times, by doubling
// and a cut, as a program would.
std::string QZMPRepeatedText(const std::string& name, const std::string& piece, std::size_t times);
