#include "platform/foundation/ProcessInfo.h"

#include <link.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <string_view>

#include "platform/foundation/Files.h"
#include "platform/foundation/Random.h"
#include "platform/foundation/UserDefaults.h"

extern char** environ;

namespace foundation {
namespace {

struct State {
  std::mutex mutex;
  // Set by a caller; otherwise the process's own, read once.
  std::optional<std::vector<std::string>> arguments;
  std::optional<std::vector<std::string>> ownArguments;
  std::map<std::string, std::optional<std::string>> overrides;
  std::optional<std::string> systemVersion;
  std::optional<std::vector<std::string>> languages;
};
// Never destroyed: workers may still ask while the program ends.
State& state() {
  static auto* s = new State;
  return *s;
}

// The suite that keeps the vendor identifier in the data home.
constexpr const char* kDeviceSuite = "com.tolv.device";
constexpr const char* kVendorKey = "identifierForVendor";

std::string languageTag(std::string locale) {
  // "en_US.UTF-8@euro" -> "en-US"
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return "";
  for (char& c : locale)
    if (c == '_') c = '-';
  return locale;
}

// The C and POSIX locales speak English.
constexpr const char* kCLocaleLanguage = "en";

// The arguments the kernel keeps for this process, each ended by a NUL.
std::vector<std::string> commandLine() {
  std::vector<std::string> args;
  auto bytes = readFile("/proc/self/cmdline");
  if (!bytes) return args;
  std::string_view rest(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

}  // namespace

std::vector<std::string> ProcessInfo::arguments() {
  std::lock_guard lock(state().mutex);
  if (state().arguments) return *state().arguments;
  if (!state().ownArguments) state().ownArguments = commandLine();
  return *state().ownArguments;
}

void ProcessInfo::setArguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  setArguments(std::move(args));
}

void ProcessInfo::setArguments(std::vector<std::string> arguments) {
  std::lock_guard lock(state().mutex);
  state().arguments = std::move(arguments);
}

bool ProcessInfo::hasArgument(const std::string& argument) {
  auto args = arguments();
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == argument) return true;
  return false;
}

std::map<std::string, std::string> ProcessInfo::environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::lock_guard lock(state().mutex);
  for (const auto& [name, value] : state().overrides) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  return env;
}

std::optional<std::string> ProcessInfo::environmentValue(const std::string& name) {
  {
    std::lock_guard lock(state().mutex);
    auto it = state().overrides.find(name);
    if (it != state().overrides.end()) return it->second;
  }
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

void ProcessInfo::setEnvironmentOverride(const std::string& name, std::optional<std::string> value) {
  std::lock_guard lock(state().mutex);
  state().overrides[name] = std::move(value);
}

void ProcessInfo::clearEnvironmentOverrides() {
  std::lock_guard lock(state().mutex);
  state().overrides.clear();
}

std::string ProcessInfo::processName() {
  auto args = arguments();
  if (!args.empty() && !args[0].empty()) return lastPathComponent(args[0]);
  return program_invocation_short_name;
}

int ProcessInfo::processIdentifier() { return static_cast<int>(::getpid()); }

namespace {

// The file mapped at the address, as the kernel names it; empty when none is.
std::string mappedFileAt(std::uintptr_t address) {
  auto bytes = readFile("/proc/self/maps");
  if (!bytes) return "";
  std::string_view rest(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // "start-end perms offset dev inode   path"
    std::uintptr_t start = 0, stop = 0;
    const char* text = line.data();
    const char* lineEnd = text + line.size();
    auto first = std::from_chars(text, lineEnd, start, 16);
    if (first.ec != std::errc() || first.ptr == lineEnd || *first.ptr != '-') continue;
    auto second = std::from_chars(first.ptr + 1, lineEnd, stop, 16);
    if (second.ec != std::errc() || address < start || address >= stop) continue;
    const std::size_t slash = line.find('/');
    return slash == std::string_view::npos ? "" : std::string(line.substr(slash));
  }
  return "";
}

// The file of the program's first object, the program itself: the
// executable the kernel started, or the program the dynamic loader was asked
// to run ("ld.so PROGRAM"), where the kernel started the loader.
std::string mainProgramFile() {
  std::uintptr_t address = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_LOAD) {
            *static_cast<std::uintptr_t*>(out) = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
            break;
          }
        }
        return 1;  // the first object alone
      },
      &address);
  return address ? mappedFileAt(address) : "";
}

