/*
 * Tests ZNHApp's process-wide state; resetForTests runs before and after each test, so no default
 * app, library or hook carries over. They check that configure refuses an empty ID and a second
 * call while starting analytics exactly once. They also check that default options come from the
 * bundle's property list, that a component is made on first request and then shared, and that the
 * configuration posts its collection switch.
 */
#include <gtest/gtest.h>

#include "platform/core/ZNHApp.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "testing/TemporaryHome.h"

namespace core_test {

namespace {

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ZNHApp::resetForTests(); }
  void TearDown() override { ZNHApp::resetForTests(); }
  // Supplies the bundle directory that the property-list test writes into.
  testkit::TemporaryHome home;
};

struct Counter {
  int value = 0;
};

// made counts calls of the creation block. It is mutable because componentsToRegister is const and
// the block captures this, so the library must outlive every request.
class CountingLibrary : public ZNHLibrary {
 public:
  std::vector<ZNHComponent> componentsToRegister() const override {
    return {ZNHComponent::componentWithProtocol("ZNHAnalyticsInterop", [this](ZNHApp&) {
      ++made;
      return std::static_pointer_cast<void>(std::make_shared<Counter>());
    })};
  }
  mutable int made = 0;
};

TEST_F(CoreTest, ConfiguringStartsAnalyticsOnceWithTheOptions) {
  int starts = 0;
  std::string appID;
  bool deactivated = true;
  // The hook is set before configure, so it is configure that runs it.
  ZNHApp::setAnalyticsStart([&](std::shared_ptr<ZNHAnalyticsConfiguration> configuration, const ZNHOptions& o) {
    ++starts;
    appID = o.dralixAppID();
    deactivated = o.isAnalyticsCollectionDeactivated();
    EXPECT_EQ(configuration, ZNHAnalyticsConfiguration::sharedInstance());
  });
  EXPECT_FALSE(ZNHApp::isDefaultAppConfigured());
  // The refused empty ID makes no app, so the next configure succeeds and starts stays at 1.
  EXPECT_EQ(ZNHApp::configure(ZNHOptions("")).error().code, kZNHErrorNoAppID);
  ASSERT_TRUE(ZNHApp::configure(ZNHOptions("1:1234:ios:abcd")).ok());
  EXPECT_TRUE(ZNHApp::isDefaultAppConfigured());
  // The already-configured call must not start analytics a second time.
  EXPECT_EQ(ZNHApp::configure(ZNHOptions("1:1234:ios:abcd")).error().code, kZNHErrorAlreadyConfigured);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(appID, "1:1234:ios:abcd");
  // deactivated starts out true, so reading false proves the hook saw the options' own value.
  EXPECT_FALSE(deactivated);
}

TEST_F(CoreTest, DefaultOptionsComeFromTheServicePropertyList) {
  // No property list exists yet, so the default options are missing.
  EXPECT_EQ(ZNHApp::configure().error().code, kZNHErrorNoOptions);
  ASSERT_TRUE(foundation::writePropertyListFile(home.bundleDirectory() + "/DralixService-Info.plist",
                                                foundation::Dictionary{{"DRALIX_APP_ID", "1:99:ios:ff"},
                                                                       {"IS_ANALYTICS_ENABLED", false}})
                  .ok());
  home.relaunch();
  ASSERT_TRUE(ZNHApp::configure().ok());
  EXPECT_EQ(ZNHApp::defaultApp()->options().dralixAppID(), "1:99:ios:ff");
  EXPECT_FALSE(ZNHApp::defaultApp()->options().isAnalyticsCollectionEnabled());
}

TEST_F(CoreTest, ComponentsAreMadeOnFirstRequestOnce) {
  auto library = std::make_shared<CountingLibrary>();
  ZNHApp::registerInternalLibrary(library, "zarn-analytics", "11.14.0");
  EXPECT_EQ(ZNHApp::registeredLibraries().at("zarn-analytics"), "11.14.0");
  ASSERT_TRUE(ZNHApp::configure(ZNHOptions("1:1:ios:1")).ok());
  auto app = ZNHApp::defaultApp();
  // Registering the library and configuring the app create nothing by themselves.
  EXPECT_EQ(library->made, 0);
  auto first = app->instance<Counter>("ZNHAnalyticsInterop");
  auto second = app->instance<Counter>("ZNHAnalyticsInterop");
  ASSERT_NE(first, nullptr);
  // The same pointer and one creation together show the second request was served from the stored
  // instance.
  EXPECT_EQ(first, second);
  EXPECT_EQ(library->made, 1);
  EXPECT_EQ(app->instanceForProtocol("Unknown"), nullptr);
}

TEST_F(CoreTest, ConfigurationPostsTheCollectionSwitch) {
  auto configuration = ZNHAnalyticsConfiguration::sharedInstance();
  std::optional<foundation::Object> seen;
  // The observer filters on the configuration's pointer as sender, matching the one the post uses.
  // The test expects delivery before the post returns.
  auto token = foundation::NotificationCenter::defaultCenter().addObserverForName(
      kZNHAnalyticsConfigurationSetEnabledNotification, configuration.get(), nullptr,
      [&](const foundation::Notification& n) { seen = n.userInfo.at(kZNHAnalyticsConfigurationSetEnabledNotification); });
  configuration->setAnalyticsCollectionEnabled(false);
  // The observer is removed so that a later post cannot call a lambda holding references to this
  // test's locals.
  foundation::NotificationCenter::defaultCenter().removeObserver(token);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, foundation::Object(false));
}

}  // namespace

}  // namespace core_test
