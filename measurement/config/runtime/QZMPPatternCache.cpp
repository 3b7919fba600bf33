#include "measurement/config/runtime/QZMPPatternCache.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "measurement/config/runtime/QZMPMeter.h"

namespace {

using foundation::RegularExpression;

// Compiling (measured): a little for any pattern, a share per unit (more
// when it folds case), and the sets. A class of plain characters is cheap;
// a wide one (escapes, named classes, wide ranges) or a property is built
// from Unicode data; folding case closes every set over case, some ten
// times as dear for a set like \w or \p{L}, and up to sixty times for
// one over (nearly) everything: complements, any property, the widest
// ranges.
constexpr std::uint64_t kCompileWork = 64;
constexpr std::uint64_t kCompileWorkPerUnit = 3;
constexpr std::uint64_t kCompileWorkPerFoldedUnit = 8;
constexpr std::uint64_t kCompileWorkPerPlainClass = 128;
constexpr std::uint64_t kCompileWorkPerWideSet = 4096;
constexpr std::uint64_t kCompileWorkPerFoldedWideSet = 50000;
constexpr std::uint64_t kCompileWorkPerFoldedHugeSet = 240000;
// What a unit of that work may take at most, the engine's
// allocations and a loaded machine included, and the work from which
// compiling looks at the net before it begins. Reading the text (measured:
// 0.6 us a unit in a sanitised build, where every allocation of the engine
// is checked) and building sets (11-37 ns a unit in the clang build, up to
// 70 in gcc's, up to 30 in an optimised build, whatever the kind) are
// apart, each with room for five times its dearest kind: priced at the
// first rate, a pattern of a few folded classes that compiles in
// milliseconds would be refused as if it took seconds.
#if !defined(__OPTIMIZE__) || defined(QZMP_SANITIZED_BUILD)
constexpr std::uint64_t kCompileNanosecondsPerWork = 3000;
constexpr std::uint64_t kSetNanosecondsPerWork = 350;
#else
constexpr std::uint64_t kCompileNanosecondsPerWork = 100;
constexpr std::uint64_t kSetNanosecondsPerWork = 150;
#endif
constexpr std::uint64_t kCompiledWithALookFromWork = 4096;
// What a compiled pattern holds, and takes while it is made: a little, a
// share per unit, each set's ranges and tables, and for the first set
// built from Unicode data the data it is built from.
constexpr std::size_t kCompiledBytes = 4 << 10;
constexpr std::size_t kCompiledBytesPerUnit = 128;
constexpr std::size_t kCompiledBytesPerPlainClass = 4 << 10;
constexpr std::size_t kCompiledBytesPerWideSet = 32 << 10;
constexpr std::size_t kCompiledBytesForUnicodeData = 96 << 10;
// Ranges at least this wide make a class wide, and, folded, huge.
constexpr char32_t kWideRange = 256;
constexpr char32_t kHugeRange = 4096;
// Kept patterns hold at most this much; a larger one is compiled for each
// search.
constexpr std::size_t kCachedBytes = std::size_t{1} << 20;
// The engine's backtracking stack at its limit, and its matcher, held while
// a search goes on.
constexpr std::size_t kSearchBytes = (std::size_t{1} << 20) + (8 << 10);
// The engine's own limit of steps: past what the work ceiling of the
// default limit pays for (and the CPU net allows), so that a search a run
// goes on with ends by the run's budgets, with their code.
constexpr int kSearchStepsAtMost = 4000;

// Searching (measured), in 64ths of an instruction's worth: the engine's
// set-up for a search; each unit of text scanned for a place to start;
// each literal unit compared, plain and folded; each state saved, and each
// slot of the frame it copies; each unit a back reference compares or a
// possessive loop scans.
constexpr std::uint64_t kSearchSetUp = 16 * 64;
constexpr std::uint64_t kPerUnitScanned = 8;
constexpr std::uint64_t kPerLiteralUnit = 2;
constexpr std::uint64_t kPerFoldedLiteralUnit = 16;
constexpr std::uint64_t kPerSave = 32;
constexpr std::uint64_t kPerFrameSlot = 2;
// Each grapheme cluster looked for, which the engine asks a break iterator
// for: some fourteen times a unit scanned.
constexpr std::uint64_t kPerCluster = 112;
constexpr std::uint64_t kSavesPerStep = RegularExpression::kOperationsPerStep;
// Runs of elements that are neither literals nor loops shorter than this
// are within what a place's scan is charged.
constexpr std::size_t kUnguardedFree = 16;

bool isDigitOneToNine(char16_t unit) { return unit >= u'1' && unit <= u'9'; }
bool isOneOf(char16_t unit, std::u16string_view units) { return units.find(unit) != std::u16string_view::npos; }
char16_t asciiLower(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? unit + 32 : unit; }
bool isAsciiAlphanumeric(char16_t unit) {
  return (unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z');
}

// The flags of an inline flag group "(?flags)" or "(?flags:" starting at
// `at` (just past "(?"), or an empty view when there is none.
std::u16string_view inlineFlags(std::u16string_view pattern, std::size_t at) {
  std::size_t end = at;
  while (end < pattern.size() && isOneOf(pattern[end], u"imsxwuUd-")) ++end;
  return end < pattern.size() && (pattern[end] == u')' || pattern[end] == u':') ? pattern.substr(at, end - at)
                                                                                 : std::u16string_view();
}

// The units an escape starting at `at` (a backslash) takes.
std::size_t escapeLength(std::u16string_view pattern, std::size_t at) {
  if (at + 1 >= pattern.size()) return 1;
  const char16_t kind = pattern[at + 1];
  std::size_t end = at + 2;
  if (isOneOf(kind, u"pPNx") && end < pattern.size() && pattern[end] == u'{') {
    while (end < pattern.size() && pattern[end] != u'}') ++end;
    return std::min(end + 1, pattern.size()) - at;
  }
  if (kind == u'p' || kind == u'P') return std::min<std::size_t>(3, pattern.size() - at);
  const std::size_t digits = kind == u'x' ? 2 : kind == u'u' ? 4 : kind == u'U' ? 8 : kind == u'c' ? 1 : 0;
  return std::min(end + digits, pattern.size()) - at;
}

// The literal unit an escape stands for, or 0 when it stands for a set, an
// anchor or a code point written in hexadecimal (read as any unit).
char16_t escapedLiteral(char16_t kind) {
  if (isAsciiAlphanumeric(kind)) {
    switch (kind) {
      case u't': return u'\t';
      case u'n': return u'\n';
      case u'r': return u'\r';
      case u'f': return u'\f';
      case u'e': return 0x1B;
      case u'a': return 0x07;
      default: return 0;
    }
  }
  return kind;
}

// An atom a quantifier may follow, as far as another atom may tell what it
// matches.
struct Atom {
  enum class Kind : std::uint8_t { literal, set, classText, any } kind = Kind::any;
  char16_t unit = 0;       // literal
  char16_t setKind = 0;    // set: the escape's letter
  std::u16string_view text;  // classText: between the brackets
};

// The ASCII units an atom may match (erring towards yes), found in one pass
// over it, so that a pattern is read in time linear in its length.
struct AsciiSet {
  std::uint64_t bits[2] = {0, 0};

  static AsciiSet all() { return {{~std::uint64_t{0}, ~std::uint64_t{0}}}; }
  bool has(char16_t unit) const { return unit >= 0x80 || ((bits[unit >> 6] >> (unit & 63)) & 1) != 0; }
  void add(char16_t unit) {
    if (unit < 0x80) bits[unit >> 6] |= std::uint64_t{1} << (unit & 63);
  }
  // The units low to high (as far as ASCII goes).
  void addRange(char16_t low, char16_t high) {
    for (int word = 0; word < 2; ++word) {
      const int first = std::max<int>(low, word * 64), last = std::min<int>(high, word * 64 + 63);
      if (first > last) continue;
      const int width = last - first + 1;
      const std::uint64_t run = width == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << width) - 1);
      bits[word] |= run << (first - word * 64);
    }
  }
  // And the other case of every letter in it.
  void addOtherCases() {
    const std::uint64_t upper = (bits[1] >> 1) & ((std::uint64_t{1} << 26) - 1);  // A-Z at 65
    const std::uint64_t lower = (bits[1] >> 33) & ((std::uint64_t{1} << 26) - 1);  // a-z at 97
    bits[1] |= lower << 1 | upper << 33;
  }
};

