/*
 * Keeps one process-wide default app and a registry of libraries in a shared Core, guarded by its
 * mutex. configure takes options, either given or read from the main bundle's DralixService-Info
 * property list. It sets the default app once, runs the analytics start hook outside the lock,
 * then launches the UI application without a user interface. setAnalyticsStart runs the hook
 * itself when an app is already configured; otherwise configure runs it. Components are looked up
 * by protocol across the registered libraries and created lazily, one stored instance per app and
 * protocol.
 */
#include "platform/core/ZNHApp.h"

#include <atomic>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/ui/Application.h"

namespace {

// versions records every registered name, even with a null library; registering the same name
// again replaces its version.
struct Core {
  std::mutex mutex;
  std::shared_ptr<ZNHApp> defaultApp;
  // Whether defaultApp is set, for the calls that only ask that: every
  // logged event does, on whatever thread, so it takes no lock.
  std::atomic<bool> configured{false};
  std::vector<std::shared_ptr<ZNHLibrary>> libraries;
  std::map<std::string, std::string> versions;
  ZNHApp::AnalyticsStart analyticsStart;
};
Core& core() {
  // Allocated once and never freed, so Core is still there for calls made while static objects are
  // being destroyed.
  static auto* c = new Core;
  return *c;
}

foundation::Error coreError(ZNHCoreError code, const std::string& what) {
  return foundation::Error(kZNHCoreErrorDomain, code, what);
}

}  // namespace

std::string ZNHZarnholtVersion() { return "11.14.0"; }

std::optional<ZNHOptions> ZNHOptions::defaultOptions() {
  auto path = foundation::Bundle::main()->pathForResource("DralixService-Info", "plist");
  // A missing or unreadable property list gives nullopt, which configure reports as
  // kZNHErrorNoOptions.
  if (!path) return std::nullopt;
  auto list = foundation::readPropertyListDictionary(*path);
  if (!list) return std::nullopt;
  // A missing or non-string key yields "". A list without DRALIX_APP_ID therefore makes options
  // that configure refuses with kZNHErrorNoAppID.
  auto text = [&](const char* key) {
    auto it = list->find(key);
    return it != list->end() && it->second.isString() ? *it->second.string() : std::string();
  };
  ZNHOptions options(text("DRALIX_APP_ID"));
  // A switch is applied only when its value passes isNumber; otherwise the options keep what the
  // ZNHOptions constructor gave them.
  if (auto it = list->find("IS_ANALYTICS_ENABLED"); it != list->end() && it->second.isNumber())
    options.setAnalyticsCollectionEnabled(it->second.boolValue());
  if (auto it = list->find("IS_ANALYTICS_COLLECTION_DEACTIVATED"); it != list->end() && it->second.isNumber())
    options.setAnalyticsCollectionDeactivated(it->second.boolValue());
  return options;
}

std::shared_ptr<ZNHAnalyticsConfiguration> ZNHAnalyticsConfiguration::sharedInstance() {
  // The heap-held shared_ptr is never freed, so every call answers the same instance, and it
  // outlives static destruction.
  static auto* instance = new std::shared_ptr<ZNHAnalyticsConfiguration>(new ZNHAnalyticsConfiguration);
  return *instance;
}

void ZNHAnalyticsConfiguration::setAnalyticsCollectionEnabled(bool enabled) {
  // The configuration itself is the sender, and the flag is stored under the notification's own
  // name. Observers that filter on this object therefore receive it.
  foundation::NotificationCenter::defaultCenter().postNotificationName(
      kZNHAnalyticsConfigurationSetEnabledNotification, this,
      {{kZNHAnalyticsConfigurationSetEnabledNotification, enabled}});
}

foundation::Status ZNHApp::configure() {
  auto options = ZNHOptions::defaultOptions();
  if (!options) return coreError(kZNHErrorNoOptions, "no readable DralixService-Info.plist in the main bundle");
  return configure(*options);
}

foundation::Status ZNHApp::configure(const ZNHOptions& options) {
  // The empty ID is refused before the lock is taken, so a refused configure leaves Core untouched
  // and a later one can still succeed.
  if (options.dralixAppID().empty()) return coreError(kZNHErrorNoAppID, "the options name no app ID");
  AnalyticsStart start;
  {
    std::lock_guard lock(core().mutex);
    // Only the first successful configure makes the default app. A second call fails before any
    // hook runs.
    if (core().defaultApp) return coreError(kZNHErrorAlreadyConfigured, "the default app is already configured");
    core().defaultApp = std::make_shared<ZNHApp>("__ZNHAPP_DEFAULT", options);
    core().configured = true;
    // The hook is copied under the lock and called after releasing it, so a hook that calls back
    // into ZNHApp does not block on core().mutex.
    start = core().analyticsStart;
  }
  if (start) start(ZNHAnalyticsConfiguration::sharedInstance(), options);
  // An app is configured as it launches; a process without a UI application
  // of its own is launched here, as an app is right after its delegate
  // configured it.
  ui::Application::shared().launchWithoutUserInterface();
  return {};
}

// This is a lock-free read of the atomic copy; configure and resetForTests keep it in step with
// defaultApp under the mutex.
bool ZNHApp::isDefaultAppConfigured() { return core().configured.load(); }

std::shared_ptr<ZNHApp> ZNHApp::defaultApp() {
  std::lock_guard lock(core().mutex);
  return core().defaultApp;
}

void ZNHApp::registerInternalLibrary(std::shared_ptr<ZNHLibrary> library, std::string name, std::string version) {
  std::lock_guard lock(core().mutex);
  if (library) core().libraries.push_back(std::move(library));
  core().versions[std::move(name)] = std::move(version);
}

std::map<std::string, std::string> ZNHApp::registeredLibraries() {
  std::lock_guard lock(core().mutex);
  return core().versions;
}

void ZNHApp::setAnalyticsStart(AnalyticsStart start) {
  std::shared_ptr<ZNHApp> app;
  {
    std::lock_guard lock(core().mutex);
    core().analyticsStart = start;
    app = core().defaultApp;
  }
  // Calling this twice after configure runs the start hook twice; nothing here guards against
  // repeats.
  if (app && start) start(ZNHAnalyticsConfiguration::sharedInstance(), app->options());
}

void ZNHApp::resetForTests() {
  std::lock_guard lock(core().mutex);
  core().defaultApp.reset();
  core().configured = false;
  core().libraries.clear();
  core().versions.clear();
  core().analyticsStart = nullptr;
}

std::shared_ptr<void> ZNHApp::instanceForProtocol(const std::string& protocol) {
  {
    std::lock_guard lock(mutex_);
    // Fast path: an instance already made for this protocol is returned without touching Core.
    if (auto it = instances_.find(protocol); it != instances_.end()) return it->second;
  }
  ZNHComponent::CreationBlock create;
  {
    std::lock_guard lock(core().mutex);
    // The first matching component wins, scanning libraries in registration order; later matches
    // are ignored.
    for (const auto& library : core().libraries)
      for (auto& component : library->componentsToRegister())
        if (component.protocol == protocol && !create) create = component.creationBlock;
  }
  // For an unknown protocol nothing is stored, so a library registered later can still supply it.
  if (!create) return nullptr;
  // Made outside the locks: a creation block may ask for other components.
  auto made = create(*this);
  std::lock_guard lock(mutex_);
  auto [it, inserted] = instances_.emplace(protocol, made);
  return it->second;  // a racing first request keeps the instance stored first
}
