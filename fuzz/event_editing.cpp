// Event-editing programs come from a server: arbitrary bytes, decoded as a
// program, are loaded into an editing instance that then handles two events.
// Every run ends within the instruction budget with its evaluation depth
// unwound, fails only with the interpreter's own errors, and nothing the
// program made outlives the instance.
//
// Whatever it does, no run's thread spends more CPU time on it than the
// runtime's CPU net and a small margin: the net is the runtime's own,
// watched by its clock; the seeds reach for it with patterns that are long
// to read and dear at every place, and with single steps that fill or
// copy a large block.
//
// And every run pays for what it does, no more and no less: the CPU time
// its thread spends on it stays within a generous multiple of what it was
// charged (instructions and work) at the pace of a plain counting loop in
// this build, measured once at the start (so that no run reaches the net
// on work it was not charged for); a run charged much work took at least
// a small share of that time (the
// engine and the allocator run unsanitised, so the share is small), so
// that no charge stands for far more than the work it pays for; the bytes the process
// allocates while it goes on stay within a fixed multiple of the charge,
// and the memory the process holds meanwhile within the runtime's memory
// budget. Under the address sanitiser the bytes are counted by the
// allocator itself (its malloc and free hooks), apart from the
// interpreter's own meter, so that the fuzzer searches for work the meter
// does not see; the meter's own figures are held to the same rules in
// every build. That allocator serves every large block with memory the
// process has not touched (it maps each anew, where the system allocator
// reuses what was freed): a run is allowed the time fresh memory takes in
// this build, measured once at the start, for the large blocks it takes.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/QuietMonitor.h"
#include "measurement/config/runtime/QZMPEvaluator.h"
#include "measurement/config/runtime/QZMPEventEditing.h"
#include "measurement/config/runtime/QZMPMeter.h"
#include "measurement/config/runtime/QZMPStatementValue.h"
#include "measurement/config/runtime/QZMPStringValue.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/foundation/RegularExpression.h"

#include "platform/foundation/Sanitizers.h"
#if defined(TOLV_ADDRESS_SANITIZER)
#define TOLV_FUZZ_COUNTS_ALLOCATIONS 1
#endif
#ifdef TOLV_FUZZ_COUNTS_ALLOCATIONS
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// The sanitiser runtime's allocator interface, which gcc's headers lack.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* block);
}
#endif
#endif

#ifdef TOLV_ADDRESS_SANITIZER
// Runs are held to their thread's CPU time, and so is whatever the
// sanitiser's allocator does inside them: its quarantine, past its size,
// recycles a tenth of itself in the freeing thread (tens of milliseconds
// with the default 256 MB), and every few seconds it gives free memory back
// to the system, which the next blocks fault in afresh. Kept small and
// kept, those are no long steps. A use after free is caught while the block
// is among the last 16 MB freed.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16:allocator_release_to_os_interval_ms=-1";
}
#endif

