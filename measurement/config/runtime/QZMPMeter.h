// What a run costs, in two accounts kept apart.
//
// Instructions: the evaluations of the run, nothing else, held to the
// runtime's instruction limit.
//
// Work: what the run makes the value layer and native helpers do beyond
// evaluating (text read, scanned, compared or converted, patterns compiled
// and matched, elements copied, bytes taken from the allocator and memory
// grown), in instructions' worth, held to its own ceiling: a multiple of
// the instruction limit. Work is charged by the size of its inputs before
// it is done, to the meter current on the thread, wherever in the value
// layer it is done; a charge that would take the run past its ceiling is
// refused and the work is not done.
//
// Memory: every block the value layer takes goes through the meter, which
// charges it as work (its bytes, and the growth of what the run holds past
// the most it held so far: memory the system has to provide), beyond a
// first allowance, and holds what the runtime keeps plus what the run adds
// to its memory budget as it grows. What the host makes for a run and does
// not charge it for (Outside) is held all the same, but not charged.
//
// A run that goes past a budget ends with the budget's code: 18 for the
// instructions and the work, 20 for the memory. A charge or a block refused
// deep in the value layer throws QZMPRunStopped (a std::bad_alloc), which
// QZMPRuntime::run, where the run began, turns into that code; operations
// that can report an error ask first (mayWork, mayAllocate) and stop
// without throwing. A block the system cannot give ends the run with 20.
//
// And, as a net under whatever the charges miss or misjudge, the run's own
// CPU time (its thread's CPU clock) is held to a fixed share of its
// instruction limit. The run keeps the net itself, depending on no other
// thread: it looks at the clocks from every evaluation (every few), every
// charge, every block taken, and from inside every native loop that can
// run long (reading a pattern, filling or copying a large block, sorting,
// comparing, each place and step of a search). Its thread's CPU clock is a
// system call, dear, so it is read at most once per kCpuLookNanoseconds of
// the wall's time (read through the vDSO, from the processor's own
// counter); the frequent looks read the coarse clock (cheaper still, but
// moved on by another processor's tick, which a loaded machine can hold
// back for many ticks) and the wall's time only when it has ticked or
// every few looks. A thread's CPU time never grows faster than the wall's
// time, so the run passes its net by at most kCpuLookNanoseconds and the
// step between two looks at the wall, however the scheduler treats it or
// any other thread. A step that no look can cut short (the pattern
// engine compiling, the allocator taking or giving back a large block) is
// begun only while its cost at most, and giving back all the runtime
// holds, fit in what is left of the net, read from the CPU clock then.
// Past the net the run ends with 18. So the net holds
// however far a charge is from the work it stands for. The charges stay
// the estimate that decides an ordinary run's outcome, the same on every
// machine; the net only stops what they missed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <new>

#include "measurement/config/runtime/QZMPError.h"
#include "measurement/config/runtime/QZMPObject.h"