// The ASCII members of the sets \\w \\d \\s \\h \\v (any other: all).
void addSetMembers(AsciiSet& set, char16_t kind) {
  switch (kind) {
    case u'w': set.addRange(u'0', u'9'); set.addRange(u'a', u'z'); set.addRange(u'A', u'Z'); set.add(u'_'); break;
    case u'd': set.addRange(u'0', u'9'); break;
    case u's': set.add(u' '); set.addRange(u'\t', u'\r'); break;
    case u'h': set.add(u' '); set.add(u'\t'); break;
    case u'v': set.addRange(u'\n', u'\r'); break;
    default: set = AsciiSet::all(); break;
  }
}

// The members of a class's contents, and whether they are exact over ASCII
// (only literals, ranges and the sets \\d \\s \\w \\h \\v), which its
// complement needs.
AsciiSet classMembers(std::u16string_view text, bool foldsCase, bool* exact) {
  AsciiSet set;
  *exact = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t low = text[i];
    // Nested sets and set operations ("&&", "--").
    if (low == u'[' || (i + 1 < text.size() && (low == u'&' || low == u'-') && text[i + 1] == low)) {
      return AsciiSet::all();
    }
    if (low == u'\\') {
      if (i + 1 >= text.size()) return AsciiSet::all();
      const char16_t kind = text[i + 1];
      if (isOneOf(kind, u"wdshv")) {
        addSetMembers(set, kind);
        i += 1;
        continue;
      }
      low = escapedLiteral(kind);
      if (low == 0) return AsciiSet::all();
      i += 1;
    }
    if (i + 2 < text.size() && text[i + 1] == u'-') {
      char16_t high = text[i + 2];
      if (high == u'\\') {
        if (i + 3 >= text.size() || (high = escapedLiteral(text[i + 3])) == 0) return AsciiSet::all();
        ++i;
      }
      i += 2;
      if (foldsCase && (low >= 0x80 || high >= 0x80)) return AsciiSet::all();
      set.addRange(low, high);
      if (foldsCase) set.addRange(asciiLower(low), asciiLower(high));
      continue;
    }
    if (low >= 0x80) return AsciiSet::all();
    set.add(low);
  }
  if (foldsCase) set.addOtherCases();
  *exact = true;
  return set;
}

AsciiSet asciiMembers(const Atom& atom, bool foldsCase) {
  AsciiSet set;
  switch (atom.kind) {
    case Atom::Kind::literal:
      if (atom.unit >= 0x80) return AsciiSet::all();
      set.add(atom.unit);
      if (foldsCase) set.addOtherCases();
      return set;
    case Atom::Kind::set:
      addSetMembers(set, atom.setKind);
      return set;
    case Atom::Kind::any:
      return AsciiSet::all();
    case Atom::Kind::classText:
      break;
  }
  const bool negated = !atom.text.empty() && atom.text[0] == u'^';
  bool exact = false;
  set = classMembers(negated ? atom.text.substr(1) : atom.text, foldsCase, &exact);
  if (!negated) return set;
  // The complement, over ASCII, of contents known exactly; units beyond
  // ASCII are always taken as members.
  if (!exact) return AsciiSet::all();
  return {{~set.bits[0], ~set.bits[1]}};
}

