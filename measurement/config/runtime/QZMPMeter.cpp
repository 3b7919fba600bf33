#include "measurement/config/runtime/QZMPMeter.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace {

// The meter of the run going on on this thread, and the one whose run an
// Outside has put aside.
constinit thread_local QZMPMeter* tCurrent = nullptr;
constinit thread_local QZMPMeter* tOutside = nullptr;
// Bytes the value layer holds on this thread, blocks' own cost included.
// Only differences within one run mean anything: a block may be freed on
// another thread than the one it was taken on.
constinit thread_local std::int64_t tLiveBytes = 0;
constinit thread_local std::int64_t tLiveBlocks = 0;
// The countdown to an injected failure (0: none).
constinit thread_local std::uint64_t tFailIn = 0;

// What is asked of the system for a block: a large one in a size of eight
// per power of two, so that a block let go of fits the next ones of about
// its size. Past its trim threshold the system allocator gives the heap's
// top back as large blocks are freed, so that a loop that makes and drops
// large texts would fault in fresh pages at every turn: a runtime keeps a
// few large blocks it let go of for its next ones (its spares), held
// against its memory budget like any block.
constexpr std::size_t kLargeBlockBytes = std::size_t{16} << 10;
std::size_t takenSize(std::size_t bytes) {
  if (bytes < kLargeBlockBytes) return bytes;
  const std::size_t step = std::size_t{1} << (std::bit_width(bytes) - 4);
  const std::size_t size = (bytes + step - 1) & ~(step - 1);
  return size < bytes ? bytes : size;
}

// What a block of that size holds: all that is taken for it.
std::int64_t blockBytes(std::size_t bytes) { return static_cast<std::int64_t>(takenSize(bytes) + kQZMPAllocationBytes); }

// A large block fresh from the system has no memory behind it until each of
// its pages is first written, a fault apiece that the kernel serves (on a
// virtual machine, an exit to its host, dearer than the copy into the page
// many times over). Asked for in stretches, its pages come many times
// cheaper (and pages it has already cost little more than the call), and
// the run's net is looked at between them, so that taking a large block is
// never one long step.
constexpr std::size_t kProvidedFromBytes = std::size_t{16} << 10;
constexpr std::size_t kProvideStretchBytes = std::size_t{256} << 10;
constexpr std::uintptr_t kPageBytes = 4096;
// A block from this size on is taken fresh only after a look at the CPU
// clock (a system call, small beside providing the block).
constexpr std::size_t kTakenWithALookFromBytes = kProvideStretchBytes;

// Evaluations between two looks at the clocks: an evaluation's own cost
// (all its native work looks by itself) is tens of nanoseconds, the coarse
// clock's read several.
constexpr std::uint64_t kEvaluationsPerLook = 64;
// Looks at the coarse clock between two at the wall's time (some thirty
// nanoseconds), whatever the coarse clock says.
constexpr std::uint32_t kLooksPerWallLook = 64;
// The wall's time between two reads of the CPU clock (a system call of
// some two microseconds): what a run may pass its net by.
constexpr std::uint64_t kCpuLookNanoseconds = 1'000'000;

std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::uint64_t instructionsFor(std::uint64_t bytes, std::size_t bytesPerInstruction) {
  return bytes <= kQZMPFreeBytesPerRun ? 0 : (bytes - kQZMPFreeBytesPerRun + bytesPerInstruction - 1) / bytesPerInstruction;
}

std::uint64_t memoryWork(std::uint64_t weighted, std::int64_t paidGrowth) {
  return instructionsFor(weighted, kQZMPBytesPerInstruction) +
         instructionsFor(static_cast<std::uint64_t>(std::max<std::int64_t>(paidGrowth, 0)), kQZMPNewBytesPerInstruction);
}

}  // namespace

QZMPMeter::QZMPMeter(const Budgets& budgets)
    : limit_(budgets.instructionLimit),
      stopAt_(0),
      workLimit_(saturatingProduct(budgets.instructionLimit, kQZMPWorkPerInstruction)),
      memoryLimit_(budgets.memoryLimit),
      cpuClock_(budgets.cpuClock ? budgets.cpuClock : &QZMPThreadCpuNanoseconds),
      cpuLimit_(budgets.cpuLimit != 0
                    ? budgets.cpuLimit
                    : std::max(saturatingProduct(limit_, kQZMPNetNanosecondsPerInstruction), kQZMPLeastNetNanoseconds)) {
  reset();
}