namespace {

// Smaller than the engine's budget so that runaway programs end quickly;
// the guards are the same.
constexpr std::uint64_t kInstructionLimit = 100'000;
// What a run may take in CPU time: this many times a plain counting loop's
// time for its charge (the band every charge is held to; the thread's own
// CPU time is measured, so a loaded machine does not move it), plus room
// for what the run is not charged for: turning the program's bytes into
// statements, and the event.
constexpr double kCpuPerPlainInstruction = 20;
// And at least this share of it, for runs charged at least this much work.
constexpr double kLeastCpuPerPlainInstruction = 1.0 / 250;
constexpr std::uint64_t kWorkTimedFrom = 100'000;
constexpr std::uint64_t kCpuBesides = 50'000'000;  // nanoseconds
constexpr std::uint64_t kCpuPerProgramByte = 5'000;
// The CPU net of every run, the same in every build, and the margin past
// it that a run may take: the longest step that looks at the net only as
// it ends (compiling a pattern the charges allow, one stretch of a fill).
// Letting go of what a stopped run held is no part of it: the net keeps
// that time back for every block the runtime holds. The run's own thread's
// CPU clock is the oracle, so time the thread spends waiting for a
// processor on a loaded machine is not counted.
constexpr std::uint64_t kCpuNet = 200'000'000;
constexpr std::uint64_t kCpuMargin = 50'000'000;
// What a run may allocate, as the allocator sees it: a few times what the
// meter lets it take per instruction (the host's copies of values handed
// out, text buffers, the collector's work lists), plus room for what does
// not grow with the run: the program's own statements, made from its bytes
// as it loads, and the event.
constexpr std::uint64_t kAllocatedPerInstruction = 4 * kQZMPBytesPerInstruction;
constexpr std::int64_t kAllocatedBesides = std::int64_t{4} << 20;
constexpr std::int64_t kAllocatedPerProgramByte = 512;
// What the process may hold beyond the runtime's budget meanwhile: one
// block taken as the budget is reached, and the host's side of the event.
constexpr std::int64_t kHeldBesides = std::int64_t{16} << 20;

#ifdef TOLV_FUZZ_COUNTS_ALLOCATIONS
// Every block the process takes and gives back, as the allocator sees it,
// and the bytes of the large ones, which it maps anew each time.
std::atomic<std::int64_t> gAllocated{0};
std::atomic<std::int64_t> gLive{0};
std::atomic<std::int64_t> gPeak{0};
std::atomic<std::int64_t> gLargeAllocated{0};
constexpr std::size_t kLargeBlock = std::size_t{128} << 10;
// The time a large block of fresh memory takes per byte, as many times
// over as this (a block is filled, copied into and compared).
constexpr double kFreshMemoryPasses = 4;

void onMalloc(const volatile void*, std::size_t size) {
  if (size >= kLargeBlock) gLargeAllocated.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  gAllocated.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  const auto bytes = static_cast<std::int64_t>(size);
  const std::int64_t live = gLive.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::int64_t peak = gPeak.load(std::memory_order_relaxed);
  while (live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void onFree(const volatile void* block) {
  if (block == nullptr) return;
  const auto size = static_cast<std::int64_t>(__sanitizer_get_allocated_size(block));
  gLive.fetch_sub(size, std::memory_order_relaxed);
}

[[maybe_unused]] const bool gHooked = [] {
  __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree);
  return true;
}();
#endif

// A plain counting loop's CPU time per instruction in this build: the best
// of a few whole runs.
double plainNanosecondsPerInstruction() {
  static const double measured = [] {
    using V = QZMPRuntimeValue;
    const auto statement = [](const char* opcode, std::vector<V> arguments) {
      return V(QZMPStatementValue::withFunctionName(QZMPStringValue::withASCII(opcode), std::move(arguments)));
    };
    // while (true) { 0 }
    const V loop = statement("42", {V::boolean(true), V::number(1), V::boolean(false), statement("46", {V::number(0)})});
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      QZMPRuntime runtime({.instructionLimit = kInstructionLimit});
      QZMPError error;
      const std::uint64_t start = QZMPThreadCpuNanoseconds();
      runtime.run([&] { return QZMPEvaluator::evaluateStatement(loop, runtime.globalScope(), error); }, error);
      const std::uint64_t spent = QZMPThreadCpuNanoseconds() - start;
      best = std::min(best, static_cast<double>(spent) / static_cast<double>(runtime.meter().charged()));
    }
    return best;
  }();
  return measured;
}

// CPU time per byte of a large block taken fresh from this build's
// allocator, written once and given back: the best of a few rounds.
double freshNanosecondsPerByte() {
#ifdef TOLV_FUZZ_COUNTS_ALLOCATIONS
  static const double measured = [] {
    constexpr std::size_t kBytes = std::size_t{1} << 21;
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      const std::uint64_t start = QZMPThreadCpuNanoseconds();
      for (int block = 0; block < 8; ++block) {
        auto* memory = static_cast<volatile char*>(std::malloc(kBytes));
        for (std::size_t at = 0; at < kBytes; at += 4096) memory[at] = 1;
        std::free(const_cast<char*>(memory));
      }
      best = std::min(best, static_cast<double>(QZMPThreadCpuNanoseconds() - start) / (8.0 * kBytes));
    }
    return best;
  }();
  return measured;
#else
  return 0;
#endif
}