// The code point of "\\xhh", "\\x{h...}", "\\uhhhh" or "\\Uhhhhhhhh" (0 when it
// spells none).
char32_t writtenCodePoint(std::u16string_view escape) {
  char32_t value = 0;
  for (std::size_t i = 2; i < escape.size(); ++i) {
    const char16_t digit = escape[i];
    if (digit == u'{' || digit == u'}') continue;
    const int nibble = digit >= u'0' && digit <= u'9'   ? digit - u'0'
                       : digit >= u'a' && digit <= u'f' ? digit - u'a' + 10
                       : digit >= u'A' && digit <= u'F' ? digit - u'A' + 10
                                                        : -1;
    if (nibble < 0 || value > 0x10FFFF) return 0;
    value = value * 16 + static_cast<char32_t>(nibble);
  }
  return value > 0x10FFFF ? 0x10FFFF : value;
}

// How dear a class is to build: its kind and, when it is wide, whether
// folding makes it huge.
struct ClassWeight {
  bool wide = false;
  bool huge = false;
  // The sets the engine builds from Unicode data for it: each property,
  // name and nested set is one.
  std::uint64_t builtSets = 0;
};

ClassWeight weighClass(std::u16string_view text) {
  ClassWeight weight;
  constexpr char32_t kNone = 0xFFFFFFFF;
  char32_t previous = kNone;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit == u'\\' && i + 1 < text.size()) {
      const char16_t kind = text[i + 1];
      // White space (\\s, \\v) is a few dozen code points: folded or not,
      // as cheap as a class of plain characters.
      if (isOneOf(kind, u"wdh")) weight.wide = true;
      if (isOneOf(kind, u"WDSHVpPNX")) weight.wide = weight.huge = true;
      if (isOneOf(kind, u"pPN")) ++weight.builtSets;
      const std::size_t length = escapeLength(text, i);
      previous = kind == u'x' || kind == u'u' || kind == u'U' ? writtenCodePoint(text.substr(i, length))
                 : escapedLiteral(kind) != 0                   ? escapedLiteral(kind)
                                                               : kNone;
      i += length - 1;
      continue;
    }
    if (unit == u'[') {  // a nested set or a named class
      weight.wide = weight.huge = true;
      ++weight.builtSets;
    }
    if (unit == u'-' && previous != kNone && i + 1 < text.size()) {
      char32_t high = text[i + 1];
      if (high == u'\\' && i + 2 < text.size()) {
        const std::size_t length = escapeLength(text, i + 1);
        high = isOneOf(text[i + 2], u"xuU") ? writtenCodePoint(text.substr(i + 1, length)) : escapedLiteral(text[i + 2]);
        if (high == 0) high = 0x10FFFF;
      }
      const char32_t width = high >= previous ? high - previous : 0;
      if (width >= kWideRange) weight.wide = true;
      if (width >= kHugeRange) weight.huge = true;
    }
    previous = unit;
  }
  return weight;
}

// Where a class starting at `at` (its bracket) ends: just past its closing
// bracket, or the pattern's end.
std::size_t classEnd(std::u16string_view pattern, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i < pattern.size(); ++i) {
    const char16_t unit = pattern[i];
    if (unit == u'\\') {
      i += escapeLength(pattern, i) - 1;
    } else if (unit == u'[') {
      ++depth;
      // A bracket just after the opening one (or its caret) is a member.
      if (i + 1 < pattern.size() && pattern[i + 1] == u']' && depth == 1) ++i;
      else if (i + 2 < pattern.size() && pattern[i + 1] == u'^' && pattern[i + 2] == u']' && depth == 1) i += 2;
    } else if (unit == u']' && --depth == 0) {
      return i + 1;
    }
  }
  return pattern.size();
}

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

}  // namespace