QZMPMeter::~QZMPMeter() { dropSpares(); }

void QZMPMeter::reset() {
  count_ = 0;
  stopAt_ = 0;
  charged_ = 0;
  allocated_ = 0;
  weighted_ = 0;
  blocks_ = 0;
  stop_ = Stop::none;
  fitSpares();
  peakHeld_ = heldBytes();
  peakPaidGrowth_ = std::max<std::int64_t>(paidGrowth(), 0);
  memoryWork_ = memoryWork(weighted_, peakPaidGrowth_);
  cpuSpent_ = 0;
  // A new account inside a run: its time from now on.
  if (runs_ > 0) startCpu();
}

QZMPGlintErrorCode QZMPMeter::stopCode() const {
  switch (stop_) {
    case Stop::none:
      return QZMPGlintErrorCode{};
    case Stop::memory:
      return QZMPGlintErrorTooLarge;
    default:
      return QZMPGlintErrorInstructionLimit;
  }
}

bool QZMPMeter::refuse(QZMPError& error) const {
  error.set(stop_ == Stop::memory ? QZMPGlintErrorTooLarge : QZMPGlintErrorInstructionLimit);
  return false;
}

void QZMPMeter::stop(Stop why) {
  // Memory outranks the rest: a run that held too much is unloaded for it.
  if (stop_ == Stop::none || why == Stop::memory) stop_ = why;
  stopAt_ = 0;
  // Past its net, every later look says so.
  if (why == Stop::cpu) {
    cpuDeadline_ = 0;
    cpuTick_ = kNoTick;
  }
}

bool QZMPMeter::countPastCheckpoint(QZMPError& error) {
  if (stop_ != Stop::none) return refuse(error);
  if (count_ >= limit_) {
    stop(Stop::instructions);
    return refuse(error);
  }
  if (!withinCpuTime()) return refuse(error);
  stopAt_ = std::min(limit_, count_ + kEvaluationsPerLook);
  ++count_;
  return true;
}

constinit thread_local std::int64_t QZMPMeter::tStepsLeft = kQZMPStepsPerLook;

void QZMPMeter::lookAfterSteps() {
  tStepsLeft = kQZMPStepsPerLook;
  goOn();
}

bool QZMPMeter::lookAtCpuTime() {
  if (cpuDeadline_ != 0) {
    cpuTick_ = coarseTick();
    looksLeft_ = kLooksPerWallLook;
    const std::uint64_t now = nanosecondsOf(CLOCK_MONOTONIC);
    if (now - cpuReadAt_ < kCpuLookNanoseconds) return true;
    cpuReadAt_ = now;
    if (saturatingSum(cpuClock_(), releaseReserve()) < cpuDeadline_) return true;
  }
  stop(Stop::cpu);
  return false;
}

std::uint64_t QZMPMeter::releaseReserve() const {
  return saturatingSum(saturatingProduct(heldBlocks(), kQZMPReleaseNanosecondsPerBlock),
                       saturatingProduct(heldBytes() >> 10, kQZMPReleaseNanosecondsPerMiB) >> 10);
}

bool QZMPMeter::affords(std::uint64_t nanoseconds) {
  if (cpuDeadline_ != 0 && saturatingSum(saturatingSum(cpuClock_(), releaseReserve()), nanoseconds) < cpuDeadline_) {
    return true;
  }
  stop(Stop::cpu);
  return false;
}

bool QZMPMeter::mayTakeLongStep(std::uint64_t nanoseconds) {
  QZMPMeter* meter = tCurrent;
  return meter == nullptr || (meter->stop_ == Stop::none && meter->affords(nanoseconds));
}

std::uint64_t QZMPMeter::cpuNanoseconds() const {
  return cpuSpent_ + (runs_ > 0 ? cpuClock_() - cpuRunStart_ : 0);
}

