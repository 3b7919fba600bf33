#include "measurement/config/runtime/QZMPMeter.h"

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <bit>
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
// The countdown to an injected failure (0: none).
constinit thread_local std::uint64_t tFailIn = 0;

// Evaluations, and instructions' worth of work, between two looks at the
// CPU clock: a look is a system call, too dear for every step.
constexpr std::uint64_t kCpuLookInterval = 4096;
// Native units (a text's units scanned, a search's places), and blocks
// taken, between two looks; a large block is a look of its own, as taking
// and filling it costs more than the look.
constexpr std::uint64_t kCpuLookUnits = 1 << 16;
constexpr std::uint64_t kCpuLookBlocks = 1024;
constexpr std::size_t kCpuLookBlockBytes = std::size_t{64} << 10;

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

std::uint64_t QZMPThreadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

QZMPMeter::QZMPMeter(const Budgets& budgets)
    : limit_(budgets.instructionLimit),
      stopAt_(0),
      workLimit_(saturatingProduct(budgets.instructionLimit, kQZMPWorkPerInstruction)),
      memoryLimit_(budgets.memoryLimit),
      cpuClock_(budgets.cpuClock ? budgets.cpuClock : &QZMPThreadCpuNanoseconds),
      cpuLimit_(budgets.cpuLimit != 0 ? budgets.cpuLimit
                                      : saturatingProduct(limit_, kQZMPNetNanosecondsPerInstruction)) {
  reset();
}

QZMPMeter::~QZMPMeter() { dropSpares(); }

void QZMPMeter::reset() {
  count_ = 0;
  stopAt_ = std::min(limit_, kCpuLookInterval);
  charged_ = 0;
  nextCpuLookAtWork_ = kCpuLookInterval;
  unitsSinceLook_ = 0;
  blocksSinceLook_ = 0;
  allocated_ = 0;
  weighted_ = 0;
  blocks_ = 0;
  stop_ = Stop::none;
  peakHeld_ = heldBytes();
  peakPaidGrowth_ = std::max<std::int64_t>(paidGrowth(), 0);
  memoryWork_ = memoryWork(weighted_, peakPaidGrowth_);
  cpuSpent_ = 0;
  if (runs_ > 0) cpuRunStart_ = cpuClock_();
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
}

bool QZMPMeter::countPastCheckpoint(QZMPError& error) {
  if (stop_ != Stop::none) return refuse(error);
  if (count_ >= limit_) {
    stop(Stop::instructions);
    return refuse(error);
  }
  if (!withinCpuTime()) return refuse(error);
  stopAt_ = count_ + std::min(limit_ - count_, kCpuLookInterval);
  ++count_;
  return true;
}

std::uint64_t QZMPMeter::cpuNanoseconds() const {
  return cpuSpent_ + (runs_ > 0 ? cpuClock_() - cpuRunStart_ : 0);
}

bool QZMPMeter::withinCpuTime() {
  if (cpuLimit_ == UINT64_MAX || runs_ == 0 || cpuNanoseconds() <= cpuLimit_) return true;
  stop(Stop::cpu);
  return false;
}

void QZMPMeter::startCpu() { cpuRunStart_ = cpuClock_(); }

void QZMPMeter::stopCpu() { cpuSpent_ += cpuClock_() - cpuRunStart_; }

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
  if (charged_ >= nextCpuLookAtWork_) {
    nextCpuLookAtWork_ = saturatingSum(charged_, kCpuLookInterval);
    return withinCpuTime();
  }
  return true;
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

bool QZMPMeter::mayGoOn(std::uint64_t units) {
  QZMPMeter* meter = tCurrent;
  if (meter == nullptr) return true;
  if (meter->stop_ != Stop::none) return false;
  meter->unitsSinceLook_ += units;
  if (meter->unitsSinceLook_ < kCpuLookUnits) return true;
  meter->unitsSinceLook_ = 0;
  return meter->withinCpuTime();
}

bool QZMPMeter::mayGoOnNow() {
  QZMPMeter* meter = tCurrent;
  if (meter == nullptr) return true;
  if (meter->stop_ != Stop::none) return false;
  meter->unitsSinceLook_ = 0;
  return meter->withinCpuTime();
}

// ---- Runs ----

QZMPMeter::Run::Run(QZMPMeter& meter) : meter_(meter), previous_(tCurrent), previousOutside_(tOutside) {
  if (meter_.runs_++ == 0) {
    meter_.liveAtStart_ = tLiveBytes;
    meter_.outsideBytes_ = 0;
    meter_.startCpu();
  }
  tCurrent = &meter_;
  tOutside = nullptr;
}

QZMPMeter::Run::~Run() {
  if (meter_.runs_ == 1) meter_.stopCpu();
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
  // Spares give way to what the run makes.
  if (!fits() && spareBytes_ > 0) dropSpares();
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
    if (++meter->blocksSinceLook_ >= kCpuLookBlocks || bytes >= kCpuLookBlockBytes) {
      meter->blocksSinceLook_ = 0;
      if (!meter->withinCpuTime()) throw QZMPRunStopped(meter->stopCode());
    }
  }
  return meter;
}

void QZMPMeter::afterBlock(QZMPMeter* meter, std::size_t bytes) {
  tLiveBytes += blockBytes(bytes);
  if (meter != nullptr) {
    meter->took(bytes);
  } else if (tOutside != nullptr) {
    tOutside->outsideBytes_ += blockBytes(bytes);
  }
}

void QZMPMeter::noteAllocation(std::size_t bytes) { afterBlock(beforeBlock(bytes), bytes); }

void QZMPMeter::noteRelease(std::size_t bytes) { tLiveBytes -= blockBytes(bytes); }

void* QZMPMeter::allocate(std::size_t bytes) {
  QZMPMeter* meter = beforeBlock(bytes);
  const std::size_t size = takenSize(bytes);
  void* block = meter != nullptr && size >= kLargeBlockBytes ? meter->takeSpare(size) : nullptr;
  if (block == nullptr) block = ::operator new(size);
  afterBlock(meter, bytes);
  return block;
}

void QZMPMeter::release(void* block, std::size_t bytes) {
  tLiveBytes -= blockBytes(bytes);
  giveBack(block);
}

void QZMPMeter::giveBack(void* block) {
  QZMPMeter* meter = tCurrent;
  if (block != nullptr && meter != nullptr && meter->keepSpare(block)) return;
  ::operator delete(block);
}

void* QZMPMeter::takeSpare(std::size_t bytes) {
  for (Spare& spare : spares_) {
    if (spare.block != nullptr && spare.bytes >= bytes && spare.bytes - bytes <= spare.bytes / 8) {
      spareBytes_ -= spare.bytes;
      return std::exchange(spare, {}).block;
    }
  }
  // None fits: the system allocator may make the block of theirs.
  dropSpares();
  return nullptr;
}

bool QZMPMeter::keepSpare(void* block) {
  const std::size_t bytes = malloc_usable_size(block);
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