// Text work charged as one instruction: a program that reads, copies,
// scans or compares long strings pays for it, units read one by one
// (parsed, trimmed, hashed, converted) at a dearer rate than units copied
// or compared in blocks. Shorter texts are free.
inline constexpr std::size_t kQZMPReadUnitsPerInstruction = 8;
inline constexpr std::size_t kQZMPCodeUnitsPerInstruction = 64;
// Texts copied or compared whole are cheaper by the unit while they stay in
// the caches (measured): up to this many units, at this rate.
inline constexpr std::size_t kQZMPCachedCodeUnits = std::size_t{32} << 10;
inline constexpr std::size_t kQZMPCachedCodeUnitsPerInstruction = 512;
inline constexpr std::uint64_t QZMPTextCopyWork(std::size_t units) {
  return (units < kQZMPCachedCodeUnits ? units : kQZMPCachedCodeUnits) / kQZMPCachedCodeUnitsPerInstruction +
         (units > kQZMPCachedCodeUnits ? (units - kQZMPCachedCodeUnits) / kQZMPCodeUnitsPerInstruction : 0);
}
// Native loops over many items (filling or copying a block) go in
// stretches of this many, the run's CPU net looked at between them: code
// units copied whole, and slots (each a value kept: a count taken, a tag
// read), dearer by far in an unoptimised build.
inline constexpr std::size_t kQZMPStretchItems = std::size_t{1} << 16;
inline constexpr std::size_t kQZMPStretchSlots = std::size_t{1} << 12;
// Native loops that do a little for each item (a unit scanned or encoded,
// an element compared, converted or moved) count their items as they go:
// the run's net is looked at once in this many, so that no loop, however
// long its operand, is one long step.
inline constexpr std::int64_t kQZMPStepsPerLook = 4096;
// Elements of bulk work (copies, searches, joins) charged as one
// instruction.
inline constexpr std::size_t kQZMPElementsPerInstruction = 8;
// The work ceiling, in instructions' worth per instruction of the limit:
// room for the work an ordinary program does beside its evaluations (a
// search of a short text, say, is some thirty instructions' worth; copying
// a 64 K text some six hundred), so that the count of evaluations, not the
// work, ends such programs. Work charged at its cost reaches the ceiling
// in well under the CPU net's time (some two thirds of it), so that the
// charges, the same on every machine, decide how a run that spends its
// budget ends; work charged far below its cost meets the net.
inline constexpr std::uint64_t kQZMPWorkPerInstruction = 32;
// Memory the value layer takes, in bytes per instruction's worth of work
// (measured): copying and filling a block while it stays in the caches; the
// part of a large block beyond kQZMPCachedBlockBytes at the dearer rate of
// memory the caches cannot hold; and the system's providing of fresh
// memory (the run's growth past the most it held).
inline constexpr std::size_t kQZMPBytesPerInstruction = 1024;
inline constexpr std::size_t kQZMPCachedBlockBytes = std::size_t{64} << 10;
inline constexpr std::size_t kQZMPUncachedBytesPerInstruction = 128;
inline constexpr std::size_t kQZMPNewBytesPerInstruction = 128;
// Free at either rate in every run.
inline constexpr std::size_t kQZMPFreeBytesPerRun = std::size_t{256} << 10;
// What a block costs the run beyond its size, counted as bytes: the
// allocator's work to take it and give it back, and the object's keeping
// (its tally, its release), some ten plain evaluations in a program
// (measured: texts split into units and joined).
inline constexpr std::size_t kQZMPBytesPerBlock = 4096;
// The bytes a block of that size is charged as: itself, the allocator's
// work, and its part beyond the caches at the dearer rate.
inline constexpr std::uint64_t QZMPWeightedBlockBytes(std::size_t bytes) {
  return bytes + kQZMPBytesPerBlock +
         (bytes > kQZMPCachedBlockBytes
              ? (bytes - kQZMPCachedBlockBytes) * (kQZMPBytesPerInstruction / kQZMPUncachedBytesPerInstruction - 1)
              : 0);
}
// The CPU time a run may take, per instruction of its limit: the net under
// work the charges miss, checked inside everything that can run long. In an
// optimised build 300 ms at the default limit of 1 000 000: some sixty
// times a plain evaluation per instruction of the limit, and several times
// what a run that spends its whole budgets at their rates takes, so that an
// ordinary run never comes near it. Sanitised and unoptimised builds skew
// what each kind of work costs too far for a tight net; theirs is wide
// (the address sanitiser's allocator serves every large block with
// memory the process has not touched, which can cost more than the copy
// into it many times over).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QZMP_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QZMP_SANITIZED_BUILD 1
#endif
#endif
#if !defined(__OPTIMIZE__) || defined(QZMP_SANITIZED_BUILD)
inline constexpr std::uint64_t kQZMPNetNanosecondsPerInstruction = 100000;
#else
inline constexpr std::uint64_t kQZMPNetNanosecondsPerInstruction = 300;
#endif
// And never less than this: a run's start and end (its clock read, its
// first blocks) take their time however small its limit.
inline constexpr std::uint64_t kQZMPLeastNetNanoseconds = 10'000'000;
// What letting go of one block may cost, at most (measured, with room for
// a loaded machine's colder caches): a run that is stopped, or that drops
// what it keeps, gives back everything it let go of in one step that no
// look can cut short. The net keeps back this much for every block the
// runtime holds, so that a run stops early enough for that step to end
// within the net, however many small blocks it made.
// A large block costs by its size too, taken fresh from the system or
// given back: the address sanitiser writes its shadow (an eighth of its
// size), whose pages fault in one by one, dear on a virtual machine (up
// to 5 ms per MiB taken and 3.2 ms per MiB given back, measured beside a
// loaded machine's other work; without it, at most 0.5 ms a block either
// way). The net keeps back the giving back of every byte held too, and a
// large block is taken fresh only while taking and giving it back fit.
#if !defined(__OPTIMIZE__) || defined(QZMP_SANITIZED_BUILD)
inline constexpr std::uint64_t kQZMPReleaseNanosecondsPerBlock = 2000;
inline constexpr std::uint64_t kQZMPReleaseNanosecondsPerMiB = 4'000'000;
inline constexpr std::uint64_t kQZMPTakeNanosecondsPerMiB = 8'000'000;
#else
inline constexpr std::uint64_t kQZMPReleaseNanosecondsPerBlock = 200;
inline constexpr std::uint64_t kQZMPReleaseNanosecondsPerMiB = 100'000;
inline constexpr std::uint64_t kQZMPTakeNanosecondsPerMiB = 100'000;
#endif