void QZMPMeter::startCpu() {
  cpuRunStart_ = cpuClock_();
  const std::uint64_t left = cpuLimit_ > cpuSpent_ ? cpuLimit_ - cpuSpent_ : 0;
  cpuDeadline_ = cpuLimit_ == UINT64_MAX ? UINT64_MAX : left == 0 ? 0 : saturatingSum(cpuRunStart_, left);
  // A run with no time left stops at its first look.
  cpuTick_ = left == 0 ? kNoTick : coarseTick();
  looksLeft_ = kLooksPerWallLook;
  cpuReadAt_ = nanosecondsOf(CLOCK_MONOTONIC);
}

void QZMPMeter::stopCpu() { cpuSpent_ += cpuClock_() - cpuRunStart_; }

std::uint64_t QZMPThreadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// ---- Work ----

std::uint64_t QZMPMeter::work() const { return saturatingSum(charged_, memoryWork_); }

bool QZMPMeter::addWork(std::uint64_t instructions) {
  const std::uint64_t done = work();
  // Refused whole: the work is not done, and the account stays within the
  // ceiling, so that the stopped run can still unwind.
  if (done > workLimit_ || instructions > workLimit_ - done) {
    stop(Stop::work);
    return false;
  }
  charged_ += instructions;
  return withinCpuTime();
}

bool QZMPMeter::chargeWork(std::uint64_t instructions, QZMPError& error) {
  if (stop_ != Stop::none || !addWork(instructions)) return refuse(error);
  return true;
}

void QZMPMeter::workOfCurrentRun(std::uint64_t instructions) {
  QZMPMeter* meter = tCurrent;
  if (meter == nullptr) return;
  if (meter->stop_ != Stop::none || !meter->addWork(instructions)) throw QZMPRunStopped(meter->stopCode());
}

bool QZMPMeter::mayWork(std::uint64_t instructions, QZMPError& error) {
  QZMPMeter* meter = tCurrent;
  return meter == nullptr || instructions == 0 || meter->chargeWork(instructions, error);
}

// ---- Runs ----

QZMPMeter::Run::Run(QZMPMeter& meter) : meter_(meter), previous_(tCurrent), previousOutside_(tOutside) {
  if (meter_.runs_++ == 0) {
    meter_.liveAtStart_ = tLiveBytes;
    meter_.liveBlocksAtStart_ = tLiveBlocks;
    meter_.outsideBytes_ = 0;
    meter_.fitSpares();
    meter_.startCpu();
  }
  tCurrent = &meter_;
  tOutside = nullptr;
}

QZMPMeter::Run::~Run() {
  if (meter_.runs_ == 1) {
    meter_.stopCpu();
    // What the run added (or let go of) is held until a collection says
    // what is kept: a run that lets go of a large value and keeps its
    // block as a spare holds the block once, not twice.
    const std::int64_t kept = static_cast<std::int64_t>(meter_.retained_) + meter_.growth();
    meter_.retained_ = kept > 0 ? static_cast<std::size_t>(kept) : 0;
    meter_.retainedBlocks_ = meter_.heldBlocks();
  }
  --meter_.runs_;
  tCurrent = previous_;
  tOutside = previousOutside_;
}

QZMPMeter::Outside::Outside() : previous_(tCurrent), previousOutside_(tOutside) {
  if (tCurrent != nullptr) tOutside = tCurrent;
  tCurrent = nullptr;
}

QZMPMeter::Outside::~Outside() {
  tCurrent = previous_;
  tOutside = previousOutside_;
}

QZMPMeter* QZMPMeter::current() { return tCurrent; }

// ---- Memory ----

std::int64_t QZMPMeter::growth() const { return runs_ > 0 ? tLiveBytes - liveAtStart_ : 0; }

std::int64_t QZMPMeter::growthInBlocks() const { return runs_ > 0 ? tLiveBlocks - liveBlocksAtStart_ : 0; }

std::size_t QZMPMeter::heldBlocks() const {
  const std::int64_t held = static_cast<std::int64_t>(retainedBlocks_) + growthInBlocks();
  return held > 0 ? static_cast<std::size_t>(held) : 0;
}

std::int64_t QZMPMeter::paidGrowth() const { return growth() - outsideBytes_; }

