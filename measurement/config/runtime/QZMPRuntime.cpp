#include "measurement/config/runtime/QZMPRuntime.h"

#include "measurement/config/runtime/QZMPRuntimeEntityConverter.h"
#include "measurement/foundation/QZMMeasurementBase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/foundation/RegularExpression.h"

QZMPRuntime::QZMPRuntime() : QZMPRuntime(Options()) {}

QZMPRuntime::QZMPRuntime(Options options)
    : objectManager_(this),
      apiProvider_(std::make_shared<QZMPDynamicProvider>()),
      registrar_(options.registrar ? options.registrar : &QZMPCommandRegistrar::sharedInstance()),
      meter_({.instructionLimit = options.instructionLimit,
              .memoryLimit = options.memoryLimit,
              .cpuClock = options.cpuClock,
              .cpuLimit = options.cpuLimit}),
      initScope_(QZMPScope::rootScopeOfRuntime(this)),
      globalScope_(initScope_->createChildScope()) {
  // Outside any run: no run's net has room for it.
  foundation::RegularExpression::loadUnicodeData();
  objectManager_.addRoot(initScope_);
  objectManager_.addRoot(globalScope_);
  apiProvider_->setModuleCreator([] { return QZMPRuntimeValue(QZMPRuntimePlatform()); }, "internal.platform");
  // Untracked: it lives as long as the global scope, and every cycle through
  // it runs through the modules it caches, which are tracked.
  globalScope_->addValue(QZMPRuntimeValue(QZMPMake<QZMPRequire>(apiProvider_, this)), u"require");
  resetInstructionCount();
}

QZMPRuntime::~QZMPRuntime() {
  globalScope_ = nullptr;
  initScope_ = nullptr;
  // The object manager, destroyed next, empties what programs made.
}

QZMPRuntimeValue QZMPRuntime::executeStatements(std::span<const std::shared_ptr<QZMPBRuntimeEntity>> statements,
                                                QZMPError& error) {
  QZMPRuntimeEntityConverter converter;
  return run(
      [&] {
        QZMPRuntimeValue last;
        for (const std::shared_ptr<QZMPBRuntimeEntity>& entity : statements) {
          if (!entity) continue;
          QZMPRuntimeValue statement;
          {
            const QZMPMeter::Outside loading;
            statement = converter.convert(*entity, error);
          }
          if (error) return QZMPRuntimeValue();
          last = registrar_->evaluateStatement(statement, *globalScope_, error);
          if (error) return QZMPRuntimeValue();
        }
        return last;
      },
      error);
}

void QZMPRuntime::reportCpuNet() {
  cpuNetReported_ = true;
  // Every charge was paid, yet the time ran out: work the meter does not
  // see, which the line helps find.
  QZMMeasurementBase::monitor()->logWithLevel(1, 29030, "Program run went past its CPU time and was stopped. Milliseconds",
                                              static_cast<std::int64_t>(meter_.cpuNanoseconds() / 1'000'000));
}
