// Regular expressions of a runtime's programs, compiled once and kept for
// reuse, and what compiling and matching them costs the run.
//
// Compiling is charged before it is done, from the pattern's text: by its
// length, its sets (classes and property escapes, which the engine builds
// from Unicode data) and whether it folds case (which closes every set over
// case, the dearest step). What a compiled pattern holds is estimated the
// same way and held against the memory budget while the cache keeps it.
//
// Matching is charged before each step of the engine (a fixed count of its
// operations) by the most text one operation may touch: a literal compares
// up to the pattern's or the text's length, a saved state copies the
// engine's frame, and where a back reference, an atomic group, a
// possessive quantifier or a lookahead lets one operation scan the text
// without the steps that would pay for it, the text's length too. Before
// the search starts, a scan of the text and a share of the first step are
// charged: a search that ends within its first step pays no more, and at
// that share even one that backtracks through the whole step stays within
// a few times its charge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "measurement/config/runtime/QZMPError.h"
#include "measurement/config/runtime/QZMPStringValue.h"
#include "platform/foundation/RegularExpression.h"

// What a pattern's text says it will cost.
struct QZMPPatternCost {
  // Instructions' worth of compiling it.
  std::uint64_t compileWork = 0;
  // Bytes, at most, that its compiled form holds (and takes while it is
  // made).
  std::size_t compiledBytes = 0;
  // Slots of the engine's frame, which it copies as it saves its state.
  std::uint64_t frameSlots = 0;
  // Whether one operation of a search may scan the whole text.
  bool scansPerOperation = false;

  // The share of its first step a search pays for before it starts.
  static constexpr std::uint64_t kFirstStepShare = 8;

  static QZMPPatternCost of(std::u16string_view pattern);
  // Instructions' worth of one step of a search of `textLength` units.
  std::uint64_t stepWork(std::size_t patternLength, std::size_t textLength) const;
};

class QZMPPatternCache {
 public:
  static constexpr std::size_t kEntries = 16;

  QZMPPatternCache() = default;
  ~QZMPPatternCache();
  QZMPPatternCache(const QZMPPatternCache&) = delete;
  QZMPPatternCache& operator=(const QZMPPatternCache&) = delete;

  // The first match of the pattern in the text, the run going on charged
  // as above. A pattern that does not compile, or a search past the
  // engine's limits, sets the engine's error; one past a budget of the
  // run, code 18 or 20.
  std::optional<foundation::RegularExpression::Range> firstMatch(const QZMPStringValue& pattern,
                                                                 std::u16string_view text, QZMPError& error);

  // What the kept patterns hold, their texts included.
  std::size_t bytes() const { return bytes_; }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    QZMPRef<QZMPStringValue> pattern;
    std::shared_ptr<foundation::RegularExpression> compiled;
    QZMPPatternCost cost;
    std::size_t bytes = 0;
  };

  struct Compiled {
    std::shared_ptr<foundation::RegularExpression> expression;  // nullptr on an error
    QZMPPatternCost cost;
    bool kept = false;
  };
  // The kept pattern, or one compiled now (and kept when it fits).
  Compiled compiledFor(const QZMPStringValue& pattern, QZMPError& error);
  void evictOldest();

  // The most recently used last.
  std::vector<Entry> entries_;
  std::size_t bytes_ = 0;
};