std::size_t QZMPMeter::heldBytes() const {
  const std::int64_t held = static_cast<std::int64_t>(retained_) + growth();
  return (held > 0 ? static_cast<std::size_t>(held) : 0) + spareBytes_;
}

std::uint64_t QZMPMeter::memoryWorkWith(std::size_t bytes) const {
  return memoryWork(weighted_ + QZMPWeightedBlockBytes(bytes),
                    std::max(peakPaidGrowth_, paidGrowth() + blockBytes(bytes)));
}

QZMPGlintErrorCode QZMPMeter::admit(std::size_t bytes) {
  const auto fits = [&] {
    return bytes <= memoryLimit_ && heldBytes() + static_cast<std::size_t>(blockBytes(bytes)) <= memoryLimit_;
  };
  // Spares give way to what the run makes, the largest first: giving a
  // large block back is a long step of its own, and the net is looked at
  // between them.
  while (!fits() && spareBytes_ > 0) {
    dropLargestSpare();
    if (runs_ > 0 && !withinCpuTime()) return QZMPGlintErrorInstructionLimit;
  }
  if (stop_ == Stop::memory || !fits()) {
    stop(Stop::memory);
    return QZMPGlintErrorTooLarge;
  }
  if (saturatingSum(charged_, memoryWorkWith(bytes)) > workLimit_) {
    // Nothing is made; the run is past its ceiling all the same.
    stop(Stop::work);
    return QZMPGlintErrorInstructionLimit;
  }
  return QZMPGlintErrorCode{};
}

void QZMPMeter::took(std::size_t bytes) {
  allocated_ += bytes + kQZMPBytesPerBlock;
  weighted_ += QZMPWeightedBlockBytes(bytes);
  ++blocks_;
  // What it kept and what it added, as they were then: a collection after
  // the run replaces the first and leaves this as it was.
  peakHeld_ = std::max(peakHeld_, heldBytes());
  peakPaidGrowth_ = std::max(peakPaidGrowth_, paidGrowth());
  memoryWork_ = memoryWork(weighted_, peakPaidGrowth_);
}

QZMPMeter* QZMPMeter::beforeBlock(std::size_t bytes) {
  QZMPMeter* meter = tCurrent;
  if (meter != nullptr) {
    if (tFailIn != 0 && --tFailIn == 0) throw std::bad_alloc();
    if (const QZMPGlintErrorCode stop = meter->admit(bytes)) throw QZMPRunStopped(stop);
    if (!meter->withinCpuTime()) throw QZMPRunStopped(meter->stopCode());
  }
  return meter;
}

void QZMPMeter::afterBlock(QZMPMeter* meter, std::size_t bytes) {
  tLiveBytes += blockBytes(bytes);
  ++tLiveBlocks;
  if (meter != nullptr) {
    meter->took(bytes);
  } else if (tOutside != nullptr) {
    tOutside->outsideBytes_ += blockBytes(bytes);
    tOutside->fitSpares();
  }
}

void QZMPMeter::noteAllocation(std::size_t bytes) { afterBlock(beforeBlock(bytes), bytes); }

void QZMPMeter::noteRelease(std::size_t bytes) {
  tLiveBytes -= blockBytes(bytes);
  --tLiveBlocks;
}

void* QZMPMeter::allocate(std::size_t bytes) {
  QZMPMeter* meter = beforeBlock(bytes);
  const std::size_t size = takenSize(bytes);
  void* block = meter != nullptr && size >= kLargeBlockBytes ? meter->takeSpare(size) : nullptr;
  if (block == nullptr) {
    // Its taking, and its giving back once the run is stopped, fit.
    if (meter != nullptr && size >= kTakenWithALookFromBytes &&
        !meter->affords(saturatingProduct(size >> 10, kQZMPTakeNanosecondsPerMiB + kQZMPReleaseNanosecondsPerMiB) >>
                        10)) {
      throw QZMPRunStopped(meter->stopCode());
    }
    block = ::operator new(size);
    if (meter != nullptr && size >= kProvidedFromBytes && !meter->provide(block, size)) {
      ::operator delete(block);
      throw QZMPRunStopped(meter->stopCode());
    }
  }
  afterBlock(meter, bytes);
  return block;
}

