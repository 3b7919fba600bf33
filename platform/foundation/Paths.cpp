#include "platform/foundation/Paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProcessInfo.h"

namespace foundation {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The folder a program's data home takes under the user's data folder. One
// name per program, the same at every run, update and move, and no two
// programs on one name, also where the file system ignores case:
// - a program named by an identifier (its Info.plist's, or one it sets) has
//   that identifier: its lowercase ASCII letters, digits, '.', '_' and '-'
//   as they are and any other byte as "%XX" (its value in uppercase
//   hexadecimal), capitals included, so that identifiers a file name
//   cannot hold as they are ("a/b", "a b", "café") and those that differ
//   only by case ("App", "app") stay apart;
// - any other program is named by the app ID it configures: "app@" and the
//   app ID written the same way (the executable's name tells no program
//   from another, its path changes with an update);
// - the names the toy keeps ("tolv" and its keychain folder
//   "tolv-keychain"), any name of a keychain folder ("...-keychain") and
//   the names "." and ".." are never those of another program: the first
//   character, or the '-' before "keychain", is written as "%XX";
// - a name too long for a file name keeps its start, "%%" and the SHA-256
//   of the whole name.
// '%' comes only before two hexadecimal digits or as that "%%", and '@'
// never in a written name, so every folder reads back to one program.
constexpr std::string_view kToyDataFolderName = "tolv";
constexpr std::string_view kApplicationIdentifierPrefix = "app@";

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
// prefix of an app ID's folder.
constexpr std::size_t kLongestWrittenName = 200;

// `capitals` false writes them as they are, as the build before this one
// did: only to find the folders it made.
std::string writtenName(const std::string& identifier, bool capitals = true) {
  std::string name;
  for (unsigned char c : identifier) {
    // ASCII alone, whatever the locale: the name must not change with it.
    const bool kept = (c >= 'a' && c <= 'z') || (!capitals && c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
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
  if (name.size() > kLongestWrittenName) {
    std::size_t keep = kLongestWrittenName - 2 - 64;
    // Never half an escape.
    for (std::size_t i = keep > 2 ? keep - 2 : 0; i < keep; ++i) {
      if (name[i] == '%') keep = i;
    }
    name = name.substr(0, keep) + "%%" + hexadecimalSHA256(identifier, 64);
  }
  return name;
}

struct Roots {
  std::mutex mutex;
  std::string home, keychain, resources;
  // The app ID the program configured, which names a program that no
  // identifier names.
  std::optional<std::string> applicationIdentifier;
  // Folders whose earlier name was looked for in this process.
  std::set<std::string> earlierNamesLookedFor;
};
// Never destroyed: workers may still look up paths while the program ends.
Roots& roots() {
  static auto* r = new Roots;
  return *r;
}

// Says each reason for having no data home once a process.
void sayOnce(std::string_view line) {
  // Never destroyed: workers may still look up paths while the program ends.
  static auto* mutex = new std::mutex;
  static auto* said = new std::set<std::string, std::less<>>;
  std::lock_guard lock(*mutex);
  if (said->insert(std::string(line)).second) logLine(line);
}

// The account's own home from its entry in the user database, when it has
// one: an existing folder of its own.
std::string readAccountHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found || !found->pw_dir || found->pw_dir[0] != '/') return "";
  struct stat folder{};
  if (::stat(found->pw_dir, &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != ::getuid()) return "";
  return found->pw_dir;
}

// Looked up once for each user the process runs as: every path asks.
std::string accountHome() {
  // Never destroyed: workers may still look up paths while the program ends.
  static auto* mutex = new std::mutex;
  static auto* known = new std::optional<std::pair<uid_t, std::string>>;
  std::lock_guard lock(*mutex);
  if (!*known || (*known)->first != ::getuid()) known->emplace(::getuid(), readAccountHome());
  return (*known)->second;
}

// The folder that holds the data homes: $XDG_DATA_HOME, else
// <home>/.local/share where <home> is $HOME, else the account's own. Empty,
// with a line, when the account has none: a folder anyone may make first
// (/tmp) is no one's own.
std::string userDataFolder() {
  if (auto xdg = environment("XDG_DATA_HOME"); !xdg.empty()) return xdg;
  std::string user = environment("HOME");
  if (user.empty()) user = accountHome();
  if (user.empty()) {
    sayOnce("Paths: no data home: HOME is not set and the account (uid " + std::to_string(::getuid()) +
            ") has no home folder of its own; set TOLV_HOME, XDG_DATA_HOME or HOME");
    return "";
  }
  return appendingPathComponent(user, ".local/share");
}

enum class Naming { byIdentifier, byApplicationIdentifier };

struct DataFolderName {
  std::string name;
  Naming naming;
  // The name the build before this one gave the same program, when it differs.
  std::optional<std::string> earlier;
};

std::optional<DataFolderName> dataFolderName(const Bundle& bundle, const std::optional<std::string>& appID) {
  const Bundle::IdentifierSource source = bundle.identifierSource();
  if (source == Bundle::IdentifierSource::executableName) {
    if (!appID) return std::nullopt;
    return DataFolderName{std::string(kApplicationIdentifierPrefix) + writtenName(*appID),
                          Naming::byApplicationIdentifier, std::nullopt};
  }
  const std::string identifier = bundle.bundleIdentifier();
  // Only the toy names itself so: an Info.plist that says the same is
  // another program's.
  if (source == Bundle::IdentifierSource::program && identifier == kToyBundleIdentifier) {
    return DataFolderName{std::string(kToyDataFolderName), Naming::byIdentifier, std::nullopt};
  }
  DataFolderName named{writtenName(identifier), Naming::byIdentifier, std::nullopt};
  if (std::string earlier = writtenName(identifier, false); earlier != named.name) named.earlier = earlier;
  return named;
}

// Whether the folder holds an entry of exactly that name: one that only
// matches it when case is ignored was made by another program.
bool holdsEntryNamed(const std::string& folder, const std::string& name) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (name == entry->d_name) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool isDirectoryNotLink(const std::string& path, struct stat* status = nullptr) {
  struct stat s{};
  if (::lstat(path.c_str(), &s) != 0 || !S_ISDIR(s.st_mode)) return false;
  if (status) *status = s;
  return true;
}

bool keychainFollowsHome() {
  if (!environment("TOLV_KEYCHAIN_HOME").empty()) return false;
  std::lock_guard lock(roots().mutex);
  return roots().keychain.empty();
}

// Gives an earlier home of the program (and its keychain folder beside it)
// the name it has now, unless something has that name already.
// Another process of the program that took it over first is no failure.
bool takeOver(const std::string& folder, const std::string& earlier, const std::string& now) {
  const std::string from = appendingPathComponent(folder, earlier);
  const std::string to = appendingPathComponent(folder, now);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EEXIST && errno != ENOENT) {
      logLine("Paths: the data home " + from + " cannot become " + to + ": " + std::strerror(errno));
    }
    return false;
  }
  if (keychainFollowsHome() && isDirectoryNotLink(from + std::string(kKeychainSuffix))) {
    (void)::renameat2(AT_FDCWD, (from + std::string(kKeychainSuffix)).c_str(), AT_FDCWD,
                      (to + std::string(kKeychainSuffix)).c_str(), RENAME_NOREPLACE);
  }
  logLine("Paths: the data home " + from + " is now " + to);
  return true;
}

