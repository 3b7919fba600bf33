/*
 * Holds the collector's mark phase, its list of tracked containers and the factories that make
 * arrays, maps and functions tracked by their scope's manager. Containers sit in an intrusive
 * doubly linked list headed by first_. collectGarbage advances the epoch, marks from the roots
 * through a work list, keeps the byte tally, then sweeps every listed container whose mark differs
 * from the epoch. A sweep only empties containers; counting then frees them once their cycles are
 * broken.
 */
#include "measurement/config/runtime/QZMPObjectManager.h"

#include "measurement/config/runtime/QZMPArrayValue.h"
#include "measurement/config/runtime/QZMPFunctionValue.h"
#include "measurement/config/runtime/QZMPMapValue.h"
#include "measurement/config/runtime/QZMPRuntime.h"
#include "measurement/config/runtime/QZMPScope.h"
#include "measurement/config/runtime/QZMPStatementValue.h"

namespace {

// Strings at least this long are counted once each; shorter ones once per
// place that keeps them, which errs high by little.
constexpr std::size_t kLongStringLength = 256;

}  // namespace

void QZMPMarker::mark(const QZMPObject* object) {
  // Skipping null and already-marked objects pushes each object at most once per collection, which
  // is also what ends cycles.
  if (object == nullptr || object->markEpoch_ == epoch_) return;
  auto* marked = const_cast<QZMPObject*>(object);
  marked->markEpoch_ = epoch_;
  work_.push_back(marked);
}

void QZMPMarker::countString(const QZMPStringValue& string) {
  // Strings are shared across runtimes, so they carry no mark of ours.
  if (string.length() >= kLongStringLength && !longStrings_.insert(&string).second) return;
  // For example, a 10-unit string counts 16 + sizeof(QZMPStringValue) + 22 bytes, the 22 being
  // eleven char16_t units including the terminator.
  bytes_ += kQZMPAllocationBytes + sizeof(QZMPStringValue) + (string.length() + 1) * sizeof(char16_t);
  ++blocks_;
}

void QZMPMarker::countStatement(const QZMPObject* statement) {
  // The set makes a statement shared by many values count once per collection.
  if (statement != nullptr && statements_.insert(statement).second) {
    bytes_ += static_cast<const QZMPStatementValue*>(statement)->treeBytes();
    ++blocks_;
  }
}

void QZMPMarker::drain() {
  while (!work_.empty()) {
    QZMPObject* object = work_.back();
    work_.pop_back();
    // Tracing may call mark and push more work, so the loop runs until nothing is left:
    // depth-first, without recursion.
    object->traceReferences(*this);
  }
}

QZMPContainer::~QZMPContainer() {
  // Unlinking keeps the list from ever holding a freed container.
  if (manager_) manager_->remove(this);
}

void QZMPContainer::chargeWork(std::size_t elements) {
  // Rounds up, so any nonzero count charges at least one instruction and zero charges none.
  QZMPMeter::work((elements + kQZMPElementsPerInstruction - 1) / kQZMPElementsPerInstruction);
}

QZMPObjectManager::~QZMPObjectManager() {
  roots_.clear();
  // Roots are dropped first so that what only they held is freed once the full sweep empties it.
  sweep(true);
  // What the host still holds lives on, empty and on its own.
  while (first_) remove(first_);
}

void QZMPObjectManager::addRoot(QZMPRef<QZMPObject> root) {
  if (root) roots_.push_back(std::move(root));
}

void QZMPObjectManager::addObject(QZMPContainer* object) {
  // A null container or one already tracked by any manager is ignored, so it joins one list at
  // most once.
  if (object == nullptr || object->manager_) return;
  object->manager_ = this;
  object->previous_ = nullptr;
  object->next_ = first_;
  if (first_) first_->previous_ = object;
  first_ = object;
  ++trackedCount_;
}

// Expects the object to be in this manager's list; nothing here checks that.
void QZMPObjectManager::remove(QZMPContainer* object) {
  if (object->previous_) {
    object->previous_->next_ = object->next_;
  } else {
    first_ = object->next_;
  }
  if (object->next_) object->next_->previous_ = object->previous_;
  object->previous_ = object->next_ = nullptr;
  object->manager_ = nullptr;
  --trackedCount_;
}