QZMPPatternCost QZMPPatternCost::of(std::u16string_view pattern) {
  // Read for what the engine may make of it, erring towards the dear.
  QZMPPatternCost cost;
  std::uint64_t plainClasses = 0, wideSets = 0, hugeSets = 0, staticSets = 0;
  // What the compiled form holds grows by the class, not by its sets.
  std::uint64_t classSetsBeyondOne = 0;
  bool freeSpacing = false, multiline = false, topLevelAlternative = false, referenceInGroup = false;
  // Each group's sequence: whether a quantified atom is still to be kept
  // apart from the next by a literal it cannot match, and what it matches;
  // the choices inside it (alternatives and quantifiers), and of them the
  // quantifiers; whether it is a lookaround.
  struct Sequence {
    bool pending = false;
    AsciiSet quantified;
    std::uint32_t choices = 0;
    std::uint32_t loops = 0;
    // Whether every alternative so far begins with a literal it must
    // match (so that the engine tries it only where such a unit stands),
    // and whether the next atom begins one.
    bool literalLed = true;
    bool branchStart = true;
    bool lookaround = false;
  };
  // A deque: a pattern of many open groups never has them all moved at
  // once, a step no look at the net could cut short.
  std::deque<Sequence> groups(1);
  // Lookarounds among the open groups.
  std::size_t openLookarounds = 0;
  std::size_t literalRun = 0;
  // Elements since the last literal, loop or choice.
  std::size_t unguardedRun = 0;
  const auto unguarded = [&] { cost.longestUnguarded = std::max(cost.longestUnguarded, ++unguardedRun); };
  bool anchorSeen = false, anythingSeen = false;
  // The atom after the pattern's leading loop is still to come: a literal
  // the loop cannot match keeps the rest of the pattern to where the
  // loop's run ends.
  bool awaitingSeparator = false;

  const auto literalStart = [&](char16_t unit) {
    if (unit >= 0x80) {
      cost.literalStartsBeyondAscii = true;
    } else {
      cost.literalStarts[unit >> 6] |= std::uint64_t{1} << (unit & 63);
    }
  };

  std::size_t i = 0;
  while (i < pattern.size()) {
    // A long pattern takes a while to read: the run's net is looked at as
    // it goes, an element counted as the dozen units scanned it costs.
    QZMPMeter::step(16);
    const char16_t unit = pattern[i];
    Atom atom;
    bool isAtom = true, isGroupWithChoices = false, isGroupWithLoops = false, isGroup = false, groupLiteralLed = false,
         isLookaround = false, isCluster = false;
    std::size_t next = i + 1;
    if (unit == u'\\') {
      next = i + escapeLength(pattern, i);
      const char16_t kind = i + 1 < pattern.size() ? pattern[i + 1] : u'\\';
      if (isDigitOneToNine(kind) || kind == u'k') {
        cost.unbounded = cost.comparesText = true;
        ++cost.references;
        if (groups.size() > 1) referenceInGroup = true;
        atom.kind = Atom::Kind::any;
      } else if (isOneOf(kind, u"pPN")) {
        ++wideSets;
        if (kind == u'P' || (cost.foldsCase && next - i > 5)) ++hugeSets;
        atom.kind = Atom::Kind::any;
      } else if (isOneOf(kind, u"wWdDsShHvV")) {
        ++staticSets;
        atom = {Atom::Kind::set, 0, static_cast<char16_t>(asciiLower(kind) == kind ? kind : 0)};
        if (asciiLower(kind) != kind) atom.kind = Atom::Kind::any;
      } else if (kind == u'X') {
        isCluster = true;
        atom.kind = Atom::Kind::any;
      } else if (isOneOf(kind, u"bBAzZG")) {
        isAtom = false;
        if (!anythingSeen && (kind == u'A' || kind == u'G')) anchorSeen = true;
      } else if (kind == u'Q') {
        // Quoted text: literal units up to "\E".
        const std::size_t end = pattern.find(u"\\E", i + 2);
        const std::size_t stop = end == std::u16string_view::npos ? pattern.size() : end;
        for (std::size_t q = i + 2; q < stop; ++q) {
          if (literalRun++ == 0) literalStart(pattern[q]);
          cost.longestLiteral = std::max(cost.longestLiteral, literalRun);
        }
        groups.back().pending = false;  // a quoted separator would only lower the bound
        unguardedRun = 0;
        next = end == std::u16string_view::npos ? pattern.size() : end + 2;
        i = next;
        anythingSeen = true;
        continue;
      } else {
        const char16_t literal = escapedLiteral(kind);
        atom = literal != 0 ? Atom{Atom::Kind::literal, literal} : Atom{Atom::Kind::any};
      }
    } else if (unit == u'[') {
      next = classEnd(pattern, i);
      const std::u16string_view inside = pattern.substr(i + 1, next - i - (next > i + 1 && pattern[next - 1] == u']' ? 2 : 1));
      const ClassWeight weight = weighClass(inside);
      // Built one by one: a class of many properties costs each of them.
      const std::uint64_t sets = std::max<std::uint64_t>(weight.builtSets, 1);
      if (weight.huge && cost.foldsCase) {
        hugeSets += sets;
        wideSets += sets;
      } else if (weight.wide) {
        wideSets += sets;
      } else {
        ++plainClasses;
      }
      classSetsBeyondOne += sets - 1;
      atom = {Atom::Kind::classText, 0, 0, inside};
    } else if (unit == u'(') {
      isAtom = false;
      if (i + 1 < pattern.size() && pattern[i + 1] == u'?') {
        const char16_t kind = i + 2 < pattern.size() ? pattern[i + 2] : u')';
        if (kind == u'#') {
          const std::size_t end = pattern.find(u')', i);
          i = end == std::u16string_view::npos ? pattern.size() : end + 1;
          continue;
        }
        const std::u16string_view flags = inlineFlags(pattern, i + 2);
        const std::u16string_view on = flags.substr(0, flags.find(u'-'));
        cost.foldsCase = cost.foldsCase || on.find(u'i') != std::u16string_view::npos;
        freeSpacing = freeSpacing || flags.find(u'x') != std::u16string_view::npos;
        multiline = multiline || on.find(u'm') != std::u16string_view::npos;
        if (kind == u'>') cost.scansWithoutSaving = true;
        if (kind == u'<' && i + 3 < pattern.size() && !isOneOf(pattern[i + 3], u"=!")) ++cost.frameSlots;
        if (!flags.empty() || kind == u')' ) {
          const std::size_t close = i + 2 + flags.size();
          if (close < pattern.size() && pattern[close] == u')') {
            i = close + 1;  // flags alone: no group
            continue;
          }
        }
        // The group's contents begin past its opener ("(?:", "(?=",
        // "(?<=", "(?<name>", "(?i:"), which is no literal of it.
        if (!flags.empty()) {
          next = i + 3 + flags.size();
        } else if (kind == u'<' && i + 3 < pattern.size() && isOneOf(pattern[i + 3], u"=!")) {
          next = i + 4;
        } else if (kind == u'<' || kind == u'P') {
          const std::size_t close = pattern.find(u'>', i);
          next = close == std::u16string_view::npos ? pattern.size() : close + 1;
        } else {
          next = std::min(i + 3, pattern.size());
        }
      } else {
        ++cost.frameSlots;
      }
      groups.push_back({});
      groups.back().lookaround = i + 2 < pattern.size() && pattern[i + 1] == u'?' &&
                                 (isOneOf(pattern[i + 2], u"=!") ||
                                  (pattern[i + 2] == u'<' && i + 3 < pattern.size() && isOneOf(pattern[i + 3], u"=!")));
      openLookarounds += groups.back().lookaround;
      literalRun = 0;
      unguarded();
      anythingSeen = true;
      i = next;
      continue;
    } else if (unit == u')') {
      isGroup = true;
      if (groups.size() > 1) {
        const Sequence& closed = groups.back();
        const std::uint32_t inside = closed.choices, loops = closed.loops;
        isGroupWithChoices = inside > 0;
        isGroupWithLoops = loops > 0;
        groupLiteralLed = closed.literalLed && !closed.branchStart && !closed.lookaround;
        isLookaround = closed.lookaround;
        openLookarounds -= closed.lookaround;
        groups.pop_back();
        groups.back().choices += inside;
        groups.back().loops += loops;
      }
      atom.kind = Atom::Kind::any;
    } else if (unit == u'|') {
      isAtom = false;
      ++cost.alternatives;
      ++groups.back().choices;
      groups.back().pending = false;
      groups.back().branchStart = true;
      if (groups.size() == 1) topLevelAlternative = true;
      literalRun = 0;
      unguardedRun = 0;
      anythingSeen = true;
      i = next;
      continue;
    } else if (unit == u'^' || unit == u'$') {
      isAtom = false;
      if (unit == u'^' && !anythingSeen) anchorSeen = true;
    } else if (unit == u'.') {
      atom.kind = Atom::Kind::any;
    } else {
      atom = {Atom::Kind::literal, unit};
    }
    if (isAtom) anythingSeen = true;

    // A quantifier after it.
    std::size_t after = next;
    // Whether the atom may be matched more than once in a row.
    bool quantified = false, mayBeEmpty = false, unlimited = false, repeats = false;
    // The times the atom must be matched in a row.
    std::uint64_t fewest = 1;
    if (isAtom && after < pattern.size()) {
      const char16_t q = pattern[after];
      if (q == u'*' || q == u'+' || q == u'?') {
        quantified = true;
        mayBeEmpty = q != u'+';
        unlimited = repeats = q != u'?';
        ++after;
      } else if (q == u'{' && after + 1 < pattern.size() && pattern[after + 1] >= u'0' && pattern[after + 1] <= u'9') {
        // A counted loop: a choice unless its count is exact.
        ++cost.frameSlots;
        const std::size_t close = pattern.find(u'}', after);
        const std::u16string_view count =
            pattern.substr(after + 1, (close == std::u16string_view::npos ? pattern.size() : close) - after - 1);
        const std::size_t comma = count.find(u',');
        quantified = comma != std::u16string_view::npos;
        mayBeEmpty = count[0] == u'0';
        unlimited = !count.empty() && count.back() == u',';
        std::uint64_t most = 0;
        for (const char16_t digit : quantified ? count.substr(comma + 1) : count) {
          if (digit >= u'0' && digit <= u'9') most = std::min<std::uint64_t>(most * 10 + (digit - u'0'), 2);
        }
        fewest = 0;
        for (const char16_t digit : count.substr(0, comma)) {
          if (digit >= u'0' && digit <= u'9') fewest = std::min<std::uint64_t>(fewest * 10 + (digit - u'0'), 1 << 20);
        }
        repeats = unlimited || most > 1;
        after = close == std::u16string_view::npos ? pattern.size() : close + 1;
      }
      if (quantified && after < pattern.size()) {
        if (pattern[after] == u'+') cost.scansWithoutSaving = true;
        if (pattern[after] == u'+' || pattern[after] == u'?') ++after;
      }
      // A loop inside a lookaround scans on without saving states where
      // it can (as far as the text's end, at every place tried), and its
      // lookaround keeps none of what it saved.
      if (quantified && unlimited && openLookarounds > 0) {
        cost.scansWithoutSaving = true;
      }
    }
    // The clusters a try must find; a loop of them looks for one more at
    // each state it saves, charged with the saves.
    if (isCluster) cost.clusters = saturatingSum(cost.clusters, std::max<std::uint64_t>(fewest, 1));
    Sequence& sequence = groups.back();
    if (isAtom && sequence.branchStart) {
      const bool leads = (atom.kind == Atom::Kind::literal || (isGroup && groupLiteralLed)) && !mayBeEmpty;
      if (!leads) sequence.literalLed = false;
      sequence.branchStart = false;
      // A loop that must match at least once, first in the pattern.
      if (groups.size() == 1 && !topLevelAlternative && quantified && unlimited && !mayBeEmpty && !isGroup &&
          !cost.leadingLoop) {
        cost.leadingLoop = true;
        const AsciiSet members = asciiMembers(atom, cost.foldsCase);
        cost.leadingSet[0] = members.bits[0];
        cost.leadingSet[1] = members.bits[1];
        cost.loopMembers[0] |= members.bits[0];
        cost.loopMembers[1] |= members.bits[1];
        awaitingSeparator = true;
        i = after;
        ++cost.quantifiers;
        ++sequence.choices;
        ++sequence.loops;
        sequence.pending = true;
        sequence.quantified = members;
        literalRun = 0;
        continue;
      }
    }
    if (awaitingSeparator && isAtom && groups.size() == 1) {
      awaitingSeparator = false;
      if (!quantified && atom.kind == Atom::Kind::literal && sequence.pending &&
          (atom.unit >= 0x80 || !sequence.quantified.has(atom.unit))) {
        cost.separator = atom.unit;
      }
    }
    if (quantified) {
      ++cost.quantifiers;
      ++sequence.choices;
      ++sequence.loops;
      // A group of choices tried over and over may save states without a
      // bound the text sets; one tried at most once saves what its
      // choices do.
      if (isGroupWithChoices && repeats) cost.unbounded = true;
      if (sequence.pending) ++cost.adjacentQuantifiers;
      sequence.pending = true;
      sequence.quantified = asciiMembers(atom, cost.foldsCase);
      cost.loopMembers[0] |= sequence.quantified.bits[0];
      cost.loopMembers[1] |= sequence.quantified.bits[1];
    } else if (isAtom && !isLookaround) {
      // (A lookaround matches nothing: the sequence goes on from where it
      // stood, its own quantifiers counted inside it.)
      if (atom.kind == Atom::Kind::literal) {
        // A literal the quantified atom before it cannot match keeps them
        // apart.
        if (sequence.pending && atom.unit < 0x80 && !sequence.quantified.has(atom.unit)) {
          sequence.pending = false;
        }
      } else if (isGroupWithLoops) {
        // A group that may end with a quantifier of its own (one of
        // alternatives alone ends with one of them, which it tries once).
        if (sequence.pending) ++cost.adjacentQuantifiers;
        sequence.pending = true;
        sequence.quantified = AsciiSet::all();
      }
    }
    if (isAtom && (atom.kind == Atom::Kind::literal || quantified)) {
      unguardedRun = 0;
    } else {
      unguarded();
    }
    if (isAtom && atom.kind == Atom::Kind::literal) {
      if (literalRun++ == 0) literalStart(atom.unit);
      cost.longestLiteral = std::max(cost.longestLiteral, literalRun);
      if (quantified) literalRun = 0;
    } else if (isAtom) {
      literalRun = 0;
    }
    i = after;
  }
  // Under free spacing, whitespace and comments are not literals: the
  // shape read above says nothing of how a search runs.
  if (freeSpacing) cost.unbounded = true;
  // Folded, a literal may begin with either case of its first unit: marked
  // once the whole pattern is read, as a flag may come after a literal.
  if (cost.foldsCase) {
    for (char16_t letter = u'a'; letter <= u'z'; ++letter) {
      const char16_t upper = letter - 32;
      const bool either = ((cost.literalStarts[letter >> 6] >> (letter & 63)) & 1) != 0 ||
                          ((cost.literalStarts[upper >> 6] >> (upper & 63)) & 1) != 0;
      if (either) {
        cost.literalStarts[letter >> 6] |= std::uint64_t{1} << (letter & 63);
        cost.literalStarts[upper >> 6] |= std::uint64_t{1} << (upper & 63);
      }
    }
  }
  // A reference inside a group can make that group's match grow with each
  // nesting, and a cluster can take a whole run of marks.
  if (!referenceInGroup && cost.clusters == 0) cost.referencedUnitsBound = pattern.size();
  cost.anchored = anchorSeen && !topLevelAlternative && !multiline;
  cost.literalLed = groups.front().literalLed && !groups.front().branchStart;
  cost.leadingLoop = cost.leadingLoop && !topLevelAlternative;

  const std::uint64_t units = pattern.size();
  cost.setWork = plainClasses * kCompileWorkPerPlainClass +
                 (cost.foldsCase ? (wideSets - hugeSets) * kCompileWorkPerFoldedWideSet +
                                       hugeSets * kCompileWorkPerFoldedHugeSet
                                 : wideSets * kCompileWorkPerWideSet) +
                 staticSets * (cost.foldsCase ? kCompileWorkPerWideSet : kCompileWorkPerPlainClass);
  cost.compileWork = leastCompileWork(pattern.size()) +
                     (cost.foldsCase ? units * (kCompileWorkPerFoldedUnit - kCompileWorkPerUnit) : 0) + cost.setWork;
  const std::uint64_t builtSets = wideSets - classSetsBeyondOne + staticSets;
  cost.compiledBytes = kCompiledBytes + pattern.size() * kCompiledBytesPerUnit +
                       plainClasses * kCompiledBytesPerPlainClass + builtSets * kCompiledBytesPerWideSet +
                       (builtSets > 0 ? kCompiledBytesForUnicodeData : 0);
  // Each group and counted loop keeps slots in the frame the engine copies
  // as it saves its state.
  cost.frameSlots *= 2;
  return cost;
}

