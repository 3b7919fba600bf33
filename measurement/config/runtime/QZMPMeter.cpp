#include "measurement/config/runtime/QZMPMeter.h"

#include <algorithm>

namespace {

// The meter of the run going on on this thread.
constinit thread_local QZMPMeter* tCurrent = nullptr;
// Bytes the value layer holds on this thread, blocks' own cost included.
// Only differences within one run mean anything: a block may be freed on
// another thread than the one it was taken on.
constinit thread_local std::int64_t tLiveBytes = 0;
// The countdown to an injected failure (0: none).
constinit thread_local std::uint64_t tFailIn = 0;

std::int64_t blockBytes(std::size_t bytes) { return static_cast<std::int64_t>(bytes + kQZMPAllocationBytes); }

}  // namespace

void QZMPMeter::reset() {
  count_ = 0;
  stopAt_ = limit_;
  allocated_ = 0;
  blocks_ = 0;
  overMemory_ = false;
  peakGrowth_ = std::max<std::int64_t>(growth(), 0);
}

std::int64_t QZMPMeter::growth() const { return runs_ > 0 ? tLiveBytes - liveAtStart_ : 0; }

std::size_t QZMPMeter::heldBytes() const {
  const std::int64_t held = static_cast<std::int64_t>(retained_) + growth();
  return held > 0 ? static_cast<std::size_t>(held) : 0;
}

bool QZMPMeter::refuse(QZMPError& error) const {
  error.set(overMemory_ ? QZMPGlintErrorTooLarge : QZMPGlintErrorInstructionLimit);
  return false;
}

QZMPMeter::Run::Run(QZMPMeter& meter) : meter_(meter), previous_(tCurrent) {
  if (meter_.runs_++ == 0) meter_.liveAtStart_ = tLiveBytes;
  tCurrent = &meter_;
}

QZMPMeter::Run::~Run() {
  --meter_.runs_;
  tCurrent = previous_;
}

QZMPMeter::Outside::Outside() : previous_(tCurrent) { tCurrent = nullptr; }

QZMPMeter::Outside::~Outside() { tCurrent = previous_; }

QZMPMeter* QZMPMeter::current() { return tCurrent; }

namespace {

std::uint64_t instructionsFor(std::uint64_t bytes, std::size_t bytesPerInstruction) {
  return bytes <= kQZMPFreeBytesPerRun ? 0 : (bytes - kQZMPFreeBytesPerRun + bytesPerInstruction - 1) / bytesPerInstruction;
}

}  // namespace

std::uint64_t QZMPMeter::owedWith(std::size_t bytes) const {
  const std::int64_t grown = growth() + blockBytes(bytes);
  const auto peak = static_cast<std::uint64_t>(std::max(peakGrowth_, grown));
  return instructionsFor(allocated_ + bytes + kQZMPBytesPerBlock, kQZMPBytesPerInstruction) +
         instructionsFor(peak, kQZMPNewBytesPerInstruction);
}

QZMPGlintErrorCode QZMPMeter::admit(std::size_t bytes) {
  if (overMemory_ || heldBytes() + bytes + kQZMPAllocationBytes > memoryLimit_) {
    overMemory_ = true;
    stopAt_ = 0;
    return QZMPGlintErrorTooLarge;
  }
  // Stops where the bytes alone would take the count past the limit; a run
  // charged past it otherwise stops where it would have stopped anyway, at
  // its next evaluation or checked charge.
  if (owedWith(bytes) > limit_) {
    // Nothing is made; the run is past its limit all the same.
    count_ = std::max(count_, limit_ + 1);
    return QZMPGlintErrorInstructionLimit;
  }
  return QZMPGlintErrorCode{};
}

void QZMPMeter::took(std::size_t bytes) {
  allocated_ += bytes + kQZMPBytesPerBlock;
  ++blocks_;
  peakGrowth_ = std::max(peakGrowth_, growth());
  // The count never falls below the bytes' share of it.
  count_ = std::max(count_, instructionsFor(allocated_, kQZMPBytesPerInstruction) +
                                instructionsFor(static_cast<std::uint64_t>(peakGrowth_), kQZMPNewBytesPerInstruction));
}

void QZMPMeter::noteAllocation(std::size_t bytes) {
  QZMPMeter* meter = tCurrent;
  if (meter != nullptr) {
    if (tFailIn != 0 && --tFailIn == 0) throw std::bad_alloc();
    if (const QZMPGlintErrorCode stop = meter->admit(bytes)) throw QZMPRunStopped(stop);
  }
  tLiveBytes += blockBytes(bytes);
  if (meter != nullptr) meter->took(bytes);
}

void QZMPMeter::noteRelease(std::size_t bytes) { tLiveBytes -= blockBytes(bytes); }

void* QZMPMeter::allocate(std::size_t bytes) {
  QZMPMeter* meter = tCurrent;
  if (meter != nullptr) {
    if (tFailIn != 0 && --tFailIn == 0) throw std::bad_alloc();
    if (const QZMPGlintErrorCode stop = meter->admit(bytes)) throw QZMPRunStopped(stop);
  }
  void* block = ::operator new(bytes);
  tLiveBytes += blockBytes(bytes);
  if (meter != nullptr) meter->took(bytes);
  return block;
}

void QZMPMeter::release(void* block, std::size_t bytes) {
  tLiveBytes -= blockBytes(bytes);
  ::operator delete(block);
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