void QZMPObjectManager::collectGarbage() {
  // Wrapping past 0 skips it, so a container never marked never looks marked.
  if (++epoch_ == 0) epoch_ = 1;  // 0 is the mark of objects never marked
  QZMPMarker marker(epoch_);
  for (const QZMPRef<QZMPObject>& root : roots_) marker.mark(root.get());
  marker.drain();
  // The tally covers only what the roots reach, not the unreachable containers about to be swept.
  retainedBytes_ = marker.bytes_;
  retainedBlocks_ = marker.blocks_;
  sweep(false);
}

void QZMPObjectManager::sweep(bool everything) {
  // First hold every unreachable container, then empty them, then let go:
  // nothing is freed while the list is walked or while a container is being
  // emptied.
  std::vector<QZMPRef<QZMPContainer>> unreachable;
  // Only taking references during the walk means no container can be freed while the list is
  // followed.
  for (QZMPContainer* object = first_; object; object = object->next_) {
    if (everything || object->markEpoch_ != epoch_) unreachable.emplace_back(object);
  }
  for (const QZMPRef<QZMPContainer>& object : unreachable) object->clearForCollection();
}

void QZMPObjectManager::track(QZMPContainer* object, QZMPScope& scope) {
  // A scope with no manager leaves the object untracked.
  if (QZMPObjectManager* manager = scope.objectManager()) manager->addObject(object);
}

QZMPRef<QZMPArrayValue> QZMPObjectManager::arrayValueWithScope(QZMPScope& scope) {
  QZMPRef<QZMPArrayValue> array = QZMPMake<QZMPArrayValue>();
  track(array.get(), scope);
  return array;
}

QZMPRef<QZMPArrayValue> QZMPObjectManager::arrayValueWithArray(std::span<const QZMPRuntimeValue> elements,
                                                               QZMPScope& scope) {
  QZMPRef<QZMPArrayValue> array =
      QZMPMake<QZMPArrayValue>(QZMPSlots(elements.begin(), elements.end()));
  track(array.get(), scope);
  // Charged after tracking, so a refused charge still leaves the array known to the collector.
  array->chargeWork(elements.size());
  return array;
}

QZMPRef<QZMPArrayValue> QZMPObjectManager::arrayValueWithSlots(QZMPSlots slots, QZMPScope& scope) {
  const std::size_t count = slots.size();
  QZMPRef<QZMPArrayValue> array = QZMPMake<QZMPArrayValue>(std::move(slots));
  track(array.get(), scope);
  array->chargeWork(count);
  return array;
}

QZMPRef<QZMPArrayValue> QZMPObjectManager::subarrayWithArray(const QZMPArrayValue& array, std::int64_t start,
                                                             std::int64_t length, QZMPScope& scope) {
  // Unlike the other array factories, no work is charged here.
  QZMPRef<QZMPArrayValue> subarray = QZMPMake<QZMPArrayValue>(array.slotsInRange(start, length));
  track(subarray.get(), scope);
  return subarray;
}

QZMPRef<QZMPMapValue> QZMPObjectManager::mapValueWithScope(QZMPScope& scope) {
  QZMPRef<QZMPMapValue> map = QZMPMake<QZMPMapValue>();
  track(map.get(), scope);
  return map;
}

QZMPRef<QZMPFunctionValue> QZMPObjectManager::functionValueWithFunctionName(
    QZMPRef<QZMPStringValue> functionName, QZMPNames parameterNames,
    std::vector<QZMPRuntimeValue> statements, QZMPRef<QZMPScope> definingScope) {
  return functionValueWithBody(std::move(functionName), std::move(parameterNames),
                               QZMPFunctionBody::of(std::move(statements)), std::move(definingScope));
}

QZMPRef<QZMPFunctionValue> QZMPObjectManager::functionValueWithBody(QZMPRef<QZMPStringValue> functionName,
                                                                    QZMPNames parameterNames,
                                                                    QZMPFunctionBody body,
                                                                    QZMPRef<QZMPScope> definingScope) {
  // The pointer is read before definingScope is moved into the function; a null scope leaves the
  // function untracked.
  QZMPScope* scope = definingScope.get();
  QZMPRef<QZMPFunctionValue> function = QZMPMake<QZMPFunctionValue>(
      std::move(functionName), std::move(parameterNames), std::move(body), std::move(definingScope));
  if (scope) track(function.get(), *scope);
  return function;
}
