/*
 * Keeps one process-wide main bundle and an optional default identifier set by the program, both
 * guarded by one mutex. It also answers Info.plist lookups and resource paths for a bundle folder.
 * Bundle::main builds the main bundle lazily through atPath on its first call. setMain replaces or
 * clears it, and a cleared one is read again from the folder on the next main call. Identifiers
 * fall back from CFBundleIdentifier to the set default, then to the prefix plus the cleaned
 * executable name.
 */
#include "platform/foundation/Bundle.h"

#include <cerrno>
#include <mutex>

#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"

namespace foundation {
namespace {

// Never destroyed: workers may still read the bundle while the program ends.
std::mutex& mainMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<Bundle>& mainBundle() {
  static auto* b = new std::shared_ptr<Bundle>;
  return *b;
}
std::optional<std::string>& setDefaultIdentifier() {
  static auto* identifier = new std::optional<std::string>;
  return *identifier;
}

// The running executable's file name, in the characters an identifier may
// hold (letters, digits, '-' and '.').
std::string executableNameForIdentifier() {
  const std::string path = ProcessInfo::executablePath();
  // When the executable path is empty, the program's short invocation name is used instead; every
  // other character becomes '-', so "my app+x" turns into "my-app-x".
  std::string name = !path.empty() ? lastPathComponent(path) : std::string(program_invocation_short_name);
  for (char& c : name) {
    // ASCII alone, whatever the locale: the identifier must not change with it.
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!kept) c = '-';
  }
  // An empty name falls back to "host", so the prefix is never returned bare.
  return name.empty() ? "host" : name;
}

std::string stringValue(const Bundle& b, std::string_view key) {
  const Object* o = b.objectForInfoDictionaryKey(key);
  // A missing key and a non-string value both give "", which every caller here treats as absent.
  return o && o->isString() ? *o->string() : "";
}

}  // namespace

std::shared_ptr<Bundle> Bundle::main() {
  std::lock_guard lock(mainMutex());
  // The check and the build share one lock, so concurrent first callers get the same Bundle.
  if (!mainBundle()) mainBundle() = atPath(Paths::resourcesDirectory());
  return mainBundle();
}

void Bundle::setMain(std::shared_ptr<Bundle> bundle) {
  std::lock_guard lock(mainMutex());
  mainBundle() = std::move(bundle);
}

std::shared_ptr<Bundle> Bundle::atPath(const std::string& path) {
  std::string infoPath = appendingPathComponent(path, "Info.plist");
  Dictionary info;
  if (fileExists(infoPath)) {
    auto read = readPropertyListDictionary(infoPath);
    if (read) {
      info = std::move(*read);
    } else {
      logLine("Bundle: ignoring unreadable Info.plist: " + read.error().description);
    }
  }
  return std::make_shared<Bundle>(path, std::move(info));
}

std::string Bundle::defaultBundleIdentifier() {
  {
    std::lock_guard lock(mainMutex());
    if (setDefaultIdentifier()) return *setDefaultIdentifier();
  }
  return kHostBundleIdentifierPrefix + executableNameForIdentifier();
}

void Bundle::setDefaultBundleIdentifier(std::optional<std::string> identifier) {
  std::lock_guard lock(mainMutex());
  setDefaultIdentifier() = std::move(identifier);
}

std::string Bundle::bundleIdentifier() const {
  std::string id = stringValue(*this, "CFBundleIdentifier");
  return id.empty() ? defaultBundleIdentifier() : id;
}

Bundle::IdentifierSource Bundle::identifierSource() const {
  if (!stringValue(*this, "CFBundleIdentifier").empty()) return IdentifierSource::infoPlist;
  std::lock_guard lock(mainMutex());
  return setDefaultIdentifier() ? IdentifierSource::program : IdentifierSource::executableName;
}
std::string Bundle::shortVersionString() const { return stringValue(*this, "CFBundleShortVersionString"); }
std::string Bundle::bundleVersion() const { return stringValue(*this, "CFBundleVersion"); }

const Object* Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  auto it = info_.find(key);
  // The pointer refers into info_ and stays valid only while this Bundle lives.
  return it == info_.end() ? nullptr : &it->second;
}

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& type) const {
  if (name.empty()) return std::nullopt;
  // With type "" the name is used as is: ("data","") looks for <bundle>/data, while
  // ("data","json") looks for <bundle>/data.json.
  std::string file = type.empty() ? name : name + "." + type;
  std::string path = appendingPathComponent(path_, file);
  // A directory with that name also gives nullopt.
  if (!fileExists(path) || isDirectory(path)) return std::nullopt;
  return path;
}

}  // namespace foundation
