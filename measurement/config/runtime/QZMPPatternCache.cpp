#include "measurement/config/runtime/QZMPPatternCache.h"

#include <algorithm>

#include "measurement/config/runtime/QZMPMeter.h"

namespace {

using foundation::RegularExpression;

// Compiling: a little for any pattern, a share per unit, and more for the
// square of its length (counted loops and long classes cost more than
// their length).
constexpr std::uint64_t kCompileWork = 256;
constexpr std::uint64_t kCompileWorkPerUnit = 16;
constexpr std::uint64_t kUnitsSquaredPerCompileWork = 128;
// A set the engine builds: a class of plain characters; one with escapes,
// named classes or wide ranges, or a property, built from Unicode data;
// and under case folding, which closes every set over case, a wide class
// some twenty times as dear and a property twice.
constexpr std::uint64_t kCompileWorkPerPlainClass = 1024;
constexpr std::uint64_t kCompileWorkPerWideSet = 32768;
constexpr std::uint64_t kCompileWorkPerFoldedClass = 524288;
constexpr std::uint64_t kCompileWorkPerFoldedProperty = 65536;
// What a compiled pattern holds, and takes while it is made: a little, a
// share per unit, each set's ranges and tables, and for the first set
// built from Unicode data the data it is built from.
constexpr std::size_t kCompiledBytes = 4 << 10;
constexpr std::size_t kCompiledBytesPerUnit = 128;
constexpr std::size_t kCompiledBytesPerPlainClass = 4 << 10;
constexpr std::size_t kCompiledBytesPerWideSet = 32 << 10;
constexpr std::size_t kCompiledBytesForUnicodeData = 96 << 10;
// Ranges at least this wide make a class wide.
constexpr char16_t kWideRange = 256;
// Kept patterns hold at most this much; a larger one is compiled for each
// search.
constexpr std::size_t kCachedBytes = std::size_t{1} << 20;
// The engine's backtracking stack at its limit, and its matcher, held while
// a search goes on.
constexpr std::size_t kSearchBytes = (std::size_t{1} << 20) + (8 << 10);
// An operation of the engine is this many instructions' worth, and more
// by the units it may touch, read one by one.
constexpr std::uint64_t kWorkPerOperation = 2;

bool isDigitOneToNine(char16_t unit) { return unit >= u'1' && unit <= u'9'; }
bool isOneOf(char16_t unit, std::u16string_view units) { return units.find(unit) != std::u16string_view::npos; }

// The flags of an inline flag group "(?flags)" or "(?flags:" starting at
// `at` (just past "(?"), or an empty view when there is none.
std::u16string_view inlineFlags(std::u16string_view pattern, std::size_t at) {
  std::size_t end = at;
  while (end < pattern.size() && isOneOf(pattern[end], u"imsxwuUd-")) ++end;
  return end < pattern.size() && (pattern[end] == u')' || pattern[end] == u':') ? pattern.substr(at, end - at)
                                                                                 : std::u16string_view();
}

}  // namespace

QZMPPatternCost QZMPPatternCost::of(std::u16string_view pattern) {
  // Read for what the engine may make of it, erring towards the dear: an
  // escaped bracket opens a class, a quoted "(?>" is an atomic group.
  std::uint64_t plainClasses = 0, wideClasses = 0, properties = 0, staticSets = 0, frameSlots = 0;
  bool foldsCase = false, freeSpacing = false, scans = false;
  int depth = 0;  // of nested classes
  bool wide = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char16_t unit = pattern[i];
    const char16_t next = i + 1 < pattern.size() ? pattern[i + 1] : u'\0';
    if (unit == u'\\') {
      if (depth > 0) {
        wide = wide || isOneOf(next, u"pPNwWdDsShHvVXxu");
      } else {
        properties += isOneOf(next, u"pPN");
        staticSets += isOneOf(next, u"wW");
        scans = scans || isDigitOneToNine(next) || next == u'k';
      }
      ++i;
      continue;
    }
    if (depth > 0) {
      if (unit == u'[') {
        ++depth;
        wide = wide || next == u':';
      } else if (unit == u']' && --depth == 0) {
        ++(wide ? wideClasses : plainClasses);
      } else if (unit == u'-' && i > 0 && i + 1 < pattern.size()) {
        wide = wide || next == u'\\' || next - pattern[i - 1] >= kWideRange;
      }
      continue;
    }
    switch (unit) {
      case u'[':
        depth = 1;
        wide = next == u':';
        break;
      case u'(':
        ++frameSlots;
        if (next == u'?' && i + 2 < pattern.size()) {
          scans = scans || isOneOf(pattern[i + 2], u">=!");
          const std::u16string_view flags = inlineFlags(pattern, i + 2);
          foldsCase = foldsCase || flags.find(u'i') != std::u16string_view::npos;
          freeSpacing = freeSpacing || flags.find(u'x') != std::u16string_view::npos;
        }
        break;
      case u'{':
        ++frameSlots;
        break;
      case u'+':
        // A possessive quantifier.
        scans = scans || (i > 0 && isOneOf(pattern[i - 1], u"*+?}"));
        break;
      default:
        break;
    }
  }
  // A class left open is an error the engine reports after building it.
  if (depth > 0) ++(wide ? wideClasses : plainClasses);

  const std::uint64_t units = pattern.size();
  QZMPPatternCost cost;
  cost.compileWork = kCompileWork + units * kCompileWorkPerUnit + units * units / kUnitsSquaredPerCompileWork +
                     plainClasses * kCompileWorkPerPlainClass +
                     wideClasses * (foldsCase ? kCompileWorkPerFoldedClass : kCompileWorkPerWideSet) +
                     properties * (foldsCase ? kCompileWorkPerFoldedProperty : kCompileWorkPerWideSet);
  const std::uint64_t wideSets = wideClasses + properties + staticSets;
  cost.compiledBytes = kCompiledBytes + pattern.size() * kCompiledBytesPerUnit +
                       plainClasses * kCompiledBytesPerPlainClass + wideSets * kCompiledBytesPerWideSet +
                       (wideSets > 0 ? kCompiledBytesForUnicodeData : 0);
  // Each group and counted loop keeps slots in the frame the engine copies
  // as it saves its state.
  cost.frameSlots = 2 * frameSlots;
  // In free-spacing mode white space and comments may stand between a
  // quantifier and the "+" that makes it possessive.
  cost.scansPerOperation = scans || freeSpacing;
  return cost;
}

std::uint64_t QZMPPatternCost::stepWork(std::size_t patternLength, std::size_t textLength) const {
  // An operation may compare a literal of the pattern with the text and
  // copy the engine's frame; where one may scan, the whole text too.
  std::uint64_t units = 1 + std::min<std::uint64_t>(patternLength, textLength) + frameSlots;
  if (scansPerOperation) units += textLength;
  return RegularExpression::kOperationsPerStep * (kWorkPerOperation * kQZMPReadUnitsPerInstruction + units) /
         kQZMPReadUnitsPerInstruction;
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
  QZMPMeter::workOnTextCopy(pattern.length());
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
  // Part of the first step, and the scans the engine makes between its
  // operations to find where a match may start; whole steps as they come.
  if (!QZMPMeter::mayAllocate(kSearchBytes, error) ||
      !QZMPMeter::mayWork(step / QZMPPatternCost::kFirstStepShare + text.size() / kQZMPReadUnitsPerInstruction, error)) {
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