std::uint64_t QZMPPatternCost::leastCompileWork(std::size_t units) {
  return kCompileWork + saturatingProduct(units, kCompileWorkPerUnit);
}

bool QZMPPatternCost::mayStartLiteral(char16_t unit) const {
  // Folded, a literal that starts beyond ASCII may match ASCII text ("ss"
  // for sharp s, "k" for the Kelvin sign), and ASCII literals text beyond
  // it.
  if (foldsCase && literalStartsBeyondAscii) return true;
  if (unit >= 0x80) return foldsCase || literalStartsBeyondAscii;
  return ((literalStarts[unit >> 6] >> (unit & 63)) & 1) != 0;
}

std::uint64_t QZMPPatternCost::literalPlaces(std::u16string_view text) const {
  std::uint64_t places = 0;
  for (const char16_t unit : text) places += mayStartLiteral(unit);
  return places;
}

std::uint64_t QZMPPatternCost::placesToStart(std::size_t textLength, std::uint64_t literals) const {
  if (anchored) return 1;
  if (!literalLed) return textLength + 1;
  return literals;
}

std::uint64_t QZMPPatternCost::firstStepSaves(std::u16string_view text) const {
  return firstStepSaves(text, text.size());
}

std::uint64_t QZMPPatternCost::firstStepSaves(std::u16string_view text, std::size_t end) const {
  if (unbounded) return kSavesPerStep;
  const std::u16string_view before = text.substr(0, std::min(end, text.size()));
  return firstStepSaves(text, before.size(),
                        placesToStart(before.size(), literalLed && !anchored ? literalPlaces(before) : 0));
}

