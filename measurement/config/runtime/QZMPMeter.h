// What a run costs, counted where the cost is incurred. The meter holds a
// runtime's instruction count and limit; while a run is going on it is the
// current meter of its thread, and the value layer reports to it every block
// it takes from the allocator (strings, element lists, name lists, objects,
// text buffers), whatever command made it. The run pays for them in
// instructions, at two rates:
// - every byte taken, at kQZMPBytesPerInstruction: filling and copying;
// - every byte by which the run's memory grows past the most it held so far,
//   at kQZMPNewBytesPerInstruction: memory the system has to provide, whose
//   first touch costs far more than reusing freed memory does.
// Both beyond a first allowance that ordinary programs seldom outgrow, so
// that their counts stay their evaluations and the charges of the commands
// they call. The count therefore never falls below the run's bytes' share
// of it. And the bytes the runtime holds (what it kept at its last
// collection and what the run has added since) are held to its memory
// budget as they grow.
//
// A block that would take the run past either budget is not taken: the
// allocation throws QZMPRunStopped, a kind of std::bad_alloc carrying code
// 18 or 20, and QZMPRuntime::run, where the run began, ends the run with that
// code. A block the system cannot give ends it the same way, with code 20.
// Operations that can report an error ask first instead (mayAllocate) and
// stop without throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

#include "measurement/config/runtime/QZMPError.h"
#include "measurement/config/runtime/QZMPObject.h"

inline constexpr std::size_t kQZMPBytesPerInstruction = 64;
inline constexpr std::size_t kQZMPNewBytesPerInstruction = 16;
// Free at either rate in every run.
inline constexpr std::size_t kQZMPFreeBytesPerRun = std::size_t{256} << 10;
// What a block costs the run beyond its size: the allocator's own work
// for it, counted as bytes.
inline constexpr std::size_t kQZMPBytesPerBlock = 32;

// Thrown by an allocation that would take a run past a budget.
class QZMPRunStopped : public std::bad_alloc {
 public:
  explicit QZMPRunStopped(QZMPGlintErrorCode code) : code_(code) {}
  QZMPGlintErrorCode code() const { return code_; }
  const char* what() const noexcept override { return "a run went past its budget"; }

 private:
  QZMPGlintErrorCode code_;
};

class QZMPMeter {
 public:
  QZMPMeter(std::uint64_t instructionLimit, std::size_t memoryLimit)
      : limit_(instructionLimit), stopAt_(instructionLimit), memoryLimit_(memoryLimit) {}
  QZMPMeter(const QZMPMeter&) = delete;
  QZMPMeter& operator=(const QZMPMeter&) = delete;

  // ---- Instructions ----
  std::uint64_t count() const { return count_; }
  std::uint64_t limit() const { return limit_; }
  // A new count for the next run: no instructions, no bytes, no stop.
  void reset();
  // Counts one evaluation; false with code 18 once the limit is reached (20
  // once the memory budget is).
  QZMP_HOT_INLINE bool countInstruction(QZMPError& error) {
    if (count_ >= stopAt_) return refuse(error);
    ++count_;
    return true;
  }
  void charge(std::uint64_t instructions) {
    count_ = instructions > UINT64_MAX - count_ ? UINT64_MAX : count_ + instructions;
  }
  // The same, false with the code once the run is past a budget.
  bool charge(std::uint64_t instructions, QZMPError& error) {
    charge(instructions);
    return mayGoOn(error);
  }
  // False with code 18 or 20 once the run is past its instruction limit or
  // its memory budget.
  bool mayGoOn(QZMPError& error) const {
    if (count_ <= limit_ && !overMemory_) return true;
    error.set(overMemory_ ? QZMPGlintErrorTooLarge : QZMPGlintErrorInstructionLimit);
    return false;
  }

