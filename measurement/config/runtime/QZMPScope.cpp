/*
 * Manages the chain of variable scopes. Each scope holds a counted reference to its parent and the
 * runtime it shares with that parent. Lookups and assignments walk from a scope up through its
 * parents and charge the meter for the number of hops taken, and for the name where a string
 * object is given. Scopes are allocated through a per-thread stack of up to 16 freed blocks.
 * Writes are dropped or redirected where an immutable scope lies on the path.
 */
#include "measurement/config/runtime/QZMPScope.h"

#include <sanitizer/asan_interface.h>

#include "measurement/config/runtime/QZMPMeter.h"
#include "measurement/config/runtime/QZMPObjectManager.h"
#include "measurement/config/runtime/QZMPRuntime.h"

namespace {

// Freed scopes kept for reuse on this thread. Under the address sanitiser a
// kept scope stays poisoned until it is handed out again, so that a use
// after free is still caught.
struct FreedScopes {
  // Capacity of the per-thread reuse stack; once it is full, frees go to the global allocator.
  static constexpr std::size_t kKept = 16;
  void* blocks[kKept];
  // Number of live entries in blocks; the top one is handed out first.
  std::size_t count = 0;
  ~FreedScopes();
};

// Set once the thread's list is gone: scopes freed later, as the thread
// ends, go straight back to the allocator.
thread_local bool tFreedScopesGone = false;
thread_local FreedScopes tFreedScopes;

// Runs when the thread ends. Each kept block is unpoisoned before it is deleted, and the flag is
// then set so that later frees skip the list.
FreedScopes::~FreedScopes() {
  while (count > 0) {
    void* block = blocks[--count];
    ASAN_UNPOISON_MEMORY_REGION(block, sizeof(QZMPScope));
    ::operator delete(block);
  }
  tFreedScopesGone = true;
}

}  // namespace

// A kept block is memory the runtime holds as much as a new one: the meter
// counts either way.
void* QZMPScope::operator new(std::size_t size) {
  QZMPMeter::noteAllocation(size);
  // Only requests of exactly sizeof(QZMPScope) are served from the stack, since a kept block has
  // no room for anything larger.
  if (!tFreedScopesGone && tFreedScopes.count > 0 && size == sizeof(QZMPScope)) {
    void* block = tFreedScopes.blocks[--tFreedScopes.count];
    ASAN_UNPOISON_MEMORY_REGION(block, sizeof(QZMPScope));
    return block;
  }
  // The allocation was noted before trying; if the global allocation throws, the note is reversed
  // so the meter counts only memory actually held.
  try {
    return ::operator new(size);
  } catch (...) {
    QZMPMeter::noteRelease(size);
    throw;
  }
}

void QZMPScope::operator delete(void* memory) {
  // Every release is counted as sizeof(QZMPScope), whether the block is kept or freed.
  QZMPMeter::noteRelease(sizeof(QZMPScope));
  if (!tFreedScopesGone && tFreedScopes.count < FreedScopes::kKept) {
    ASAN_POISON_MEMORY_REGION(memory, sizeof(QZMPScope));
    tFreedScopes.blocks[tFreedScopes.count++] = memory;
    return;
  }
  ::operator delete(memory);
}

QZMPRef<QZMPScope> QZMPScope::initWithParentScope(QZMPScope* parent) {
  // A child takes its parent's runtime and keeps the parent alive through the counted reference; a
  // null parent gives a scope with no runtime.
  return QZMPMake<QZMPScope>(QZMPRef<QZMPScope>(parent), parent ? parent->runtime_ : nullptr);
}

QZMPRef<QZMPScope> QZMPScope::rootScopeOfRuntime(QZMPRuntime* runtime) {
  return QZMPMake<QZMPScope>(QZMPRef<QZMPScope>(), runtime);
}

QZMPRef<QZMPScope> QZMPScope::createChildScope() { return initWithParentScope(this); }

QZMPObjectManager* QZMPScope::objectManager() const { return runtime_ ? &runtime_->objectManager() : nullptr; }

// Integer division, so a walk shorter than kScopesPerInstruction hops adds no work.
void QZMPScope::chargeLongWalk(std::size_t hops) { QZMPMeter::work(hops / kScopesPerInstruction); }

void QZMPScope::chargeLongName(std::size_t length) { QZMPMeter::workOnTextCopy(length); }