std::size_t QZMPPatternCost::longestLoopRun(std::u16string_view text, std::size_t end) const {
  const auto member = [&](char16_t unit) {
    return unit >= 0x80 || ((loopMembers[unit >> 6] >> (unit & 63)) & 1) != 0;
  };
  std::size_t longest = 0;
  for (std::size_t i = 0; i < std::min(end, text.size());) {
    std::size_t stop = i;
    while (stop < text.size() && member(text[stop])) ++stop;
    longest = std::max(longest, stop - i);
    i = stop + 1;
  }
  return longest;
}

std::uint64_t QZMPPatternCost::firstStepSaves(std::u16string_view whole, std::size_t end, std::uint64_t starts) const {
  if (unbounded) return kSavesPerStep;
  const std::u16string_view text = whole.substr(0, end);
  const std::uint64_t n = text.size();
  // At each place a match may start: a state for each alternative tried,
  // and for each of them a state per unit for each quantifier, as far as
  // the longest run of units a loop may match (from a place before the
  // search's end); one beside another, for each place the first may end.
  std::uint64_t saves = saturatingProduct(starts, std::uint64_t{alternatives} + 1);
  if (quantifiers == 0) return alternatives == 0 ? 0 : std::min(saves, kSavesPerStep);
  saves = saturatingProduct(saves, quantifiers);
  const std::uint64_t loopRun = longestLoopRun(whole, end);
  for (std::uint32_t power = 0; power <= adjacentQuantifiers && saves < kSavesPerStep; ++power) {
    saves = saturatingProduct(saves, loopRun + 1);
  }
  if (leadingLoop && adjacentQuantifiers == 0 && !anchored && saves > 0) {
    // Tried only in runs of the loop's members: from each place of a run
    // the loop saves a state per unit to the run's end; the rest of the
    // pattern is tried where the run ends before the literal that follows
    // the loop (or, without one, after each unit of the run), each of its
    // choices saving a state per unit left.
    const std::uint64_t rest = std::uint64_t{alternatives} + quantifiers - 1;
    const auto member = [&](char16_t unit) {
      return unit >= 0x80 || ((leadingSet[unit >> 6] >> (unit & 63)) & 1) != 0;
    };
    std::uint64_t inRuns = 0;
    for (std::size_t i = 0; i < n && inRuns < kSavesPerStep;) {
      if (!member(text[i])) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < n && member(text[end])) ++end;
      const std::uint64_t run = end - i;
      inRuns += run * (run + 1) / 2;
      if (rest > 0) {
        const bool followed = separator == 0 || (end < n && (text[end] >= 0x80 || separator >= 0x80 || text[end] == separator ||
                                                             (foldsCase && asciiLower(text[end]) == asciiLower(separator))));
        if (separator == 0) {
          inRuns = saturatingSum(inRuns, saturatingProduct(run * (run + 1) / 2,
                                                           saturatingProduct(rest, std::min(loopRun + 1, n - i + 1))));
        } else if (followed) {
          inRuns = saturatingSum(inRuns, saturatingProduct(run, saturatingProduct(rest, std::min(loopRun + 1, n - end + 1))));
        }
      }
      i = end;
    }
    saves = std::min(saves, inRuns);
  }
  return std::min(saves, kSavesPerStep);
}

