/*
 * Gives each test a home of its own, in a folder made with mkdtemp under $TMPDIR, or under /tmp
 * when that is unset or empty. The constructor creates the bundle folder and points
 * foundation::Paths at the home, keychain and bundle subfolders. relaunch() then clears cached
 * user defaults and the main bundle so they are read again from the new paths. The destructor
 * points Paths back at empty paths before removing the folder. environment() and inEnvironment()
 * hand the same three paths to child processes.
 */
#include "testing/TemporaryHome.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"

namespace testkit {

TemporaryHome::TemporaryHome() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp fills in the trailing six X's in place, so pattern becomes the path that was created;
  // with TMPDIR=/var/t it starts as "/var/t/tolv-test-XXXXXX".
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolv-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary home");
  root_ = pattern;
  (void)foundation::createDirectory(bundleDirectory());
  enter();
}

void TemporaryHome::enter() const {
  foundation::Paths::setHome(dataHome());
  foundation::Paths::setKeychainDirectory(keychainDirectory());
  foundation::Paths::setResourcesDirectory(bundleDirectory());
  // Relaunch comes after the paths change, so the next read of defaults or the bundle uses this
  // home.
  relaunch();
}

TemporaryHome::~TemporaryHome() {
  foundation::Paths::setHome("");
  foundation::Paths::setKeychainDirectory("");
  foundation::Paths::setResourcesDirectory("");
  relaunch();
  (void)foundation::removeItem(root_);
}

void TemporaryHome::setInfoPlist(const foundation::Dictionary& info) {
  auto written = foundation::writePropertyListFile(bundleDirectory() + "/Info.plist", foundation::Object(info));
  if (!written) throw std::runtime_error(written.error().description);
  // Dropping the main bundle and every defaults domain makes the next use read the Info.plist just
  // written.
  foundation::Bundle::setMain(nullptr);
  foundation::UserDefaults::resetAll();
}

void TemporaryHome::relaunch() const {
  foundation::UserDefaults::resetAll();
  foundation::Bundle::setMain(nullptr);
  // A new run names itself again.
  foundation::Paths::setApplicationIdentifier(std::nullopt);
}

Environment TemporaryHome::environment() const {
  return {{"TOLV_HOME", dataHome()},
          {"TOLV_KEYCHAIN_HOME", keychainDirectory()},
          {"TOLV_RESOURCES", bundleDirectory()},
          {"TOLV_ENDPOINTS_FILE", std::nullopt}};
}

std::vector<std::string> TemporaryHome::inEnvironment(std::vector<std::string> command) const {
  // env takes its options before its settings.
  std::vector<std::string> unset, set;
  for (const EnvironmentChange& change : environment()) {
    if (change.value) {
      set.push_back(change.name + "=" + *change.value);
    } else {
      // Each removal becomes the pair "-u NAME"; here that is just "-u TOLV_ENDPOINTS_FILE", with
      // the three paths as NAME=value settings.
      unset.insert(unset.end(), {"-u", change.name});
    }
  }
  std::vector<std::string> prefixed = {"/usr/bin/env"};
  // Order matters: env's -u options, then the settings, then the command, giving "/usr/bin/env -u
  // TOLV_ENDPOINTS_FILE TOLV_HOME=<root>/home ... command...".
  for (auto* part : {&unset, &set, &command}) prefixed.insert(prefixed.end(), part->begin(), part->end());
  return prefixed;
}

}  // namespace testkit