bool QZMPMeter::provide(void* block, std::size_t size) {
  static std::atomic<bool> populates{true};
  auto* const start = static_cast<char*>(block);
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(start) + kPageBytes - 1) & ~(kPageBytes - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(start) + size) & ~(kPageBytes - 1);
  for (std::uintptr_t at = first; at < end; at += kProvideStretchBytes) {
    if (!lookAtCpuTime()) return false;
    const std::size_t stretch = std::min<std::uintptr_t>(kProvideStretchBytes, end - at);
    if (populates.load(std::memory_order_relaxed) &&
        madvise(reinterpret_cast<void*>(at), stretch, MADV_POPULATE_WRITE) == 0) {
      continue;
    }
    // A kernel without it (before 5.14): each page written in turn.
    if (errno == EINVAL) populates.store(false, std::memory_order_relaxed);
    for (std::uintptr_t page = at; page < at + stretch; page += kPageBytes) {
      *reinterpret_cast<volatile char*>(page) = 0;
    }
  }
  return lookAtCpuTime();
}

void QZMPMeter::release(void* block, std::size_t bytes) {
  noteRelease(bytes);
  giveBack(block);
}

void QZMPMeter::giveBack(void* block) {
  QZMPMeter* meter = tCurrent;
  if (block == nullptr || meter == nullptr) {
    ::operator delete(block);
    return;
  }
  const std::size_t bytes = malloc_usable_size(block);
  if (!meter->keepSpare(block, bytes)) ::operator delete(block);
  // A large block goes back to the system (its pages unmapped, or a
  // spare it displaced), a step no look cuts short, and many of them may
  // go back together (a sort's keys, a value's parts): the net is looked
  // at after each, so that a run past it stops at its next evaluation.
  if (bytes >= kLargeBlockBytes && meter->stop_ == Stop::none) meter->lookAtCpuTime();
}

void* QZMPMeter::takeSpare(std::size_t bytes) {
  for (Spare& spare : spares_) {
    if (spare.block != nullptr && spare.bytes >= bytes && spare.bytes - bytes <= spare.bytes / 8) {
      spareBytes_ -= spare.bytes;
      return std::exchange(spare, {}).block;
    }
  }
  // None fits: the system allocator may make the block of the largest.
  dropLargestSpare();
  return nullptr;
}

bool QZMPMeter::keepSpare(void* block, std::size_t bytes) {
  if (bytes < kLargeBlockBytes || heldBytes() + bytes > memoryLimit_) return false;
  // A free slot, else the smallest spare, which makes way for a larger one.
  Spare* slot = &spares_[0];
  for (Spare& spare : spares_) {
    if (spare.block == nullptr) {
      slot = &spare;
      break;
    }
    if (spare.bytes < slot->bytes) slot = &spare;
  }
  if (slot->block != nullptr) {
    if (slot->bytes >= bytes) return false;
    const Spare evicted = std::exchange(*slot, {});
    spareBytes_ -= evicted.bytes;
    ::operator delete(evicted.block);
  }
  *slot = {block, bytes};
  spareBytes_ += bytes;
  return true;
}

void QZMPMeter::fitSpares() {
  while (spareBytes_ > 0 && heldBytes() > memoryLimit_) dropLargestSpare();
}

void QZMPMeter::dropLargestSpare() {
  Spare* largest = &spares_[0];
  for (Spare& spare : spares_) {
    if (spare.bytes > largest->bytes) largest = &spare;
  }
  if (largest->block == nullptr) return;
  const Spare dropped = std::exchange(*largest, {});
  spareBytes_ -= dropped.bytes;
  ::operator delete(dropped.block);
}

void QZMPMeter::dropSpares() {
  for (Spare& spare : spares_) {
    if (void* block = std::exchange(spare, {}).block) ::operator delete(block);
  }
  spareBytes_ = 0;
}

bool QZMPMeter::mayAllocate(std::size_t bytes, QZMPError& error) {
  QZMPMeter* meter = tCurrent;
  if (meter == nullptr) return true;
  if (const QZMPGlintErrorCode stop = meter->admit(bytes)) {
    error.set(stop);
    return false;
  }
  return true;
}

void QZMPMeter::failAllocation(std::uint64_t n) { tFailIn = n; }
