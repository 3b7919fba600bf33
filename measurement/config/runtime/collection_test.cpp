/*
 * Checks three things: how names resolve across the global scope and run scopes, how the cycle
 * collector frees or keeps objects, and how object lifetimes are counted. Each fixture owns a
 * fresh QZMPRuntime built with the test registrar. The tests build maps, arrays, functions and a
 * native subclass linked into cycles, then compare trackedObjectCount and QZMPObject::liveCount
 * before and after collectGarbage. The last two tests check that destroying a runtime empties
 * objects the host still holds, and that the live count adds up across threads.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "measurement/config/runtime/QZMPArrayValue.h"
#include "measurement/config/runtime/QZMPFunctionValue.h"
#include "measurement/config/runtime/QZMPMapValue.h"
#include "measurement/config/runtime/QZMPRuntime.h"
#include "measurement/config/runtime/testkit/QZMPRuntimeTestKit.h"
#include "test_commands.h"

namespace collection_test {

namespace {

using V = QZMPRuntimeValue;

// Builds an ASCII string value for the calls that take a QZMPStringValue key instead of a u""
// literal, such as addImmutableValue and a map's setValue.
QZMPRef<QZMPStringValue> name(const char* text) { return QZMPStringValue::withASCII(text); }

class ScopesTest : public QZMPRuntimeTest {
 protected:
  QZMPRuntime runtime_{{.registrar = &QZMPTestRegistrar()}};
};

// setValue from a run scope updates the global "g" because that is the nearest declaration. A name
// declared nowhere is created in the run scope itself. A second run scope from getRunScope does
// not see it.
TEST_F(ScopesTest, AssignmentReachesTheNearestDeclaration) {
  QZMPScope& global = runtime_.globalScope();
  global.addValue(V::number(1), u"g");
  QZMPRef<QZMPScope> run = runtime_.getRunScope();
  run->setValue(V::number(2), u"g");
  run->setValue(V::number(3), u"fresh");
  EXPECT_EQ(QZMPDescribe(global.valueForName(u"g")), "2");
  EXPECT_TRUE(run->contents().hasName(u"fresh"));
  EXPECT_FALSE(global.hasName(u"fresh"));
  EXPECT_FALSE(runtime_.getRunScope()->hasName(u"fresh"));
  // Reading an unbound name yields undefined from both a run scope and initScope.
  EXPECT_EQ(QZMPDescribe(run->valueForName(u"nowhere")), "undefined");
  EXPECT_EQ(QZMPDescribe(runtime_.initScope().valueForName(u"nowhere")), "undefined");
}

TEST_F(ScopesTest, ConstantsAndFrozenScopesKeepTheirValues) {
  QZMPScope& global = runtime_.globalScope();
  global.addImmutableValue(V::number(1), *name("c"));
  // A later setValue, a second addValue of the same name and an assignment from a run scope are
  // all expected to leave the constant at 1.
  global.setValue(V::number(2), u"c");
  global.addValue(V::number(3), u"c");
  runtime_.getRunScope()->setValue(V::number(4), u"c");
  EXPECT_EQ(QZMPDescribe(global.valueForName(u"c")), "1");

  global.addValue(V::number(1), u"v");
  // Freezing covers the whole scope. Afterwards the existing "v" keeps 1 and the new name "w" is
  // never added.
  global.makeImmutable();
  global.addValue(V::number(2), u"v");
  global.addValue(V::number(2), u"w");
  global.setValue(V::number(2), u"v");
  QZMPRef<QZMPScope> run = runtime_.getRunScope();
  run->setValue(V::number(3), u"v");
  EXPECT_EQ(QZMPDescribe(global.valueForName(u"v")), "1");
  EXPECT_FALSE(global.hasName(u"w"));
  // A name the frozen scope does not hold is still the run's own to make.
  run->setValue(V::number(5), u"local");
  EXPECT_EQ(QZMPDescribe(run->valueForName(u"local")), "5");
}

class CollectionTest : public QZMPRuntimeTest {
 protected:
  QZMPRuntime runtime_{{.registrar = &QZMPTestRegistrar()}};
  // Declared after runtime_ because it refers into it, and members initialize in declaration
  // order.
  QZMPScope& global_ = runtime_.globalScope();

  // Makes a one-entry map through the object manager, so it is one of the tracked objects the
  // tests count.
  QZMPRef<QZMPMapValue> map(QZMPScope& scope, const char* key, V value) {
    QZMPRef<QZMPMapValue> made = QZMPObjectManager::mapValueWithScope(scope);
    made->setValue(std::move(value), *name(key));
    return made;
  }
};

// a and b refer to each other through "peer" and lose every outside reference when the block ends.
// The third map stays reachable under "root".
TEST_F(CollectionTest, FreesUnreachableCyclesAndKeepsReachableValues) {
  {
    QZMPRef<QZMPMapValue> a = map(global_, "x", V::number(1));
    QZMPRef<QZMPMapValue> b = map(global_, "peer", V(a));
    a->setValue(V(b), *name("peer"));
    global_.addValue(V(map(global_, "kept", V::number(7))), u"root");
  }
  EXPECT_EQ(runtime_.objectManager().trackedObjectCount(), 3u);
  const std::int64_t before = QZMPObject::liveCount();
  runtime_.collectGarbage();
  // Only the rooted map is left. The drop in liveCount shows the cycle's objects were released,
  // not merely untracked.
  EXPECT_EQ(runtime_.objectManager().trackedObjectCount(), 1u);
  EXPECT_LT(QZMPObject::liveCount(), before);
  EXPECT_EQ(QZMPDescribe(global_.valueForName(u"root")), "{\"kept\": 7}");
  runtime_.collectGarbage();  // a second pass changes nothing reachable
  EXPECT_EQ(QZMPDescribe(global_.valueForName(u"root")), "{\"kept\": 7}");
}

// A function defined two scopes below a run scope keeps that run scope's
// variables alive: marking follows the whole chain of its defining scope.
TEST_F(CollectionTest, KeepsWhatNestedClosuresReach) {
  {
    // f is defined two scopes below outer, and its body reads "kept". Keeping f in the global
    // scope must therefore keep outer's map alive.
    QZMPRef<QZMPScope> outer = runtime_.getRunScope();
    outer->addValue(V(map(*outer, "x", V::number(1))), u"kept");
    QZMPRef<QZMPScope> inner = outer->createChildScope();
    QZMPRef<QZMPScope> innermost = inner->createChildScope();
    global_.addValue(V(QZMPObjectManager::functionValueWithFunctionName(name("f"), {}, {QZMPValueOf("(103 \"kept\")")},
                                                                        innermost)),
                     u"f");
    // A closure that only its own scope refers to is garbage.
    QZMPRef<QZMPScope> orphan = runtime_.getRunScope();
    // The function refers to orphan, and orphan holds the function under "self". This forms a
    // cycle with no root.
    orphan->addValue(V(QZMPObjectManager::functionValueWithFunctionName(name("self"), {}, {}, orphan)), u"self");
  }
  // The three tracked objects are the map and the two functions. Collection removes only the
  // orphan's function, leaving two.
  EXPECT_EQ(runtime_.objectManager().trackedObjectCount(), 3u);
  runtime_.collectGarbage();
  EXPECT_EQ(runtime_.objectManager().trackedObjectCount(), 2u);
  // Calling f still returns outer's map, so its contents survived marking.
  EXPECT_EQ(QZMPRun(runtime_, "($f)").describe(), "{\"x\": 1}");
}

// A native holding a value where no property map shows it.
class Holder final : public QZMPFunctionValue {
 public:
  // held lives outside any property map, so the collector sees it only through this class's
  // overrides.
  Holder() : QZMPFunctionValue(QZMPStringValue::withASCII("holder")) {}
  V held;
  // Without marking held, the collector would free the map that a rooted Holder still uses.
  void traceReferences(QZMPMarker& marker) override {
    QZMPFunctionValue::traceReferences(marker);
    marker.mark(held);
  }
  // Emptying held lets a cycle that runs through it, as with loose below, come apart when the
  // holder is swept.
  void clearForCollection() override {
    QZMPFunctionValue::clearForCollection();
    held = V();
  }
};

TEST_F(CollectionTest, NativesMarkWhatTheyHoldPrivately) {
  {
    QZMPRef<Holder> rooted = runtime_.objectManager().make<Holder>();
    rooted->held = V(map(global_, "cached", V::boolean(true)));
    global_.addValue(V(rooted), u"module");
    // Unreachable, and in a cycle through its private reference.
    QZMPRef<Holder> loose = runtime_.objectManager().make<Holder>();
    loose->held = V(map(global_, "back", V(loose)));
  }
  runtime_.collectGarbage();
  // The rooted Holder and its cached map remain. loose and its "back" map are freed even though
  // they form a cycle.
  EXPECT_EQ(runtime_.objectManager().trackedObjectCount(), 2u);
  V module = global_.valueForName(u"module");
  // The static_cast matches how the value under "module" was made, as a Holder.
  EXPECT_EQ(QZMPDescribe(static_cast<Holder*>(module.asFunction())->held), "{\"cached\": true}");
}

// Each of the 500 chains has a head plus four more arrays. That makes 5 × 500 = 2500 tracked
// arrays, all unreachable once the loop ends.
TEST_F(CollectionTest, SweepingManyChainsFreesEachOnce) {
  // Each unreachable array is the only holder of the next one; emptying one
  // must not free another while the sweep is still walking.
  for (int chain = 0; chain < 500; ++chain) {
    QZMPRef<QZMPArrayValue> head = QZMPObjectManager::arrayValueWithScope(global_);
    QZMPArrayValue* tail = head.get();
    QZMPError error;
    for (int i = 0; i < 4; ++i) {
      QZMPRef<QZMPArrayValue> next = QZMPObjectManager::arrayValueWithScope(global_);
      tail->appendElements(std::vector<V>{V(next)}, error);
      tail = next.get();
    }
    tail->appendElements(std::vector<V>{V(head)}, error);  // closes the cycle
  }
  EXPECT_EQ(runtime_.objectManager().trackedObjectCount(), 2500u);
  runtime_.collectGarbage();
  EXPECT_EQ(runtime_.objectManager().trackedObjectCount(), 0u);
}

// A release that recursed once per link would need 200000 nested calls for each chain below.
TEST_F(CollectionTest, LongChainsAreFreedWithoutRecursion) {
  constexpr int kDepth = 200000;
  // By counting alone.
  {
    // QZMPMake creates arrays outside the object manager. Reference counting alone frees them, so
    // the tracked count stays at zero.
    QZMPRef<QZMPArrayValue> chain = QZMPMake<QZMPArrayValue>();
    QZMPError error;
    for (int i = 0; i < kDepth; ++i) {
      QZMPRef<QZMPArrayValue> outer = QZMPMake<QZMPArrayValue>();
      outer->appendElements(std::vector<V>{V(chain)}, error);
      chain = outer;
    }
    QZMPRef<QZMPScope> scope = runtime_.getRunScope();
    // A 200000-deep chain of child scopes, released when the last reference to the innermost one
    // drops.
    for (int i = 0; i < kDepth; ++i) scope = scope->createChildScope();
  }
  EXPECT_EQ(runtime_.objectManager().trackedObjectCount(), 0u);
  // By the collector, the chain closed into a cycle.
  {
    // first plus kDepth arrays, all tracked, with first pointing at the last one. The result is a
    // single 200001-long cycle only the collector can free.
    QZMPRef<QZMPArrayValue> first = QZMPObjectManager::arrayValueWithScope(global_);
    QZMPRef<QZMPArrayValue> chain = first;
    QZMPError error;
    for (int i = 0; i < kDepth; ++i) {
      QZMPRef<QZMPArrayValue> outer = QZMPObjectManager::arrayValueWithScope(global_);
      outer->appendElements(std::vector<V>{V(chain)}, error);
      chain = outer;
    }
    first->appendElements(std::vector<V>{V(chain)}, error);
  }
  runtime_.collectGarbage();
  EXPECT_EQ(runtime_.objectManager().trackedObjectCount(), 0u);
}

// a, f and the global scope form a cycle. The host also keeps its own reference to f outside the
// runtime.
TEST(RuntimeLifetime, DestroyingTheRuntimeFreesEverythingItMade) {
  V survivor;
  {
    QZMPRuntime runtime({.registrar = &QZMPTestRegistrar()});
    QZMPScope& global = runtime.globalScope();
    QZMPRef<QZMPMapValue> a = QZMPObjectManager::mapValueWithScope(global);
    QZMPRef<QZMPFunctionValue> f = QZMPObjectManager::functionValueWithFunctionName(
        QZMPStringValue::withASCII("f"), {}, {QZMPValueOf("(108 1 2)")}, QZMPRef<QZMPScope>(&global));
    a->setValue(V(f), *QZMPStringValue::withASCII("f"));
    global.addValue(V(a), u"a");  // a -> f -> global scope -> a
    global.addValue(V(f), u"f");
    survivor = V(f);
    // f's body runs normally while the runtime still exists.
    EXPECT_EQ(QZMPRun(runtime, "($f)").describe(), "3");
  }
  // The host's reference outlives the runtime: emptied, harmless, untracked.
  EXPECT_EQ(survivor.asFunction()->objectManager(), nullptr);
  QZMPError error;
  // Invoking the emptied function yields undefined and sets no error.
  EXPECT_EQ(QZMPDescribe(survivor.asFunction()->invokeWithEvaluatedArguments({}, error)), "undefined");
  EXPECT_FALSE(error);
  survivor = V();
  // Dropping the host's last reference brings the process-wide live count to zero. Every object
  // the runtime made, cycle included, has been freed.
  EXPECT_EQ(QZMPObject::liveCount(), 0);
}

// Every thread tallies its own objects: the count is right for objects
// made on one thread and freed on another, and after threads have ended.
TEST(LiveCount, SumsEveryThreadIncludingEndedOnes) {
  // The baseline allows for objects other tests may still hold.
  const std::int64_t before = QZMPObject::liveCount();
  std::vector<QZMPRef<QZMPStringValue>> made;
  std::thread maker([&] {
    for (int i = 0; i < 100; ++i) made.push_back(QZMPStringValue::withASCII("made"));
  });
  maker.join();
  // The maker thread has ended, but its 100 strings still count.
  EXPECT_EQ(QZMPObject::liveCount(), before + 100);
  std::thread freer([&] { made.clear(); });
  freer.join();
  // Strings freed on a different thread from the one that made them cancel out exactly, back to
  // the baseline.
  EXPECT_EQ(QZMPObject::liveCount(), before);
  // A later thread takes over an ended thread's tally.
  std::int64_t seen = 0;
  std::thread later([&] {
    const QZMPRef<QZMPStringValue> kept = QZMPStringValue::withASCII("kept");
    // Read while kept exists, so the count is the baseline plus one. It drops back when the
    // thread's scope ends.
    seen = QZMPObject::liveCount();
  });
  later.join();
  EXPECT_EQ(seen, before + 1);
  EXPECT_EQ(QZMPObject::liveCount(), before);
}

}  // namespace

}  // namespace collection_test
