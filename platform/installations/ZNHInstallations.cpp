#include "platform/installations/ZNHInstallations.h"

#include <absl/strings/escaping.h>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Random.h"
#include "platform/foundation/UserDefaults.h"

namespace {

constexpr const char* kSuite = "com.zarnholt.installations";
constexpr const char* kKey = "installation_id";

std::optional<std::string> storedIdentifier() {
  auto stored = foundation::UserDefaults::suite(kSuite)->stringForKey(kKey);
  return stored && stored->size() == 22 ? stored : std::nullopt;
}

}  // namespace

std::shared_ptr<ZNHInstallations> ZNHInstallations::installations() {
  static auto* instance = new std::shared_ptr<ZNHInstallations>(new ZNHInstallations);
  return *instance;
}

foundation::Result<std::string> ZNHInstallations::identifier() {
  std::lock_guard lock(mutex_);
  if (auto stored = storedIdentifier()) return *stored;
  // Processes of the program on one data home take one identifier between
  // them: each would make its own otherwise, and their events, stored in
  // one database, would tell them apart. Under the lock the file is read
  // again, as another process may have made one since this one read it.
  auto suite = foundation::UserDefaults::suite(kSuite);
  const std::string path = suite->filePath();
  // One made before the program has a data home would take the place of
  // the one its home holds.
  if (path.empty()) return foundation::Error("ZNHInstallations", 1, "no installation ID: the program has no data home yet");
  (void)foundation::createDirectory(foundation::deletingLastPathComponent(path));
  foundation::FileLock held(path + ".lock");
  foundation::UserDefaults::forgetSuite(kSuite);
  if (auto stored = storedIdentifier()) return *stored;
  suite = foundation::UserDefaults::suite(kSuite);
  auto bytes = foundation::secureRandomBytes(16);
  if (!bytes) return bytes.error();
  std::string id = absl::WebSafeBase64Escape(absl::string_view(reinterpret_cast<const char*>(bytes->data()), 16));
  if (auto saved = suite->setObject(id, kKey); !saved) return saved.error();
  foundation::NotificationCenter::defaultCenter().postNotificationName(ZNHInstallationIDDidChangeNotification);
  return id;
}

void ZNHInstallations::installationIDWithCompletion(IDCompletion completion) {
  if (!completion) return;
  dispatch::Queue::global()->async([this, completion = std::move(completion)] {
    auto id = identifier();
    if (id) {
      completion(*id, std::nullopt);
    } else {
      completion(std::nullopt, id.error());
    }
  });
}

void ZNHInstallations::deleteWithCompletion(std::function<void(const std::optional<foundation::Error>&)> completion) {
  dispatch::Queue::global()->async([this, completion = std::move(completion)] {
    foundation::Status removed;
    bool existed;
    {
      std::lock_guard lock(mutex_);
      auto suite = foundation::UserDefaults::suite(kSuite);
      existed = suite->objectForKey(kKey).has_value();
      removed = suite->removeObjectForKey(kKey);
    }
    if (existed && removed) {
      foundation::NotificationCenter::defaultCenter().postNotificationName(ZNHInstallationIDDidChangeNotification);
    }
    if (completion) completion(removed ? std::nullopt : std::optional<foundation::Error>(removed.error()));
  });
}
