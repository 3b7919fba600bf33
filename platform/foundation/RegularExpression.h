// Regular expressions in ICU's syntax (the platform's). Every match runs
// under a time limit and a backtracking-stack limit, so a hostile pattern or
// text fails with an error instead of running without bound. Positions and
// lengths are in UTF-16 units. Safe to share between threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"

struct URegularExpression;

namespace foundation {

inline constexpr const char* kRegularExpressionErrorDomain = "RegularExpression";
enum RegularExpressionError {
  kRegularExpressionInvalidPattern = 1,
  kRegularExpressionTimedOut = 2,
  kRegularExpressionInvalidText = 3,  // not valid UTF-8
  kRegularExpressionTooComplex = 4,   // backtracking stack limit reached
  kRegularExpressionStopped = 5,      // its caller's step gate said no
};

class RegularExpression {
 public:
  struct Options {
    bool caseInsensitive = false;
    // In steps of ICU's match engine, each on the order of a millisecond.
    int timeLimit = 100;
    int stackLimitBytes = 1 << 20;
  };
  struct Range {
    std::size_t location = 0;  // UTF-16 units
    std::size_t length = 0;
  };
  struct Match {
    std::size_t location = 0;  // UTF-16 units
    std::size_t length = 0;
    std::string text;
  };

  static Result<std::shared_ptr<RegularExpression>> make(std::string_view pattern, Options options);
  static Result<std::shared_ptr<RegularExpression>> make(std::string_view pattern) { return make(pattern, Options{}); }
  // A pattern in UTF-16 (unpaired surrogates match themselves).
  static Result<std::shared_ptr<RegularExpression>> make(std::u16string_view pattern, Options options);
  ~RegularExpression();
  // Loads, once per process, the Unicode data the engine builds its sets
  // from: its first pattern, and the first to use each source of
  // properties, would otherwise load it (tens of milliseconds in all under
  // the address sanitiser), a cost no estimate of that pattern's own covers.
  static void loadUnicodeData();

  const std::string& pattern() const { return pattern_; }
  // The first match anywhere in the text, or nullopt.
  Result<std::optional<Match>> firstMatch(std::string_view text) const;
  // Whether the pattern matches somewhere in the text.
  Result<bool> isFound(std::string_view text) const;
  // Steps of the match engine (the unit of the time limit) are a fixed
  // count of its operations, so the same search always takes the same
  // number of them.
  static constexpr int kOperationsPerStep = 10000;
  // Told how a search goes, and asked whether it may go on: as each step
  // of the engine ends, and as the search moves on to the next place where
  // a match may start (in UTF-16 units; every place the engine passes, in
  // order). False stops the search with kRegularExpressionStopped.
  //
  // The engine counts its steps by the states it saves, and may scan far
  // between two saves (inside a lookaround or an atomic group, or comparing
  // a back reference). An observer that asks for stretches is handed the
  // text that many units at a time and told, as the engine moves into each
  // stretch (either way), how many units it holds: so the units the engine
  // reads are seen as it reads them, whatever it saves. A text no longer
  // than one stretch is handed whole, as without them.
  class SearchObserver {
   public:
    virtual bool stepEnded() = 0;
    virtual bool reached(std::size_t position) = 0;
    // Units per stretch; 0 for the whole text at once.
    virtual std::size_t stretchUnits() const { return 0; }
    virtual bool entered(std::size_t /*units*/) { return true; }

   protected:
    ~SearchObserver() = default;
  };
  // The first match in UTF-16 text.
  Result<std::optional<Range>> firstRange(std::u16string_view text, SearchObserver* observer = nullptr) const;

 private:
  RegularExpression(std::string pattern, Options options, URegularExpression* compiled)
      : pattern_(std::move(pattern)), options_(options), compiled_(compiled) {}
  static Result<std::shared_ptr<RegularExpression>> compile(std::u16string_view units, std::string pattern,
                                                            Options options);
  std::string pattern_;
  Options options_;
  URegularExpression* compiled_;
};

}  // namespace foundation