// What the allocator and the thread's CPU clock saw from the start of one
// run (the load, an event) to its end.
// The last phase out of the band, said when every run of an input was.
char gLastOutOfBand[256] = "";

class Phase {
 public:
  Phase() : cpuAtStart_(QZMPThreadCpuNanoseconds()) {
#ifdef TOLV_FUZZ_COUNTS_ALLOCATIONS
    largeAtStart_ = gLargeAllocated.load();
    allocatedAtStart_ = gAllocated.load();
    liveAtStart_ = gLive.load();
    gPeak.store(liveAtStart_);
#endif
  }

  // Checks the run, which was charged `charged` (what it used of its
  // budgets); false when it took more CPU time than that allows, or, with
  // much work charged, less than the least share of it.
  bool check(QZMPEventEditing& editing, std::uint64_t used, std::size_t programBytes) const {
    const std::uint64_t cpu = QZMPThreadCpuNanoseconds() - cpuAtStart_;
    const QZMPMeter& meter = editing.runtime().meter();
    const std::uint64_t charged = std::max<std::uint64_t>(used, 1);
    // The run's own time as its meter saw it, and, around it, the phase's
    // (the event's conversion and the collection after it besides).
    FUZZ_CHECK(meter.cpuNanoseconds() <= kCpuNet + kCpuMargin, "no run takes more CPU time than its net and the margin");
    FUZZ_CHECK(cpu <= kCpuNet + kCpuMargin + kCpuBesides + kCpuPerProgramByte * programBytes,
               "no phase takes more CPU time than the net, the margin and the work beside the run");
    double freshMemory = 0;
#ifdef TOLV_FUZZ_COUNTS_ALLOCATIONS
    freshMemory = kFreshMemoryPasses * freshNanosecondsPerByte() * static_cast<double>(gLargeAllocated.load() - largeAtStart_);
#endif
    const bool withinTime = static_cast<double>(cpu) <= kCpuPerPlainInstruction * plainNanosecondsPerInstruction() *
                                                            static_cast<double>(charged) +
                                                        freshMemory +
                                                        static_cast<double>(kCpuBesides + kCpuPerProgramByte * programBytes);
    // The work of the phase's last run (a run within the phase may have
    // begun a new account, which only makes the bound more lenient).
    const bool chargedMuch = meter.work() >= kWorkTimedFrom;
    const bool notOvercharged =
        !chargedMuch || static_cast<double>(cpu) >= kLeastCpuPerPlainInstruction * plainNanosecondsPerInstruction() *
                                                        static_cast<double>(meter.work());
    FUZZ_CHECK(meter.bytesAllocated() <= kQZMPFreeBytesPerRun + kQZMPBytesPerInstruction * meter.work(),
               "the bytes the meter saw are paid for");
    FUZZ_CHECK(meter.peakHeldBytes() <= meter.memoryLimit(), "the runtime holds no more than its memory budget");
#ifdef TOLV_FUZZ_COUNTS_ALLOCATIONS
    const std::int64_t allocated = gAllocated.load() - allocatedAtStart_;
    const std::int64_t grown = gPeak.load() - liveAtStart_;
    const auto paidFor = static_cast<std::int64_t>(kAllocatedPerInstruction * charged);
    FUZZ_CHECK(allocated <= paidFor + kAllocatedBesides + kAllocatedPerProgramByte * static_cast<std::int64_t>(programBytes),
               "the bytes a run allocates stay within a multiple of the instructions it was charged");
    FUZZ_CHECK(grown <= static_cast<std::int64_t>(meter.memoryLimit()) + kHeldBesides,
               "the memory a run holds stays within its budget");
#endif
    if (!withinTime || !notOvercharged) {
      std::snprintf(gLastOutOfBand, sizeof gLastOutOfBand,
                    "a phase took %.3f ms of CPU for %llu charged (%llu work), %s; a plain instruction takes %.1f ns",
                    static_cast<double>(cpu) / 1e6, static_cast<unsigned long long>(charged),
                    static_cast<unsigned long long>(meter.work()),
                    withinTime ? "below the least share of it" : "past the multiple of it",
                    plainNanosecondsPerInstruction());
    }
    return withinTime && notOvercharged;
  }