bool QZMPScope::hasName(const QZMPStringValue& name) const {
  chargeName(name);
  std::size_t hops = 0;
  // hops counts the scopes passed before the match: a name found in this scope costs 0 hops, and
  // one found in the parent costs 1.
  for (const QZMPScope* scope = this; scope; scope = scope->parent_.get(), ++hops) {
    if (scope->contents_.hasName(name)) {
      chargeWalk(hops);
      return true;
    }
  }
  chargeWalk(hops);
  return false;
}

// The UTF-16 variant charges only the walk, not the name.
bool QZMPScope::hasName(std::u16string_view name) const {
  std::size_t hops = 0;
  for (const QZMPScope* scope = this; scope; scope = scope->parent_.get(), ++hops) {
    if (scope->contents_.hasName(name)) {
      chargeWalk(hops);
      return true;
    }
  }
  chargeWalk(hops);
  return false;
}

QZMPRuntimeValue QZMPScope::valueAbove(const QZMPStringValue& name, std::uint32_t& slot) const {
  std::size_t hops = 1;
  // Starts at the parent, so hops starts at 1 and this scope's own contents are never consulted;
  // slot is passed on to each find call.
  for (const QZMPScope* scope = parent_.get(); scope; scope = scope->parent_.get(), ++hops) {
    if (const QZMPRuntimeValue* value = scope->contents_.find(name, slot)) {
      chargeWalk(hops);
      return *value;
    }
  }
  chargeWalk(hops);
  return QZMPRuntimeValue();
}

QZMPRuntimeValue QZMPScope::valueForName(std::u16string_view name) const {
  std::size_t hops = 0;
  for (const QZMPScope* scope = this; scope; scope = scope->parent_.get(), ++hops) {
    if (const QZMPRuntimeValue* value = scope->contents_.find(name)) {
      chargeWalk(hops);
      return *value;
    }
  }
  chargeWalk(hops);
  return QZMPRuntimeValue();
}

void QZMPScope::addValue(QZMPRuntimeValue value, const QZMPStringValue& name) {
  chargeName(name);
  contents_.setValue(std::move(value), name);
}

void QZMPScope::addValue(QZMPRuntimeValue value, std::u16string_view name) {
  contents_.setValue(std::move(value), name);
}

void QZMPScope::addImmutableValue(QZMPRuntimeValue value, const QZMPStringValue& name) {
  chargeName(name);
  contents_.setImmutableValue(std::move(value), name);
}

void QZMPScope::setValue(QZMPRuntimeValue value, const QZMPStringValue& name) {
  chargeName(name);
  // When no scope declares the name, the target stays this scope and the name is created here.
  QZMPScope* target = this;
  std::size_t hops = 0;
  for (QZMPScope* scope = this; scope; scope = scope->parent_.get(), ++hops) {
    if (scope->contents_.hasName(name)) {
      target = scope;
      break;
    }
  }
  chargeWalk(hops);
  // Checks every scope from this one up to and including the target. If any of them is immutable,
  // the write is silently dropped; for example, when the name lives in the grandparent and the
  // parent is immutable, nothing is written.
  for (QZMPScope* scope = this;; scope = scope->parent_.get()) {
    if (scope->contents_.isImmutable()) return;
    if (scope == target) break;
  }
  target->contents_.setValue(std::move(value), name);
}

bool QZMPScope::assignDeclared(QZMPRuntimeValue value, const QZMPStringValue& name) {
  std::uint32_t slot = UINT32_MAX;
  return assignDeclared(std::move(value), name, slot);
}

bool QZMPScope::assignDeclared(QZMPRuntimeValue value, const QZMPStringValue& name, std::uint32_t& slot) {
  chargeName(name);
  bool frozen = false;
  std::size_t hops = 0;
  for (QZMPScope* scope = this; scope; scope = scope->parent_.get(), ++hops) {
    frozen = frozen || scope->contents_.isImmutable();
    // Once an immutable scope has been passed, a match is only looked up, not written, yet still
    // returns true. The name then counts as declared but keeps its old value.
    if (frozen ? scope->contents_.find(name, slot) != nullptr : scope->contents_.assign(std::move(value), name, slot)) {
      chargeWalk(hops);
      return true;
    }
  }
  chargeWalk(hops);
  return false;
}

void QZMPScope::setValue(QZMPRuntimeValue value, std::u16string_view name) {
  // Builds a string object from the UTF-16 name so that the charged lookup above is used.
  setValue(std::move(value), *QZMPStringValue::withUTF16(name));
}

void QZMPScope::traceReferences(QZMPMarker& marker) {
  // Counts this scope's size, traces the values it holds, and marks its parent so the whole chain
  // above stays reachable.
  marker.countObject(sizeof(QZMPScope));
  contents_.traceReferences(marker);
  marker.mark(parent_.get());
}
