#include "measurement/config/runtime/QZMPPatternCache.h"

#include <algorithm>

#include "measurement/config/runtime/QZMPMeter.h"

namespace {

using foundation::RegularExpression;

// Compiling, per unit of the pattern, and for the square of its length
// (counted loops and long classes cost more than their length).
constexpr std::uint64_t kCompileWorkPerUnit = 1;
constexpr std::uint64_t kUnitsSquaredPerCompileWork = 128;
// A set built from Unicode data (a class, a property); closed over case,
// some thirty times as dear.
constexpr std::uint64_t kCompileWorkPerSet = 4096;
constexpr std::uint64_t kCompileWorkPerCaseFoldedSet = 131072;
// What a compiled pattern holds: a little, a share per unit, and a set's
// ranges and tables.
constexpr std::size_t kCompiledBytes = 256;
constexpr std::size_t kCompiledBytesPerUnit = 128;
constexpr std::size_t kCompiledBytesPerSet = 32 << 10;
// Kept patterns hold at most this much; a larger one is compiled for each
// search.
constexpr std::size_t kCachedBytes = std::size_t{1} << 20;
// The engine's backtracking stack at its limit, and its matcher, held while
// a search goes on.
constexpr std::size_t kSearchBytes = (std::size_t{1} << 20) + (8 << 10);
// A step is this many instructions' worth of engine operations, and more
// by the units each operation may touch.
constexpr std::uint64_t kOperationsPerInstruction = 16;
constexpr std::uint64_t kUnitsPerOperation = 16;

bool isDigitOneToNine(char16_t unit) { return unit >= u'1' && unit <= u'9'; }

// The flags of an inline flag group "(?flags)" or "(?flags:" starting at
// `at` (just past "(?"), or an empty view when there is none.
std::u16string_view inlineFlags(std::u16string_view pattern, std::size_t at) {
  std::size_t end = at;
  while (end < pattern.size() && std::u16string_view(u"imsxwuUd-").find(pattern[end]) != std::u16string_view::npos) {
    ++end;
  }
  return end < pattern.size() && (pattern[end] == u')' || pattern[end] == u':') ? pattern.substr(at, end - at)
                                                                                 : std::u16string_view();
}

}  // namespace

QZMPPatternCost QZMPPatternCost::of(std::u16string_view pattern) {
  // Read for what the engine may make of it, erring towards the dear: an
  // escaped bracket counts as a set, a quoted "(?>" as an atomic group.
  std::uint64_t sets = 0;
  bool foldsCase = false;
  bool freeSpacing = false;
  bool scans = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char16_t unit = pattern[i];
    const char16_t next = i + 1 < pattern.size() ? pattern[i + 1] : u'\0';
    switch (unit) {
      case u'[':
        ++sets;
        break;
      case u'\\':
        if (next == u'p' || next == u'P' || next == u'N' || next == u'w' || next == u'W') ++sets;
        if (isDigitOneToNine(next) || next == u'k') scans = true;
        break;
      case u'(':
        if (next == u'?' && i + 2 < pattern.size()) {
          const char16_t kind = pattern[i + 2];
          if (kind == u'>' || kind == u'=' || kind == u'!') scans = true;
          const std::u16string_view flags = inlineFlags(pattern, i + 2);
          foldsCase = foldsCase || flags.find(u'i') != std::u16string_view::npos;
          freeSpacing = freeSpacing || flags.find(u'x') != std::u16string_view::npos;
        }
        break;
      case u'+':
        // A possessive quantifier.
        if (i > 0 && std::u16string_view(u"*+?}").find(pattern[i - 1]) != std::u16string_view::npos) scans = true;
        break;
      default:
        break;
    }
  }
  const std::uint64_t units = pattern.size();
  QZMPPatternCost cost;
  cost.compileWork = units * kCompileWorkPerUnit + units * units / kUnitsSquaredPerCompileWork +
                     sets * (foldsCase ? kCompileWorkPerCaseFoldedSet : kCompileWorkPerSet);
  cost.compiledBytes = kCompiledBytes + pattern.size() * kCompiledBytesPerUnit + sets * kCompiledBytesPerSet;
  // In free-spacing mode white space and comments may stand between a
  // quantifier and the "+" that makes it possessive.
  cost.scansPerOperation = scans || freeSpacing;
  return cost;
}