struct DefaultHome {
  std::string path;  // empty: none
  std::optional<Naming> naming;  // nullopt: $TOLV_HOME
};

// Each program has a data home of its own: two programs on one account
// never read, wipe or write each other's files. A program not yet named
// has none until it is: what it keeps meanwhile waits in memory.
DefaultHome defaultHome(const std::optional<std::string>& appID) {
  if (auto home = environment("TOLV_HOME"); !home.empty()) return {home, std::nullopt};
  auto bundle = Bundle::main();
  const std::optional<DataFolderName> named = dataFolderName(*bundle, appID);
  if (!named) return {"", Naming::byApplicationIdentifier};
  const std::string folder = userDataFolder();
  if (folder.empty()) return {"", named->naming};
  const std::string path = appendingPathComponent(folder, named->name);
  if (named->earlier) {
    bool lookFor;
    {
      std::lock_guard lock(roots().mutex);
      lookFor = roots().earlierNamesLookedFor.insert(path).second;
    }
    // The build before wrote capitals as they are; only the folder spelt
    // exactly so is this program's.
    if (lookFor && !isDirectoryNotLink(path) && holdsEntryNamed(folder, *named->earlier)) {
      (void)takeOver(folder, *named->earlier, named->name);
    }
  }
  return {path, named->naming};
}

