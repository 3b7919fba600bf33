// Regular expressions of a runtime's programs, compiled once and kept for
// reuse, and what compiling and matching them costs the run.
//
// Every rate is measured (charges_bench times each kind of work against
// its charge): a unit of work stands for about kQZMPPatternNanosecondsPerWork
// of the engine's time in an optimised build, a few plain evaluations.
//
// Compiling is charged before it is done, from the pattern's text: by its
// length, its sets (classes and property escapes, which the engine builds
// from Unicode data) and whether it folds case (which closes every set over
// case: a wide set is then hundreds of times as dear). What a compiled
// pattern holds is estimated the same way and held against the memory
// budget while the cache keeps it.
//
// A search is charged as it goes, from what the engine reports: before it
// starts, the engine's set-up; as it moves on, each unit it passes (the
// unit scanned, the literals it compares where one may begin, and, for a
// pattern whose loops scan on without saving a state (possessive, atomic
// or inside a lookaround), the rest of the text from each place tried);
// each whole step of saved states as it ends; and at its end the saves of
// its last part step, bounded from the pattern's shape over the text up to
// where it ended: a pattern whose quantifiers are kept apart by literals
// they cannot match saves a few states per unit, one with quantifiers side
// by side a power of the text's length, and one with a quantified group
// that holds a choice, or a back reference, a whole step's (a back
// reference, which may compare the whole text at each save, pays for its
// first step before it starts). So a search that stops at its first match
// pays for the text up to it, and the same search is always charged the
// same. The run's CPU net is looked at as the search goes.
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

inline constexpr std::uint64_t kQZMPPatternNanosecondsPerWork = 25;
// A search whose engine may scan far between the states it saves (a loop
// in a lookaround or an atomic group, a possessive loop, a back reference)
// reads a text longer than this in stretches of it, each charged as it is
// entered, and its CPU net looked at as they pass: what it may scan unseen
// between two saves is one stretch.
inline constexpr std::size_t kQZMPSearchStretchUnits = 64;

// What a pattern's text says it will cost.
struct QZMPPatternCost {
  // Instructions' worth of compiling it, and the part of it that builds
  // its sets (far cheaper per unit of work than reading its text).
  std::uint64_t compileWork = 0;
  std::uint64_t setWork = 0;
  // Bytes, at most, that its compiled form holds (and takes while it is
  // made).
  std::size_t compiledBytes = 0;
  // Slots of the engine's frame, which it copies as it saves its state.
  std::uint64_t frameSlots = 0;
  bool foldsCase = false;
  // Only the text's start can begin a match.
  bool anchored = false;
  // Saves may grow without a bound the text sets (a quantified group that
  // holds a choice, a back reference, free spacing): a whole step's.
  bool unbounded = false;
  // One operation may compare the whole text (a back reference), or scan
  // it without saving a state (a possessive quantifier, an atomic group).
  bool comparesText = false;
  bool scansWithoutSaving = false;
  // The back references, and the pattern's length, when none of them
  // stands inside a group and no atom finds grapheme clusters: then every
  // group's match is runs of loop members between at most as many single
  // atoms as the pattern has units, and a reference compares no more.
  std::uint32_t references = 0;
  std::size_t referencedUnitsBound = 0;
  // Alternatives and quantifiers, and how many quantifiers follow another
  // with nothing between that the first cannot match.
  std::uint32_t alternatives = 0;
  std::uint32_t quantifiers = 0;
  std::uint32_t adjacentQuantifiers = 0;
  // Grapheme clusters ("\\X") a try at one place may find, each found by
  // a break iterator run over the text (a counted one as many times).
  std::uint64_t clusters = 0;
  // The longest run of elements that are neither literals nor loops (any
  // unit, classes, groups, assertions): the engine steps through them at
  // every place it tries, as far as the text goes, without saving a state.
  std::size_t longestUnguarded = 0;
  // The longest run of literal units, and the ASCII units such a run may
  // start with (both cases when the pattern folds case).
  std::size_t longestLiteral = 0;
  std::uint64_t literalStarts[2] = {0, 0};
  bool literalStartsBeyondAscii = false;
  // Every match begins with one of those literal units: the engine tries
  // only the places where one stands.
  bool literalLed = false;
  // The pattern begins with a loop that must match at least once (its
  // ASCII members; every unit beyond ASCII counts as one), and the literal
  // after it that it cannot match, if any (0: none): the engine tries it
  // only in runs of its members, and the rest of the pattern only where
  // such a run ends before that literal.
  bool leadingLoop = false;
  std::uint64_t leadingSet[2] = {0, 0};
  char16_t separator = 0;
  // The ASCII units some loop of the pattern may match (every unit beyond
  // ASCII counts as one): a loop saves a state per unit of a run of them.
  std::uint64_t loopMembers[2] = {0, 0};

  // Read in time linear in the pattern's length.
  static QZMPPatternCost of(std::u16string_view pattern);
  // What compiling any pattern of that length costs at least (its
  // compileWork is never less).
  static std::uint64_t leastCompileWork(std::size_t units);
  // A search of the text is charged as it goes, in instructions' worth:
  // before it starts, the engine's set-up (and, for a pattern one of whose
  // saves may compare the whole text, the saves of the first step); then
  // the units it moves over, each whole step, and at its end the saves of
  // its last part step, over the text up to where it ended. The parts:
  std::uint64_t startWork(std::u16string_view text) const;
  // 64ths of an instruction's worth of moving over the units [from, to):
  // each scanned, the literal compared where it may begin, and for a
  // pattern that scans without saving the rest of the text from each
  // place a match may start (what a search read in stretches scans is
  // charged as it enters them instead), and the grapheme clusters a try
  // finds at each such place.
  std::uint64_t passedWork(std::u16string_view text, std::size_t from, std::size_t to) const;
  // 64ths: the saves of a search that ended at `end`.
  std::uint64_t savesWork(std::u16string_view text, std::size_t end) const;
  // Each whole step, over the text.
  std::uint64_t stepWork(std::u16string_view text) const;
  // The units of the text one back reference may compare at most.
  std::uint64_t comparedUnits(std::u16string_view text) const;
  // The whole charge of a search that ended at `end` (its match's end, or
  // the text's length), its whole steps apart.
  std::uint64_t searchWork(std::u16string_view text, std::size_t end) const;
  std::uint64_t searchWork(std::u16string_view text) const { return searchWork(text, text.size()); }
  // The states the search may save before its first step ends.
  std::uint64_t firstStepSaves(std::u16string_view text) const;
  // Whether a search over a text of that length reads it in stretches.
  bool readsInStretches(std::size_t textLength) const {
    return (scansWithoutSaving || comparesText) && textLength > kQZMPSearchStretchUnits;
  }

 private:
  // The units of the text a literal of the pattern may begin with.
  std::uint64_t literalPlaces(std::u16string_view text) const;
  // The places in a text where a match may start, given those units.
  std::uint64_t placesToStart(std::size_t textLength, std::uint64_t literals) const;
  // The states saved before the first step ends by a search that ended at
  // `end`, and from so many places.
  std::uint64_t firstStepSaves(std::u16string_view text, std::size_t end) const;
  std::uint64_t firstStepSaves(std::u16string_view text, std::size_t end, std::uint64_t starts) const;
  // The longest run of units some loop may match that starts before `end`.
  std::size_t longestLoopRun(std::u16string_view text, std::size_t end) const;
  bool mayStartLiteral(char16_t unit) const;
  // Whether a match may start at that place of the text.
  bool mayStartAt(std::u16string_view text, std::size_t at) const;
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