std::uint64_t QZMPPatternCost::stepWork(std::size_t patternLength, std::size_t textLength) const {
  // An operation may copy the engine's frame (a slot per group and counter,
  // so at most the pattern's length) and compare a literal of the pattern.
  std::uint64_t units = 1 + static_cast<std::uint64_t>(patternLength);
  if (scansPerOperation) units += textLength;
  return RegularExpression::kOperationsPerStep * (kUnitsPerOperation + units) /
         (kOperationsPerInstruction * kUnitsPerOperation);
}

QZMPPatternCache::~QZMPPatternCache() {
  for (const Entry& entry : entries_) QZMPMeter::noteRelease(entry.cost.compiledBytes);
}

void QZMPPatternCache::evictOldest() {
  QZMPMeter::noteRelease(entries_.front().cost.compiledBytes);
  bytes_ -= entries_.front().bytes;
  entries_.erase(entries_.begin());
}

QZMPPatternCache::Compiled QZMPPatternCache::compiledFor(const QZMPStringValue& pattern, QZMPError& error) {
  // Finding it reads the pattern whole (its hash, then the comparison).
  QZMPMeter::workOnText(pattern.length());
  const auto kept = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.pattern->hash() == pattern.hash() && entry.pattern->equals(pattern);
  });
  if (kept != entries_.end()) {
    std::rotate(kept, kept + 1, entries_.end());
    return {entries_.back().compiled, entries_.back().cost, true};
  }

  const QZMPPatternCost cost = QZMPPatternCost::of(pattern.view());
  if (!QZMPMeter::mayWork(cost.compileWork, error) || !QZMPMeter::mayAllocate(cost.compiledBytes, error)) return {};
  QZMPMeter::noteAllocation(cost.compiledBytes);
  auto compiled = RegularExpression::make(pattern.view(), RegularExpression::Options{});
  if (!compiled) {
    QZMPMeter::noteRelease(cost.compiledBytes);
    error.set(compiled.error());
    return {};
  }
  const std::size_t bytes =
      cost.compiledBytes + kQZMPAllocationBytes + sizeof(QZMPStringValue) + (pattern.length() + 1) * sizeof(char16_t);
  // Too large to keep: compiled for this search alone, which holds it.
  if (bytes > kCachedBytes) {
    QZMPMeter::noteRelease(cost.compiledBytes);
    return {std::move(*compiled), cost, false};
  }
  while (!entries_.empty() && (entries_.size() >= kEntries || bytes_ + bytes > kCachedBytes)) evictOldest();
  entries_.push_back({QZMPRef<QZMPStringValue>(const_cast<QZMPStringValue*>(&pattern)), *compiled, cost, bytes});
  bytes_ += bytes;
  return {std::move(*compiled), cost, true};
}

std::optional<RegularExpression::Range> QZMPPatternCache::firstMatch(const QZMPStringValue& pattern,
                                                                     std::u16string_view text, QZMPError& error) {
  const Compiled compiled = compiledFor(pattern, error);
  if (!compiled.expression) return std::nullopt;
  // What a pattern not kept holds, while it is used.
  std::optional<QZMPMeter::Held> held;
  if (!compiled.kept) held.emplace(compiled.cost.compiledBytes);
  const std::uint64_t step = compiled.cost.stepWork(pattern.length(), text.size());
  // The first step, and the scans the engine makes between its operations
  // to find where a match may start.
  if (!QZMPMeter::mayAllocate(kSearchBytes, error) ||
      !QZMPMeter::mayWork(step + text.size() / kQZMPCodeUnitsPerInstruction, error)) {
    return std::nullopt;
  }
  const RegularExpression::StepGate nextStep = [step] {
    QZMPError refused;
    return QZMPMeter::mayWork(step, refused);
  };
  auto match = compiled.expression->firstRange(text, nextStep);
  if (!match) {
    if (match.error().code == foundation::kRegularExpressionStopped) {
      error.set(QZMPGlintErrorInstructionLimit);
    } else {
      error.set(match.error());
    }
    return std::nullopt;
  }
  return *match;
}
