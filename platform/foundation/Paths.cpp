#include "platform/foundation/Paths.h"

#include <openssl/sha.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/ProcessInfo.h"

namespace foundation {
namespace {

struct Roots {
  std::mutex mutex;
  std::string home, keychain, resources;
};
// Never destroyed: workers may still look up paths while the program ends.
Roots& roots() {
  static auto* r = new Roots;
  return *r;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The folder a program's data home takes under the user's data folder. One
// name per program, the same at every run, and no two programs on one
// name:
// - the bundle identifier, its letters, digits, '.', '_' and '-' as they
//   are and any other byte as "%XX" (its value in hexadecimal), so that
//   identifiers a file name cannot hold as they are ("a/b", "a b", "café")
//   stay apart;
// - a program whose identifier is only its executable's name (programs of
//   one name share it) adds "@" and the first 16 hexadecimal digits of the
//   SHA-256 of its executable's path;
// - the names the toy keeps ("tolv" and its keychain folder
//   "tolv-keychain"), any name of a keychain folder ("...-keychain") and
//   the names "." and ".." are never those of another program: the first
//   character, or the '-' before "keychain", is written as "%XX";
// - an identifier too long for a file name keeps its start, "%%" and the
//   SHA-256 of the whole identifier.
// '%' comes only before two hexadecimal digits or as that "%%", and '@'
// never in an identifier's part, so every name reads back to one program.
constexpr std::string_view kToyDataFolderName = "tolv";

std::string hexadecimalSHA256(std::string_view text, std::size_t digits) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < digits / 2 && i < sizeof digest; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

void appendEscaped(std::string& name, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  name += '%';
  name += kHex[c >> 4];
  name += kHex[c & 0xf];
}

constexpr std::string_view kKeychainSuffix = "-keychain";
// Leaves room in a file name (255 bytes) for the keychain suffix and the
// executable's digest.
constexpr std::size_t kLongestIdentifierPart = 200;

std::string identifierPart(const std::string& identifier) {
  std::string name;
  for (unsigned char c : identifier) {
    // ASCII alone, whatever the locale: the name must not change with it.
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (kept) {
      name += static_cast<char>(c);
    } else {
      appendEscaped(name, c);
    }
  }
  if (name.empty()) return "%%";
  if (name == kToyDataFolderName || name.find_first_not_of('.') == std::string::npos) {
    std::string first;
    appendEscaped(first, static_cast<unsigned char>(name[0]));
    name.replace(0, 1, first);
  } else if (name.size() >= kKeychainSuffix.size() && name.ends_with(kKeychainSuffix)) {
    std::string dash;
    appendEscaped(dash, '-');
    name.replace(name.size() - kKeychainSuffix.size(), 1, dash);
  }
  if (name.size() > kLongestIdentifierPart) {
    std::size_t keep = kLongestIdentifierPart - 2 - 64;
    // Never half an escape.
    for (std::size_t i = keep > 2 ? keep - 2 : 0; i < keep; ++i) {
      if (name[i] == '%') keep = i;
    }
    name = name.substr(0, keep) + "%%" + hexadecimalSHA256(identifier, 64);
  }
  return name;
}

std::string dataFolderName(const Bundle& bundle) {
  const std::string identifier = bundle.bundleIdentifier();
  if (identifier == kToyBundleIdentifier) return std::string(kToyDataFolderName);
  std::string name = identifierPart(identifier);
  if (bundle.isIdentifiedByExecutableName()) {
    // The executable stays where it was started from for the whole run.
    // Never destroyed: workers may still look up paths while the program ends.
    static const auto* executable = new std::string(hexadecimalSHA256(ProcessInfo::executablePath(), 16));
    name += '@';
    name += *executable;
  }
  return name;
}

// Each program has a data home of its own: two programs on one account
// never read, wipe or write each other's files.
std::string defaultHome() {
  if (auto home = environment("TOLV_HOME"); !home.empty()) return home;
  std::string folder = dataFolderName(*Bundle::main());
  if (auto xdg = environment("XDG_DATA_HOME"); !xdg.empty()) return appendingPathComponent(xdg, folder);
  std::string user = environment("HOME");
  return appendingPathComponent(appendingPathComponent(user.empty() ? "/tmp" : user, ".local/share"), folder);
}

std::string executableDirectory() {
  const std::string path = ProcessInfo::executablePath();
  return path.empty() ? "." : deletingLastPathComponent(path);
}

}  // namespace

std::string Paths::home() {
  {
    std::lock_guard lock(roots().mutex);
    if (!roots().home.empty()) return roots().home;
  }
  // Outside the lock: the main bundle locks its own and then asks for the
  // resources folder.
  return defaultHome();
}

std::string Paths::libraryDirectory() { return appendingPathComponent(home(), "Library"); }
std::string Paths::applicationSupportDirectory() {
  return appendingPathComponent(libraryDirectory(), "Application Support");
}
std::string Paths::preferencesDirectory() { return appendingPathComponent(libraryDirectory(), "Preferences"); }
std::string Paths::cachesDirectory() { return appendingPathComponent(libraryDirectory(), "Caches"); }
std::string Paths::documentsDirectory() { return appendingPathComponent(home(), "Documents"); }
std::string Paths::temporaryDirectory() { return appendingPathComponent(home(), "tmp"); }

std::string Paths::keychainDirectory() {
  {
    std::lock_guard lock(roots().mutex);
    if (!roots().keychain.empty()) return roots().keychain;
  }
  if (auto dir = environment("TOLV_KEYCHAIN_HOME"); !dir.empty()) return dir;
  std::string h = home();
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h + "-keychain";
}

std::string Paths::resourcesDirectory() {
  {
    std::lock_guard lock(roots().mutex);
    if (!roots().resources.empty()) return roots().resources;
  }
  if (auto dir = environment("TOLV_RESOURCES"); !dir.empty()) return dir;
  return executableDirectory();
}

void Paths::setHome(const std::string& path) {
  std::lock_guard lock(roots().mutex);
  roots().home = path;
}
void Paths::setKeychainDirectory(const std::string& path) {
  std::lock_guard lock(roots().mutex);
  roots().keychain = path;
}
void Paths::setResourcesDirectory(const std::string& path) {
  std::lock_guard lock(roots().mutex);
  roots().resources = path;
}

}  // namespace foundation