// Nanoseconds of CPU time of the calling thread.
using QZMPCpuClock = std::uint64_t (*)();
std::uint64_t QZMPThreadCpuNanoseconds();

// Thrown by a charge or an allocation that would take a run past a budget.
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
  // What stopped a run.
  enum class Stop : std::uint8_t { none, instructions, work, cpu, memory };

  struct Budgets {
    std::uint64_t instructionLimit = 1'000'000;
    std::size_t memoryLimit = std::numeric_limits<std::size_t>::max();
    // The thread CPU clock when none is given (a test's own clock is read
    // from the run's thread).
    QZMPCpuClock cpuClock = nullptr;
    // Nanoseconds; 0 for the net derived from the budgets.
    std::uint64_t cpuLimit = 0;
  };

  explicit QZMPMeter(const Budgets& budgets);
  ~QZMPMeter();
  QZMPMeter(const QZMPMeter&) = delete;
  QZMPMeter& operator=(const QZMPMeter&) = delete;

  // A new account for the next run: no instructions, no work, no bytes, no
  // CPU time, no stop.
  void reset();
  // The code the run stopped with (0 while it goes on), and the budget
  // that stopped it.
  QZMPGlintErrorCode stopCode() const;
  Stop stoppedBy() const { return stop_; }

  // ---- Instructions ----
  std::uint64_t count() const { return count_; }
  std::uint64_t limit() const { return limit_; }
  // Counts one evaluation; false with code 18 once the limit is reached or
  // any budget is spent (20 for the memory).
  QZMP_HOT_INLINE bool countInstruction(QZMPError& error) {
    if (count_ >= stopAt_) return countPastCheckpoint(error);
    ++count_;
    return true;
  }

  // ---- Work ----
  // Charged and memory work together, in instructions' worth.
  std::uint64_t work() const;
  std::uint64_t workLimit() const { return workLimit_; }
  // Instructions and work: what the run was charged in all; and what it
  // used of its budgets, which counts the whole work ceiling once a charge
  // past it was refused.
  std::uint64_t charged() const { return count_ + work(); }
  std::uint64_t used() const { return count_ + (stop_ == Stop::work ? workLimit_ : work()); }
  // Work about to be done for this meter's run: false with code 18, and
  // the work not to be done, when it would take the run past its ceiling.
  bool chargeWork(std::uint64_t instructions, QZMPError& error);

  // The same for the run going on on this thread (none: free). The first
  // throws QZMPRunStopped in place of reporting.
  static void work(std::uint64_t instructions) {
    if (instructions != 0) workOfCurrentRun(instructions);
  }
  static bool mayWork(std::uint64_t instructions, QZMPError& error);
  // Native work that may run long asks this as it goes: false, with the
  // run stopped, once the run is past its CPU net (a look at the coarse
  // clock, and at the CPU clock once that has ticked).
  // True outside a run. The second throws QZMPRunStopped in place of
  // reporting.
  static bool mayGoOn() {
    QZMPMeter* meter = current();
    return meter == nullptr || (meter->stop_ == Stop::none ? meter->lookAtCpuTime() : false);
  }
  static void goOn() {
    if (!mayGoOn()) throw QZMPRunStopped(current()->stopCode());
  }
  // Before a step that no look can cut short (work of a library that
  // looks at nothing), expected to take at most that much CPU time: false,
  // with the run stopped, when it would end past the run's net. True
  // outside a run.
  static bool mayTakeLongStep(std::uint64_t nanoseconds);
  // An item of a native loop done (throws as goOn, once in
  // kQZMPStepsPerLook items).
  static void step(std::size_t items = 1) {
    if ((tStepsLeft -= static_cast<std::int64_t>(items)) <= 0) lookAfterSteps();
  }
  // Text about to be read unit by unit, and text about to be copied or
  // compared whole, by its length in code units; a few units are free.
  static void workOnText(std::size_t units) {
    if (units >= kQZMPReadUnitsPerInstruction) workOfCurrentRun(units / kQZMPReadUnitsPerInstruction);
  }
  static void workOnTextCopy(std::size_t units) {
    if (units >= kQZMPCachedCodeUnitsPerInstruction) workOfCurrentRun(QZMPTextCopyWork(units));
  }

  // ---- Memory ----
  std::size_t memoryLimit() const { return memoryLimit_; }
  // Whether this run went past its memory budget.
  bool isOverMemory() const { return stop_ == Stop::memory; }
  // What the runtime kept at its last collection, and what the runs since
  // added (or let go of), as far as the meter knows (its spares give way to
  // it).
  void setRetained(std::size_t bytes, std::size_t blocks) {
    retained_ = bytes;
    retainedBlocks_ = blocks;
    fitSpares();
  }
  std::size_t retainedBytes() const { return retained_; }
  // The blocks it holds, the same way: what letting go of them would cost
  // is kept back from the CPU net.
  std::size_t heldBlocks() const;
  // What the runtime holds now, as far as the meter knows: what it kept,
  // what the run going on has added (or freed) since it began, and the
  // large blocks it keeps for its next ones.
  std::size_t heldBytes() const;
  std::size_t spareBytes() const { return spareBytes_; }
  // The most it held during this run (since the last reset).
  std::size_t peakHeldBytes() const { return peakHeld_; }
  // Bytes this run took from the allocator and paid for, and in how many
  // blocks.
  std::uint64_t bytesAllocated() const { return allocated_; }
  std::uint64_t blocksAllocated() const { return blocks_; }

  // ---- CPU time ----
  // What the run's thread spent running it since the last reset.
  std::uint64_t cpuNanoseconds() const;
  std::uint64_t cpuLimit() const { return cpuLimit_; }

  // ---- The current run ----
  // Makes the meter current on this thread for its lifetime. Runs of one
  // meter may nest (the outermost one counts what the run adds and the
  // time it takes); a run of another runtime inside it has its own meter
  // meanwhile.
  class Run {
   public:
    explicit Run(QZMPMeter& meter);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

   private:
    QZMPMeter& meter_;
    QZMPMeter* previous_;
    QZMPMeter* previousOutside_;
  };
  // Host work inside a run that the run does not pay for (turning the
  // program's messages into statements): no meter is current meanwhile;
  // what it makes is held all the same, but not charged.
  class Outside {
   public:
    Outside();
    ~Outside();
    Outside(const Outside&) = delete;
    Outside& operator=(const Outside&) = delete;

   private:
    QZMPMeter* previous_;
    QZMPMeter* previousOutside_;
  };
  // The meter of the run going on on this thread, or nullptr.
  static QZMPMeter* current();

  // ---- The value layer's side ----
  // A block of that size, accounted and charged to the run going on (if
  // any). Throws QZMPRunStopped when it would take the run past a budget,
  // std::bad_alloc when it cannot be had.
  static void* allocate(std::size_t bytes);
  static void release(void* block, std::size_t bytes);
  // The memory of a block from allocate alone, its release already noted.
  static void giveBack(void* block);
  // The accounting alone, for blocks that come from elsewhere (a cache);
  // the first throws as allocate does, before anything is taken.
  static void noteAllocation(std::size_t bytes);
  static void noteRelease(std::size_t bytes);
  // Before making that many bytes: false, with code 18 or 20 and nothing
  // made, when they would take the run past its work ceiling or its
  // memory budget. True outside a run.
  static bool mayAllocate(std::size_t bytes, QZMPError& error);
  // Memory the platform makes for the run going on, held while this lives:
  // accounted as a block of the value layer is (and refused as one), and
  // let go at the end.
  class Held {
   public:
    explicit Held(std::size_t bytes) : bytes_(bytes) { noteAllocation(bytes); }
    ~Held() { noteRelease(bytes_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    std::size_t bytes_;
  };

  // For tests: the n-th block asked for from now on, by any run on this
  // thread, fails as if memory were exhausted (0: none fails).
  static void failAllocation(std::uint64_t n);

 private:
  static constinit thread_local std::int64_t tStepsLeft;
  static void lookAfterSteps();

  static void workOfCurrentRun(std::uint64_t instructions);
  // Sets the stop (the first one stays) and makes every further evaluation
  // fail.
  void stop(Stop why);
  bool refuse(QZMPError& error) const;
  // The slow path of countInstruction: the limit, a stop, or the CPU net,
  // looked at every kEvaluationsPerLook evaluations.
  bool countPastCheckpoint(QZMPError& error);
  // Adds the work; false (and the stop set) when it takes the run past its
  // ceiling.
  bool addWork(std::uint64_t instructions);
  // Whether the run is still within its CPU time; stops it when not. For
  // frequent looks: the wall's time is read when the coarse clock has
  // ticked since the last look, or once in kLooksPerWallLook looks.
  bool withinCpuTime() {
    const std::uint64_t tick = coarseTick();
    return (tick == cpuTick_ && --looksLeft_ != 0) || lookAtCpuTime();
  }
  // The same, the wall's time read now: for looks between long steps.
  bool lookAtCpuTime();
  // Whether a step of that many nanoseconds, begun now, ends within the
  // net (the CPU clock read now); stops the run when not.
  bool affords(std::uint64_t nanoseconds);
  // What letting go of all the runtime holds would take.
  std::uint64_t releaseReserve() const;
  static std::uint64_t coarseTick() { return nanosecondsOf(CLOCK_MONOTONIC_COARSE); }
  static std::uint64_t nanosecondsOf(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
  }
  // What the run has added to the thread's memory since it began, and
  // that part of it the run pays for.
  std::int64_t growth() const;
  std::int64_t growthInBlocks() const;
  std::int64_t paidGrowth() const;
  // The memory work owed once `bytes` more are taken.
  std::uint64_t memoryWorkWith(std::size_t bytes) const;
  // 0 when a block of that size may be taken, else the code that stops
  // the run (the stop set to match).
  QZMPGlintErrorCode admit(std::size_t bytes);
  void took(std::size_t bytes);
  // A block's accounting before it is taken (the meter it is taken for,
  // or nullptr; throws when it is refused) and after.
  static QZMPMeter* beforeBlock(std::size_t bytes);
  static void afterBlock(QZMPMeter* meter, std::size_t bytes);
  void startCpu();
  void stopCpu();
  // Large blocks let go of in a run, kept for the runtime's next ones of
  // about their size. A slot is emptied before its block is freed.
  void* takeSpare(std::size_t bytes);
  // Gives a large block fresh from the system its memory ahead of use, in
  // stretches: false, with the run stopped, once it is past its CPU net.
  bool provide(void* block, std::size_t size);
  bool keepSpare(void* block, std::size_t bytes);
  void dropLargestSpare();
  void dropSpares();
  // Lets go of spares, the largest first, until what the runtime holds is
  // within its budget (or none is left): a runtime never holds more than
  // its budget for blocks it keeps only to reuse them.
  void fitSpares();

  std::uint64_t count_ = 0;
  std::uint64_t limit_;
  // countInstruction takes its slow path from this count on: the limit, or
  // 0 once the run is stopped.
  std::uint64_t stopAt_;
  std::uint64_t charged_ = 0;  // work charged as such
  std::uint64_t memoryWork_ = 0;  // and for the memory taken
  std::uint64_t workLimit_;
  std::uint64_t allocated_ = 0;
  std::uint64_t weighted_ = 0;  // the bytes the blocks are charged as
  std::uint64_t blocks_ = 0;
  std::size_t memoryLimit_;
  std::size_t retained_ = 0;
  // The most the runtime held at any time in the run, and the most the run
  // added and paid for.
  std::size_t peakHeld_ = 0;
  std::int64_t peakPaidGrowth_ = 0;
  // The thread's live bytes when the outermost run began, and the bytes
  // made outside the run's account since.
  std::int64_t liveAtStart_ = 0;
  std::int64_t liveBlocksAtStart_ = 0;
  std::size_t retainedBlocks_ = 0;
  std::int64_t outsideBytes_ = 0;
  std::uint32_t runs_ = 0;
  Stop stop_ = Stop::none;
  QZMPCpuClock cpuClock_;
  std::uint64_t cpuLimit_;
  std::uint64_t cpuSpent_ = 0;  // by runs that have ended
  std::uint64_t cpuRunStart_ = 0;
  // The CPU clock's reading past which the outermost run stops (0: it is
  // past it); the coarse clock's tick at the last look at the wall's time
  // (one no tick has: look now), the looks left before the next one, and
  // the wall's time when the CPU clock was last read.
  std::uint64_t cpuDeadline_ = UINT64_MAX;
  std::uint64_t cpuTick_ = kNoTick;
  std::uint32_t looksLeft_ = 1;
  std::uint64_t cpuReadAt_ = 0;
  static constexpr std::uint64_t kNoTick = UINT64_MAX;
  struct Spare {
    void* block = nullptr;
    std::size_t bytes = 0;
  };
  std::array<Spare, 4> spares_{};
  std::size_t spareBytes_ = 0;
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
