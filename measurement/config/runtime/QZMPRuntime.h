// One interpreter: its initial scope (the root) and global scope, the object
// manager that tracks what its programs make, the command registrar that
// runs their statements, the modules its programs can require, and the
// budgets every run is held to. The instruction counter lives here, where
// no program can reach it.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>

#include "measurement/config/runtime/QZMPCommandRegistrar.h"
#include "measurement/config/runtime/QZMPMeter.h"
#include "measurement/config/runtime/QZMPModules.h"
#include "measurement/config/runtime/QZMPObjectManager.h"
#include "measurement/config/runtime/QZMPPatternCache.h"
#include "measurement/config/runtime/QZMPRuntimeValue.h"
#include "measurement/config/runtime/QZMPScope.h"

class QZMPBRuntimeEntity;

// Evaluations allowed between two resets of the counter.
inline constexpr std::uint64_t kQZMPInstructionLimit = 1'000'000;
// Memory a runtime may hold: what its programs keep from one run to the
// next (globals, callbacks and all they reach), and during a run that and
// what the run adds.
inline constexpr std::size_t kQZMPMaxRetainedBytes = std::size_t{16} << 20;
// Statements evaluated inside one another. Each level takes a few stack
// frames of the evaluator, so this bounds the native stack a program uses.
inline constexpr std::uint32_t kQZMPMaxEvaluationDepth = 1000;

class QZMPRuntime {
 public:
  struct Options {
    std::uint64_t instructionLimit = kQZMPInstructionLimit;
    std::size_t memoryLimit = kQZMPMaxRetainedBytes;
    // The shared registrar when none is given.
    const QZMPCommandRegistrar* registrar = nullptr;
    // The CPU net (QZMPMeter): the thread CPU clock, and the time derived
    // from the budgets, when none is given.
    QZMPCpuClock cpuClock = nullptr;
    std::uint64_t cpuLimit = 0;
  };

  QZMPRuntime();
  explicit QZMPRuntime(Options options);
  // Frees everything the runtime's programs made, cycles included.
  ~QZMPRuntime();
  QZMPRuntime(const QZMPRuntime&) = delete;
  QZMPRuntime& operator=(const QZMPRuntime&) = delete;

  static std::int64_t runtimeVersion() { return 0; }

  QZMPScope& initScope() const { return *initScope_; }
  QZMPScope& globalScope() const { return *globalScope_; }
  // A fresh child of the global scope, for one run.
  QZMPRef<QZMPScope> getRunScope() const { return globalScope_->createChildScope(); }
  const QZMPCommandRegistrar& registrar() const { return *registrar_; }
  QZMPObjectManager& objectManager() { return objectManager_; }

  // Stores or replaces the creator of the module that "require" hands out
  // under the name; a module already required stays as it was made.
  void setModuleCreator(QZMPModuleCreator creator, std::string name) {
    apiProvider_->setModuleCreator(std::move(creator), std::move(name));
  }

  // Converts each entity and evaluates it in the global scope. A conversion
  // error stops with undefined; an evaluation error ends the run with it; a
  // control value does not stop the list. The last value otherwise.
  QZMPRuntimeValue executeStatements(std::span<const std::shared_ptr<QZMPBRuntimeEntity>> statements,
                                     QZMPError& error);

  // Runs program code (the body) as one run: its allocations are metered
  // meanwhile, an allocation that would take it past a budget or that the
  // system refuses ends it (code 18 or 20), and it ends as endRun says.
  // Undefined when the run failed. Runs may nest; every stretch of program
  // code runs inside one.
  template <class Body>
  QZMPRuntimeValue run(Body&& body, QZMPError& error) {
    QZMPMeter::Run active(meter_);
    const std::uint32_t depth = evaluationDepth_;
    QZMPRuntimeValue result;
    try {
      result = body();
    } catch (const QZMPRunStopped& stopped) {
      stoppedAt(depth, stopped.code(), error);
    } catch (const std::bad_alloc&) {
      stoppedAt(depth, QZMPGlintErrorTooLarge, error);
    }
    const bool ended = endRun(error);
    if (meter_.stoppedBy() == QZMPMeter::Stop::cpu && !cpuNetReported_) reportCpuNet();
    return ended ? result : QZMPRuntimeValue();
  }

  QZMPMeter& meter() { return meter_; }
  const QZMPMeter& meter() const { return meter_; }
  void resetInstructionCount() {
    meter_.reset();
    cpuNetReported_ = false;
  }
  // The evaluations of the run: the work charged beside them is the meter's.
  std::uint64_t getInstructionCount() const { return meter_.count(); }
  std::uint64_t instructionLimit() const { return meter_.limit(); }
  // Counts one evaluation; false with code 18 once the limit is reached or
  // the run is past another budget (code 20 for the memory).
  QZMP_HOT_INLINE bool countInstruction(QZMPError& error) { return meter_.countInstruction(error); }

  // Where every run ends, whatever way it ends: a run past its memory
  // budget fails with code 20, and one past its instruction limit, its work
  // ceiling or its CPU time with code 18, in place of any other error it
  // met. False when it failed.
  bool endRun(QZMPError& error) const {
    if (const QZMPGlintErrorCode code = meter_.stopCode()) error.replace(code);
    return !error;
  }

  // Nesting of evaluations; false with code 19 when one more would be too
  // deep (then the level is not taken).
  QZMP_HOT_INLINE bool enterEvaluation(QZMPError& error) {
    if (evaluationDepth_ >= kQZMPMaxEvaluationDepth) {
      error.set(QZMPGlintErrorTooDeep);
      return false;
    }
    ++evaluationDepth_;
    return true;
  }
  QZMP_HOT_INLINE void leaveEvaluation() { --evaluationDepth_; }
  std::uint32_t evaluationDepth() const { return evaluationDepth_; }

  void addGarbageCollectionRoot(QZMPRef<QZMPObject> root) { objectManager_.addRoot(std::move(root)); }
  // Only between runs: values held by the host are not roots.
  void collectGarbage() {
    objectManager_.collectGarbage();
    meter_.setRetained(retainedBytes(), objectManager_.retainedBlocks() + patterns_.size());
  }
  // Roughly what the roots kept at the last collection, and the patterns
  // kept, in bytes.
  std::size_t retainedBytes() const { return objectManager_.retainedBytes() + patterns_.bytes(); }

  // The regular expressions its programs use, compiled once.
  QZMPPatternCache& patterns() { return patterns_; }

 private:
  // The line of a run the CPU net ended, once per run.
  void reportCpuNet();
  // Everything the stopped run held was let go on the way out; only the
  // depth is left to set right.
  void stoppedAt(std::uint32_t depth, QZMPGlintErrorCode code, QZMPError& error) {
    evaluationDepth_ = depth;
    error.replace(code);
  }

  // Declared first so that it goes last, after the scopes it tracks values of.
  QZMPObjectManager objectManager_;
  std::shared_ptr<QZMPDynamicProvider> apiProvider_;
  const QZMPCommandRegistrar* registrar_;
  QZMPMeter meter_;
  QZMPPatternCache patterns_;
  std::uint32_t evaluationDepth_ = 0;
  bool cpuNetReported_ = false;
  QZMPRef<QZMPScope> initScope_;
  QZMPRef<QZMPScope> globalScope_;
};
