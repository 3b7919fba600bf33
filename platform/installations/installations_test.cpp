/*
 * Tests the installation identifier through the shared ZNHInstallations object, one TemporaryHome
 * per test. ask() requests the identifier and blocks on a semaphore for up to 10 seconds, keeping
 * the identifier and the label of the queue the completion ran on. The first test follows one
 * identifier through creation, a relaunch, deletion and renewal, and counts
 * ZNHInstallationIDDidChangeNotification posts at each step. The second writes the defaults
 * suite's file directly, as another process would, and expects that identifier to be returned.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/installations/ZNHInstallations.h"
#include "testing/TemporaryHome.h"

namespace installations_test {

namespace {

struct Answer {
  std::optional<std::string> id;
  std::string queue;
};

// The completion captures locals by reference. If the wait times out, the EXPECT fails and
// whatever the completion has written so far is returned.
Answer ask() {
  dispatch::Semaphore done;
  Answer answer;
  ZNHInstallations::installations()->installationIDWithCompletion(
      [&](const std::optional<std::string>& id, const std::optional<foundation::Error>& error) {
        EXPECT_FALSE(error.has_value());
        answer = {id, dispatch::currentQueueLabel()};
        done.signal();
      });
  EXPECT_TRUE(done.wait(foundation::Deadline::afterSeconds(10)));
  return answer;
}

TEST(ZNHInstallations, IdentifierIsKeptUntilDeletedAndChangesAreAnnounced) {
  testkit::TemporaryHome home;
  std::atomic<int> changes{0};
  auto token = foundation::NotificationCenter::defaultCenter().addObserverForName(
      ZNHInstallationIDDidChangeNotification, nullptr, nullptr, [&](const foundation::Notification&) { ++changes; });

  Answer first = ask();
  ASSERT_TRUE(first.id.has_value());
  // A new identifier is 22 characters, each a letter, a digit, '-' or '_'.
  EXPECT_EQ(first.id->size(), 22u);
  EXPECT_EQ(first.id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The completion is expected on the queue labelled "global", not on the caller's thread.
  EXPECT_EQ(first.queue, "global");
  // Creating the first identifier posts exactly one change notification.
  EXPECT_EQ(changes, 1);

  // After a relaunch the identifier comes from stored state, and the count stays at 1 because
  // reading it back posts nothing.
  home.relaunch();
  EXPECT_EQ(ask().id, first.id);
  EXPECT_EQ(changes, 1);

  dispatch::Semaphore deleted;
  ZNHInstallations::installations()->deleteWithCompletion([&](const std::optional<foundation::Error>& error) {
    EXPECT_FALSE(error.has_value());
    deleted.signal();
  });
  ASSERT_TRUE(deleted.wait(foundation::Deadline::afterSeconds(10)));
  // The delete itself posts a change (count 2). The next ask creates a fresh identifier and posts
  // another (count 3).
  EXPECT_EQ(changes, 2);
  Answer renewed = ask();
  EXPECT_NE(renewed.id, first.id);
  EXPECT_EQ(changes, 3);
  // Removing the observer stops later posts from reaching the block, which captures this test's
  // local counter.
  foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

// Processes of a program on one data home take one identifier between them:
// one that another process stored after this one read the suite is taken,
// not replaced by one of this process's own.
TEST(ZNHInstallations, AnIdentifierAnotherProcessStoredIsTakenNotReplaced) {
  testkit::TemporaryHome home;
  auto suite = foundation::UserDefaults::suite("com.zarnholt.installations");
  // A fresh home starts with no stored identifier in the suite.
  ASSERT_FALSE(suite->objectForKey("installation_id").has_value());
  const std::string other = "cAGkh5Qy0JxGzYhXbTq3nA";
  // The property-list file is written behind the suite's back, so the stored identifier is newer
  // than anything this process read.
  ASSERT_TRUE(foundation::writePropertyListFile(
                  suite->filePath(), foundation::Object(foundation::Dictionary{{"installation_id", other}}))
                  .ok());
  EXPECT_EQ(ask().id, other);
  home.relaunch();
  // The other process's identifier survives a relaunch too, so it was kept and not replaced by a
  // generated one.
  EXPECT_EQ(ask().id, other) << "the file holds another identifier";
}

}  // namespace

}  // namespace installations_test
