#include <gtest/gtest.h>

#include <atomic>

#include "conversion/QZMIdentifierNormalization.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/model/QZMConditionalUserPropertyController.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/ui/Application.h"
#include "testing/ExitRace.h"

namespace {

// What the worker reaches while a host program ends outlives its static
// objects: shared instances, the application object and constants.
TEST(ProcessExit, AWorkerBlockStillRunningFindsTheEnginesConstantsInPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testkit::ExitRace race;
        // A home where nothing can be created: nothing is written.
        foundation::Paths::setHome("/dev/null/tolv");
        foundation::setLogSink([kept = std::make_shared<std::string>()](std::string_view line) { kept->assign(line); });
        race.exitWhileRunning([] {
          (void)QZMMeasurement::convertCoarseConversionValueFromProtoValue(3);
          (void)ui::Application::shared().backgroundTaskNames();
          (void)QZMConditionalUserPropertyController::sharedInstance();
          (void)QZMIsValidEmailAddress("someone@example.com");
          (void)QZMCurrentConsumerMailDomains();
          // An event's account, as the entry and the write of its row hold it.
          QZMEventAccount::Handling handling(QZMEventAccount::accept());
          const QZMEventAccount::Write write;
        });
      },
      ::testing::ExitedWithCode(0), "");
}

// Once no later summary can come, every refusal is reported as it is made,
// after those made before; the counts it takes are those not yet reported.
TEST(EventAccount, AfterTheLastSummaryEachRefusalIsReportedAsItIsMade) {
  static std::atomic<int> reports{0};
  static QZMEventAccount::Tally reported{};
  auto report = [] {
    ++reports;
    QZMEventAccount::Tally refused = QZMEventAccount::takeRefused();
    for (int kind = 0; kind < QZMEventAccount::kKinds; ++kind) reported[kind] += refused[kind];
  };
  (void)QZMEventAccount::takeRefused();
  (void)QZMEventAccount::close();
  EXPECT_FALSE(QZMEventAccount::accept(QZMEventAccount::kAppEvent));
  EXPECT_FALSE(QZMEventAccount::admitCall());
  EXPECT_EQ(reports, 0);

  QZMEventAccount::reportEachRefusal(report);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(reported, (QZMEventAccount::Tally{1, 0, 0, 1}));
  EXPECT_FALSE(QZMEventAccount::accept(QZMEventAccount::kUserProperty));
  EXPECT_EQ(reports, 2);
  EXPECT_EQ(reported, (QZMEventAccount::Tally{1, 1, 0, 1}));
  QZMEventAccount::reopenForTests();
  EXPECT_TRUE(QZMEventAccount::admitCall());
  EXPECT_EQ(reports, 2);
}

}  // namespace