namespace {

// 64ths of an instruction's worth of one saved state, with what the
// operations around it compare.
std::uint64_t perSave(const QZMPPatternCost& cost, std::size_t textLength, std::uint64_t compared,
                      std::uint64_t save = kPerSave) {
  const std::uint64_t literal = std::min<std::uint64_t>(cost.longestLiteral, textLength);
  return save + cost.frameSlots * kPerFrameSlot + (cost.clusters > 0 ? kPerCluster : 0) +
         literal * (cost.foldsCase ? kPerFoldedLiteralUnit : kPerLiteralUnit) + compared * kPerUnitScanned;
}

}  // namespace

bool QZMPPatternCost::mayStartAt(std::u16string_view text, std::size_t at) const {
  if (anchored) return at == 0;
  return !literalLed || mayStartLiteral(text[at]);
}

std::uint64_t QZMPPatternCost::passedWork(std::u16string_view text, std::size_t from, std::size_t to) const {
  const std::uint64_t n = text.size();
  to = std::min<std::size_t>(to, n);
  if (from >= to) return 0;
  const bool scansSeen = readsInStretches(text.size());
  std::uint64_t work = scansSeen ? 0 : (to - from) * kPerUnitScanned;
  const std::uint64_t literalRate = foldsCase ? kPerFoldedLiteralUnit : kPerLiteralUnit;
  const std::uint64_t literal = std::min<std::uint64_t>(longestLiteral, n);
  for (std::size_t at = from; at < to; ++at) {
    // A literal is compared as far as it goes where its first unit may
    // match, one unit elsewhere.
    if (longestLiteral > 0) {
      work = saturatingSum(work, literalRate * (1 + (mayStartLiteral(text[at]) ? literal : 0)));
    }
    if (scansWithoutSaving && !scansSeen && mayStartAt(text, at)) {
      work = saturatingSum(work, saturatingProduct(n - at, kPerUnitScanned));
    }
    // A long run of elements that are neither literals nor loops is stepped
    // through at every place tried, as far as the text goes.
    if (longestUnguarded >= kUnguardedFree && mayStartAt(text, at)) {
      work = saturatingSum(work, saturatingProduct(std::min<std::uint64_t>(longestUnguarded, n - at), kPerUnitScanned));
    }
    // A cluster takes a unit at least: no more are found than units left.
    if (clusters > 0 && mayStartAt(text, at)) {
      work = saturatingSum(work, saturatingProduct(std::min<std::uint64_t>(clusters, n - at + 1), kPerCluster));
    }
  }
  return work;
}

std::uint64_t QZMPPatternCost::savesWork(std::u16string_view text, std::size_t end) const {
  // A single save that may compare the whole text is paid for before the
  // search starts, the whole first step of them.
  if (comparesText) return 0;
  return saturatingProduct(firstStepSaves(text, end), perSave(*this, text.size(), 0));
}

std::uint64_t QZMPPatternCost::startWork(std::u16string_view text) const {
  std::uint64_t work = kSearchSetUp;
  if (comparesText) {
    work = saturatingSum(work, saturatingProduct(firstStepSaves(text), perSave(*this, text.size(), comparedUnits(text))));
  }
  return work / 64 + (work % 64 != 0);
}

std::uint64_t QZMPPatternCost::searchWork(std::u16string_view text, std::size_t end) const {
  const std::uint64_t work = saturatingSum(passedWork(text, 0, end), savesWork(text, end));
  return saturatingSum(startWork(text), work / 64 + (work % 64 != 0));
}