std::string executableDirectory() {
  const std::string path = ProcessInfo::executablePath();
  return path.empty() ? "." : deletingLastPathComponent(path);
}

}  // namespace

std::string Paths::home() {
  std::optional<std::string> appID;
  {
    std::lock_guard lock(roots().mutex);
    if (!roots().home.empty()) return roots().home;
    appID = roots().applicationIdentifier;
  }
  // Outside the lock: the main bundle locks its own and then asks for the
  // resources folder.
  return defaultHome(appID).path;
}

namespace {

// <home>/<component>, or empty without a data home: never a path relative
// to wherever the program runs.
std::string underHome(const char* component) {
  const std::string h = Paths::home();
  return h.empty() ? "" : appendingPathComponent(h, component);
}

// The names the build before this one gave the homes of programs named by
// their executable: "com.tolv.host.<name>@" and 16 hexadecimal digits.
bool isEarlierExecutableHomeName(std::string_view name) {
  constexpr std::size_t kDigits = 16;
  if (!name.starts_with(kHostBundleIdentifierPrefix) || name.size() < kDigits + 1) return false;
  const std::string_view digits = name.substr(name.size() - kDigits);
  return name[name.size() - kDigits - 1] == '@' &&
         digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string Paths::libraryDirectory() { return underHome("Library"); }
std::string Paths::applicationSupportDirectory() { return underHome("Library/Application Support"); }
std::string Paths::preferencesDirectory() { return underHome("Library/Preferences"); }
std::string Paths::cachesDirectory() { return underHome("Library/Caches"); }
std::string Paths::documentsDirectory() { return underHome("Documents"); }
std::string Paths::temporaryDirectory() { return underHome("tmp"); }

bool Paths::setApplicationIdentifier(std::optional<std::string> appID,
                                     const std::function<bool(const std::string& earlierHome)>& isItsHome) {
  {
    std::lock_guard lock(roots().mutex);
    // A home set for the program is its home whatever names it.
    if (!appID || !roots().home.empty()) {
      roots().applicationIdentifier = appID;
      return true;
    }
    // One name a run: the stores it has bound stay in the home they have.
    if (roots().applicationIdentifier) {
      if (*roots().applicationIdentifier == *appID) return true;
      logLine("Paths: the app ID " + *appID + " came after the program was named by " +
              *roots().applicationIdentifier + "; it keeps that name and its home");
      return false;
    }
  }
  // The name is made known once the home is in place: no thread of the
  // program writes under it before an earlier home has taken it.
  auto named = [&] {
    std::lock_guard lock(roots().mutex);
    roots().applicationIdentifier = appID;
    return true;
  };
  const DefaultHome now = defaultHome(appID);
  if (now.path.empty() || now.naming != Naming::byApplicationIdentifier || !isItsHome ||
      isDirectoryNotLink(now.path)) {
    return named();
  }
  // A home the build before kept for the program under its executable's
  // path: the newest of those whose data says they are this app's.
  const std::string folder = deletingLastPathComponent(now.path);
  std::vector<std::pair<std::timespec, std::string>> earlier;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      struct stat status{};
      const std::string path = appendingPathComponent(folder, entry->d_name);
      if (isEarlierExecutableHomeName(entry->d_name) && isDirectoryNotLink(path, &status) && isItsHome(path)) {
        earlier.emplace_back(status.st_mtim, entry->d_name);
      }
    }
    ::closedir(dir);
  }
  std::sort(earlier.begin(), earlier.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.tv_sec, a.first.tv_nsec) > std::tie(b.first.tv_sec, b.first.tv_nsec);
  });
  for (std::size_t i = 0; i < earlier.size(); ++i) {
    const std::string path = appendingPathComponent(folder, earlier[i].second);
    if (i == 0) {
      (void)takeOver(folder, earlier[i].second, lastPathComponent(now.path));
      continue;
    }
    logLine("Paths: an earlier data home of the app ID " + *appID + " is left as it is: " + path +
            " (run the program once with TOLV_HOME=" + path + " to send what it holds)");
  }
  return named();
}

std::string Paths::keychainDirectory() {
  {
    std::lock_guard lock(roots().mutex);
    if (!roots().keychain.empty()) return roots().keychain;
  }
  if (auto dir = environment("TOLV_KEYCHAIN_HOME"); !dir.empty()) return dir;
  std::string h = home();
  if (h.empty()) return "";
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h + std::string(kKeychainSuffix);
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