// The kernel marks a file unlinked since the start (a rebuilt program).
std::string withoutDeletedMark(std::string path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace

std::string ProcessInfo::executablePath() {
  // The program cannot change while it runs: found once. Never destroyed:
  // workers may still ask while the program ends.
  static const std::string& path = *new std::string([] {
    if (std::string program = mainProgramFile(); !program.empty()) return withoutDeletedMark(program);
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::string();
    return withoutDeletedMark(std::string(buffer, static_cast<std::size_t>(n)));
  }());
  return path;
}

std::string Device::systemName() { return "Linux"; }

namespace {

// The kernel's answers cannot change while the process runs: asked once.
const utsname& kernelName() {
  static const utsname name = [] {
    utsname u{};
    if (::uname(&u) != 0) u = utsname{};
    return u;
  }();
  return name;
}

}  // namespace

std::string Device::systemVersion() {
  {
    std::lock_guard lock(state().mutex);
    if (state().systemVersion) return *state().systemVersion;
  }
  // The kernel's release, as numbers and dots, read once. Never destroyed:
  // workers may still ask while the program ends.
  static const std::string& release = *new std::string([] {
    std::string text = kernelName().release;
    text = text.substr(0, text.find_first_not_of("0123456789."));
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
  }());
  return release;
}

void Device::setSystemVersion(std::optional<std::string> version) {
  std::lock_guard lock(state().mutex);
  state().systemVersion = std::move(version);
}

std::string Device::model() { return kernelName().machine; }

std::vector<std::string> Device::preferredLanguages() {
  // The variables that name the language, each as ProcessInfo::environmentValue
  // reads it (an override first), found in one look at the overrides and one
  // walk of the environment: every event asks.
  static constexpr std::string_view kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::optional<std::string> values[std::size(kNames)];
  bool overridden[std::size(kNames)] = {};
  {
    std::lock_guard lock(state().mutex);
    if (state().languages) return *state().languages;
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      auto it = state().overrides.find(std::string(kNames[i]));
      if (it == state().overrides.end()) continue;
      overridden[i] = true;
      values[i] = it->second;
    }
  }
  bool found[std::size(kNames)] = {};
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* text = *entry;
    // Every name looked for begins "LA" or "LC".
    if (text[0] != 'L' || (text[1] != 'A' && text[1] != 'C')) continue;
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      const std::string_view name = kNames[i];
      // The first entry of a name is the one getenv answers. Compared
      // without measuring the entry: some hold long texts.
      if (overridden[i] || found[i] || std::strncmp(text, name.data(), name.size()) != 0 ||
          text[name.size()] != '=') {
        continue;
      }
      found[i] = true;
      values[i] = std::string(text + name.size() + 1);
    }
  }
  std::vector<std::string> out;
  if (const auto& list = values[0]; list && !list->empty()) {
    std::size_t start = 0;
    while (start <= list->size()) {
      auto colon = list->find(':', start);
      std::string tag = languageTag(list->substr(start, colon - start));
      if (!tag.empty()) out.push_back(tag);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (!out.empty()) return out;
  }
  // The first of these that is set decides, as for the C library; none set
  // is the C locale.
  for (std::size_t i = 1; i < std::size(kNames); ++i) {
    const auto& value = values[i];
    if (value && !value->empty()) {
      std::string tag = languageTag(*value);
      out.push_back(tag.empty() ? kCLocaleLanguage : tag);
      return out;
    }
  }
  out.push_back(kCLocaleLanguage);
  return out;
}

void Device::setPreferredLanguages(std::optional<std::vector<std::string>> languages) {
  std::lock_guard lock(state().mutex);
  state().languages = std::move(languages);
}

long Device::timeZoneOffsetSeconds() {
  // The zone is read again when TZ changes, and otherwise once in a while in
  // case the system's zone file was replaced: reading it at every call costs
  // a look at that file each time.
  constexpr auto kZoneFileRecheck = std::chrono::seconds(10);
  static std::mutex mutex;
  static std::optional<std::string> readTZ;
  static std::optional<std::chrono::steady_clock::time_point> readAt;
  {
    std::lock_guard lock(mutex);
    const char* tz = std::getenv("TZ");
    const std::optional<std::string> currentTZ = tz ? std::optional<std::string>(tz) : std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (!readAt || currentTZ != readTZ || now - *readAt >= kZoneFileRecheck) {
      ::tzset();
      readTZ = currentTZ;
      readAt = now;
    }
  }
  std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  return local.tm_gmtoff;
}

std::string Device::identifierForVendor() {
  static std::mutex m;
  std::lock_guard lock(m);
  auto suite = UserDefaults::suite(kDeviceSuite);
  auto valid = [](const std::optional<Object>& held) {
    return held && held->isString() && UUID::fromString(*held->string());
  };
  if (auto existing = suite->objectForKey(kVendorKey); valid(existing)) return *existing->string();
  auto uuid = UUID::random();
  if (!uuid) return "";
  std::string text = uuid->uuidString();
  // One the file holds stands, also one it turns out to hold once the
  // program has its data home. Kept in memory for this run even if not
  // written.
  (void)suite->updateObject(kVendorKey, [made = Object(text), valid](const std::optional<Object>& stored) {
    return valid(stored) ? *stored : made;
  });
  return suite->stringForKey(kVendorKey).value_or(text);
}

}  // namespace foundation