std::uint64_t QZMPPatternCost::stepWork(std::u16string_view text) const {
  const std::uint64_t work = saturatingProduct(kSavesPerStep, perSave(*this, text.size(), comparedUnits(text)));
  return work / 64 + (work % 64 != 0);
}

std::uint64_t QZMPPatternCost::comparedUnits(std::u16string_view text) const {
  if (!comparesText) return 0;
  if (referencedUnitsBound == 0) return text.size();
  // A run of loop members between each two single atoms, each atom a few
  // units at most (a folded one may match three, a code point is two);
  // each reference compares at most one group's match, folded each unit
  // of it as many as three of the text.
  const std::uint64_t runs = saturatingProduct(referencedUnitsBound + 1, longestLoopRun(text, text.size()) + 4);
  const std::uint64_t compared = saturatingProduct(saturatingProduct(references, runs), foldsCase ? 3 : 1);
  return std::min<std::uint64_t>(text.size(), compared);
}

namespace {

// A search's charge as it goes: the units it moves over (or, read in
// stretches, each stretch it enters), each step, and at its end the saves
// of its last part step, over the text up to where it ended. Work is
// handed to the meter in whole instructions as it mounts up; what is left
// is paid at the end, so that a search is charged the same however the
// engine reports it. The CPU net is looked at as the units pass (every few
// places: a place costs about what a look at the clock does, and one dear
// place has steps of its own), and at each step.
class SearchCharge final : public RegularExpression::SearchObserver {
 public:
  SearchCharge(const QZMPPatternCost& cost, std::u16string_view text)
      : cost_(cost),
        text_(text),
        step_(cost.stepWork(text)),
        inStretches_(cost.readsInStretches(text.size())) {}

  bool stepEnded() override {
    QZMPError refused;
    return QZMPMeter::mayWork(step_, refused) && QZMPMeter::mayGoOn();
  }

  bool reached(std::size_t position) override {
    position = std::min(position, text_.size());
    if (position <= passed_) return true;
    owed_ = saturatingSum(owed_, cost_.passedWork(text_, passed_, position));
    passed_ = position;
    return handOver() && (++places_ % kPlacesPerLook != 0 || QZMPMeter::mayGoOn());
  }

  std::size_t stretchUnits() const override { return inStretches_ ? kQZMPSearchStretchUnits : 0; }

  bool entered(std::size_t units) override {
    owed_ = saturatingSum(owed_, saturatingProduct(units, kPerUnitScanned));
    return handOver() && QZMPMeter::mayGoOn();
  }

  // The rest, once the search ended at `end` (its match's end, or the
  // text's): false when it takes the run past its ceiling.
  bool finish(std::size_t end, QZMPError& error) {
    if (!reached(end)) {
      error.set(QZMPMeter::current()->stopCode());
      return false;
    }
    owed_ = saturatingSum(owed_, cost_.savesWork(text_, end));
    return QZMPMeter::mayWork(owed_ / 64 + (owed_ % 64 != 0), error);
  }

 private:
  // Whole instructions of what is owed, once they are worth handing over.
  bool handOver() {
    if (owed_ < kHandOver) return true;
    QZMPError refused;
    if (!QZMPMeter::mayWork(owed_ / 64, refused)) return false;
    owed_ %= 64;
    return true;
  }

  static constexpr std::uint64_t kHandOver = 256 * 64;
  static constexpr std::size_t kPlacesPerLook = 16;
  const QZMPPatternCost& cost_;
  std::u16string_view text_;
  std::uint64_t step_;
  bool inStretches_;
  std::size_t passed_ = 0;
  std::size_t places_ = 0;
  std::uint64_t owed_ = 0;  // 64ths of an instruction's worth
};

}  // namespace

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

  // The share of compiling that grows with the pattern's length is paid
  // before its text is read for the rest.
  const std::uint64_t byLength = QZMPPatternCost::leastCompileWork(pattern.length());
  if (!QZMPMeter::mayWork(byLength, error)) return {};
  const QZMPPatternCost cost = QZMPPatternCost::of(pattern.view());
  // The engine compiles with no look at the net: a long pattern only when
  // its compiling fits. Asked before the rest is charged, as a compile the
  // net refuses is never done.
  if (cost.compileWork >= kCompiledWithALookFromWork &&
      !QZMPMeter::mayTakeLongStep(
          saturatingSum(saturatingProduct(cost.compileWork - cost.setWork, kCompileNanosecondsPerWork),
                        saturatingProduct(cost.setWork, kSetNanosecondsPerWork)))) {
    error.set(QZMPMeter::current()->stopCode());
    return {};
  }
  if (!QZMPMeter::mayWork(cost.compileWork - byLength, error) || !QZMPMeter::mayAllocate(cost.compiledBytes, error)) {
    return {};
  }
  QZMPMeter::noteAllocation(cost.compiledBytes);
  auto compiled = RegularExpression::make(pattern.view(), RegularExpression::Options{.timeLimit = kSearchStepsAtMost});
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
  if (!QZMPMeter::mayAllocate(kSearchBytes, error) || !QZMPMeter::mayWork(compiled.cost.startWork(text), error)) {
    return std::nullopt;
  }
  SearchCharge charge(compiled.cost, text);
  auto match = compiled.expression->firstRange(text, &charge);
  if (!match) {
    if (match.error().code == foundation::kRegularExpressionStopped) {
      const QZMPMeter* meter = QZMPMeter::current();
      error.set(meter != nullptr && meter->stopCode() ? meter->stopCode() : QZMPGlintErrorInstructionLimit);
    } else {
      error.set(match.error());
    }
    return std::nullopt;
  }
  if (!charge.finish(*match ? (*match)->location + (*match)->length : text.size(), error)) return std::nullopt;
  return *match;
}