  // ---- Memory ----
  std::size_t memoryLimit() const { return memoryLimit_; }
  // Whether this run went past its memory budget.
  bool isOverMemory() const { return overMemory_; }
  // What the runtime kept at its last collection.
  void setRetainedBytes(std::size_t bytes) { retained_ = bytes; }
  std::size_t retainedBytes() const { return retained_; }
  // What the runtime holds now, as far as the meter knows: what it kept,
  // and what the run going on has added (or freed) since it began.
  std::size_t heldBytes() const;
  // The most it held during this run (since the last reset).
  std::size_t peakHeldBytes() const { return retained_ + static_cast<std::size_t>(peakGrowth_); }
  // Bytes this run took from the allocator, and in how many blocks.
  std::uint64_t bytesAllocated() const { return allocated_; }
  std::uint64_t blocksAllocated() const { return blocks_; }

  // ---- The current run ----
  // Makes the meter current on this thread for its lifetime. Runs of one
  // meter may nest (the outermost one counts what the run adds); a run of
  // another runtime inside it has its own meter meanwhile.
  class Run {
   public:
    explicit Run(QZMPMeter& meter);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

   private:
    QZMPMeter& meter_;
    QZMPMeter* previous_;
  };
  // Host work inside a run that the run does not pay for (turning the
  // program's messages into statements): no meter is current meanwhile,
  // though what it makes is held all the same.
  class Outside {
   public:
    Outside();
    ~Outside();
    Outside(const Outside&) = delete;
    Outside& operator=(const Outside&) = delete;

   private:
    QZMPMeter* previous_;
  };
  // The meter of the run going on on this thread, or nullptr.
  static QZMPMeter* current();

  // ---- The value layer's side ----
  // A block of that size, accounted and charged to the run going on (if
  // any). Throws QZMPRunStopped when it would take the run past a budget,
  // std::bad_alloc when it cannot be had.
  static void* allocate(std::size_t bytes);
  static void release(void* block, std::size_t bytes);
  // The accounting alone, for blocks that come from elsewhere (a cache);
  // the first throws as allocate does, before anything is taken.
  static void noteAllocation(std::size_t bytes);
  static void noteRelease(std::size_t bytes);
  // Before making that many bytes: false, with code 18 or 20 and nothing
  // made, when they would take the run past its instruction limit or its
  // memory budget. True outside a run.
  static bool mayAllocate(std::size_t bytes, QZMPError& error);

  // For tests: the n-th block asked for from now on, by any run on this
  // thread, fails as if memory were exhausted (0: none fails).
  static void failAllocation(std::uint64_t n);

 private:
  bool refuse(QZMPError& error) const;
  // What the run has added to the thread's memory since it began.
  std::int64_t growth() const;
  // The instructions owed once `bytes` more are taken.
  std::uint64_t owedWith(std::size_t bytes) const;
  // 0 when a block of that size may be taken, else the code that stops
  // the run (the count or the memory flag set to match).
  QZMPGlintErrorCode admit(std::size_t bytes);
  void took(std::size_t bytes);

  std::uint64_t count_ = 0;
  std::uint64_t limit_;
  // countInstruction fails from this count on: the limit, or 0 once the
  // memory budget is spent.
  std::uint64_t stopAt_;
  std::uint64_t allocated_ = 0;
  std::uint64_t blocks_ = 0;
  std::size_t memoryLimit_;
  std::size_t retained_ = 0;
  // The most the run has added at any time.
  std::int64_t peakGrowth_ = 0;
  // The thread's live bytes when the outermost run began.
  std::int64_t liveAtStart_ = 0;
  std::uint32_t runs_ = 0;
  bool overMemory_ = false;
};

// Element lists, name lists and text buffers of the value layer take their
// memory through the meter.
template <class T>
struct QZMPMeteredAllocator {
  using value_type = T;

  QZMPMeteredAllocator() = default;
  template <class U>
  QZMPMeteredAllocator(const QZMPMeteredAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(QZMPMeter::allocate(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t n) { QZMPMeter::release(block, n * sizeof(T)); }

  template <class U>
  bool operator==(const QZMPMeteredAllocator<U>&) const {
    return true;
  }
};