 private:
  std::uint64_t cpuAtStart_;
  std::int64_t largeAtStart_ = 0;
  std::int64_t allocatedAtStart_ = 0;
  std::int64_t liveAtStart_ = 0;
};

void checkRun(QZMPEventEditing& editing, const QZMPError& error) {
  const QZMPMeter& meter = editing.runtime().meter();
  FUZZ_CHECK(editing.runtime().evaluationDepth() == 0, "evaluation depth unwinds after a run");
  FUZZ_CHECK(meter.count() <= meter.limit() && meter.work() <= meter.workLimit(),
             "a run stays within its instruction limit and its work ceiling");
  if (meter.stoppedBy() != QZMPMeter::Stop::none) {
    FUZZ_CHECK(error.is(QZMPGlintErrorInstructionLimit) || error.is(QZMPGlintErrorTooLarge),
               "a run past a budget fails with the budget's code, however it ends");
  }
  if (error) {
    const std::string& domain = error.domain();
    FUZZ_CHECK(domain == kQZMPGlintErrorDomain || domain == kQZMPEditingErrorDomain ||
                   domain == foundation::kRegularExpressionErrorDomain,
               "errors come from the interpreter's domains");
  }
}

QZMEditEvent purchase() {
  foundation::Dictionary item{{"item_id", foundation::Object("sku")}, {"price", foundation::Object(2.5)}};
  return QZMEditEvent{"purchase",
                      1000,
                      {{"count", foundation::Object(3)},
                       {"_value", foundation::Object(1.5)},
                       {"label", foundation::Object("x")},
                       {"items", foundation::Object(foundation::Array{foundation::Object(item)})}}};
}

// Loads the program and hands it two events, checking every property but
// the CPU time's; false when a run took more CPU time than its charge
// allows.
bool runProgram(const QZMPBProgram& program, std::size_t size) {
  bool withinTime = true;
  {
    QZMPEventEditing editing(QZMPRuntime::Options{.instructionLimit = kInstructionLimit, .cpuLimit = kCpuNet});
    QZMPError error;
    const Phase loading;
    const bool loaded = editing.loadProgram(program, error);
    withinTime = loading.check(editing, editing.runtime().meter().used(), size) && withinTime;
    FUZZ_CHECK(loaded == !error.isSet(), "loading fails exactly when it reports an error");
    checkRun(editing, error);
    for (int round = 0; round < 2; ++round) {
      QZMPError handled;
      const QZMEditEvent event = purchase();
      const Phase handling;
      const bool changed = editing.handleEvent(event, handled);
      withinTime = handling.check(editing, editing.lastEventCharge(), 0) && withinTime;
      checkRun(editing, handled);
      FUZZ_CHECK(!handled.isSet() || !changed, "a failed event reports no change");
      FUZZ_CHECK(handled.isSet() || changed == (editing.hasEdits() || editing.hasCreatedEvents()),
                 "a handled event reports whether it changed");
      FUZZ_CHECK(editing.eventContext().eventsToLog().size() <= kQZMPMaxEventsToLog, "queued events are bounded");
    }
  }
  FUZZ_CHECK(QZMPObject::liveCount() == 0, "nothing the program made outlives the instance");
  return withinTime;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzkit::silence();
  // Measured before the first run, whose blocks it would count.
  freshNanosecondsPerByte();
  std::unique_ptr<QZMPBProgram> program = QZMPBProgram::initWithBuffer(std::span<const std::uint8_t>(data, size));
  if (!program) return 0;
  // The charges are the same in every run of an input, the time is not:
  // a machine's hiccup can slow one run, and only an input whose every run
  // is slow is a finding.
  bool withinTime = runProgram(*program, size);
  for (int attempt = 0; attempt < 2 && !withinTime; ++attempt) withinTime = runProgram(*program, size);
  if (!withinTime) std::fprintf(stderr, "%s\n", gLastOutOfBand);
  FUZZ_CHECK(withinTime, "the CPU time a run takes stays within a multiple of what it was charged, and above a share of it");
  fuzzkit::settleMonitor();
  return 0;
}
