#include "platform/foundation/RegularExpression.h"

#include <unicode/uregex.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstring>

#include "platform/foundation/Strings.h"

namespace foundation {
namespace {

Error regexError(RegularExpressionError code, const std::string& what) {
  return Error(kRegularExpressionErrorDomain, code, what);
}

// A search's observer, and, when it asks for stretches, the text the
// engine reads through them. Once the observer says no, every read of the
// engine's own views of the text (the ones it makes as the text is set)
// finds the text's end, so that it unwinds at once to where it asks again
// (its next step or place), and the search ends stopped whatever it
// found. The views it makes later, for the break iterators of "\X" and of
// word boundaries, always read the text as it is: those keep what they
// read and must never see it change.
struct Watch {
  RegularExpression::SearchObserver* observer;
  std::u16string_view text;
  std::size_t stretch = 0;
  bool stopped = false;
  bool textSet = false;
};
// A view's mark (UText's provider field `a`): it reads the text as it is
// even once the search is stopped.
constexpr int64_t kTrueView = 1;

// Called by the match engine as each step ends, and as a search moves on.
UBool stepEnded(const void* context, int32_t) {
  auto* watch = static_cast<Watch*>(const_cast<void*>(context));
  if (!watch->stopped && !watch->observer->stepEnded()) watch->stopped = true;
  return !watch->stopped;
}
UBool reached(const void* context, int64_t position) {
  auto* watch = static_cast<Watch*>(const_cast<void*>(context));
  if (!watch->stopped && !watch->observer->reached(static_cast<std::size_t>(position))) watch->stopped = true;
  return !watch->stopped;
}

// The text as the engine reads it, one stretch at a time (a UText whose
// native indexes are the UTF-16 units'). A stretch boundary never falls
// inside a surrogate pair.
Watch& watchOf(const UText* ut) { return *static_cast<Watch*>(const_cast<void*>(ut->context)); }

std::size_t boundary(const Watch& watch, std::size_t k) {
  const std::size_t at = k * watch.stretch;
  if (at >= watch.text.size()) return watch.text.size();
  return at > 0 && U16_IS_LEAD(watch.text[at - 1]) && U16_IS_TRAIL(watch.text[at]) ? at + 1 : at;
}

void showStretch(UText* ut, std::size_t start, std::size_t limit, std::size_t at) {
  const Watch& watch = watchOf(ut);
  ut->chunkContents = reinterpret_cast<const UChar*>(watch.text.data()) + start;
  ut->chunkNativeStart = static_cast<int64_t>(start);
  ut->chunkNativeLimit = static_cast<int64_t>(limit);
  ut->chunkLength = static_cast<int32_t>(limit - start);
  ut->nativeIndexingLimit = ut->chunkLength;
  ut->chunkOffset = static_cast<int32_t>(at - start);
}

int64_t stretchedLength(UText* ut) { return static_cast<int64_t>(watchOf(ut).text.size()); }

UBool stretchedAccess(UText* ut, int64_t index, UBool forward) {
  Watch& watch = watchOf(ut);
  const std::size_t n = watch.text.size();
  if (watch.stopped && ut->a != kTrueView) {
    showStretch(ut, n, n, n);
    return false;
  }
  const std::size_t at = index < 0 ? 0 : std::min(static_cast<std::size_t>(index), n);
  const auto start = static_cast<std::size_t>(ut->chunkNativeStart);
  const auto limit = static_cast<std::size_t>(ut->chunkNativeLimit);
  const bool inside = forward ? at >= start && at < limit : at > start && at <= limit;
  if (!inside) {
    // The stretch holding the unit at `at` (forward) or before it.
    const std::size_t unit = forward ? std::min(at, n > 0 ? n - 1 : 0) : (at > 0 ? at - 1 : 0);
    std::size_t k = unit / watch.stretch;
    if (unit < boundary(watch, k)) --k;
    const std::size_t from = boundary(watch, k), to = boundary(watch, k + 1);
    const bool same = from == start && to == limit;
    if (!same && !watch.stopped && !watch.observer->entered(to - from)) {
      watch.stopped = true;
      if (ut->a != kTrueView) {
        showStretch(ut, n, n, n);
        return false;
      }
    }
    showStretch(ut, from, to, std::clamp(at, from, to));
  } else {
    ut->chunkOffset = static_cast<int32_t>(at - start);
  }
  return forward ? at < n : at > 0;
}

UText* stretchedClone(UText* dest, const UText* source, UBool, UErrorCode* status) {
  dest = utext_setup(dest, 0, status);
  if (U_FAILURE(*status)) return dest;
  void* extra = dest->pExtra;
  const int32_t flags = dest->flags;
  std::memcpy(static_cast<void*>(dest), source, sizeof(UText));
  dest->pExtra = extra;
  dest->flags = flags;
  if (watchOf(dest).textSet) dest->a = kTrueView;
  return dest;
}

int32_t stretchedExtract(UText* ut, int64_t start, int64_t limit, UChar* destination, int32_t capacity,
                         UErrorCode* status) {
  if (U_FAILURE(*status)) return 0;
  const std::u16string_view text = watchOf(ut).text;
  const auto n = static_cast<int64_t>(text.size());
  start = std::clamp<int64_t>(start, 0, n);
  limit = std::clamp<int64_t>(limit, start, n);
  const auto length = static_cast<int32_t>(limit - start);
  if (destination != nullptr) {
    std::memcpy(destination, text.data() + start, sizeof(UChar) * static_cast<std::size_t>(std::min(length, capacity)));
  }
  if (length > capacity) {
    *status = U_BUFFER_OVERFLOW_ERROR;
  } else if (length == capacity) {
    *status = U_STRING_NOT_TERMINATED_WARNING;
  } else {
    destination[length] = 0;
  }
  return length;
}

int64_t stretchedOffsetToNative(const UText* ut) { return ut->chunkNativeStart + ut->chunkOffset; }
int32_t stretchedNativeToOffset(const UText* ut, int64_t index) {
  return static_cast<int32_t>(index - ut->chunkNativeStart);
}
void stretchedClose(UText*) {}

const UTextFuncs kStretchedText = {
    sizeof(UTextFuncs), 0, 0, 0, stretchedClone, stretchedLength, stretchedAccess, stretchedExtract, nullptr, nullptr,
    stretchedOffsetToNative, stretchedNativeToOffset, stretchedClose, nullptr, nullptr, nullptr,
};

// Text for messages: unpaired surrogates become U+FFFD.
std::string printable(std::u16string_view units) {
  std::u16string copy(units);
  for (std::size_t i = 0; i < copy.size(); ++i) {
    const bool high = copy[i] >= 0xD800 && copy[i] <= 0xDBFF;
    if (high && i + 1 < copy.size() && copy[i + 1] >= 0xDC00 && copy[i + 1] <= 0xDFFF) {
      ++i;
    } else if (copy[i] >= 0xD800 && copy[i] <= 0xDFFF) {
      copy[i] = 0xFFFD;
    }
  }
  return fromUTF16(copy).value_or("");
}

}  // namespace

Result<std::shared_ptr<RegularExpression>> RegularExpression::compile(std::u16string_view units, std::string pattern,
                                                                      Options options) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  uint32_t flags = options.caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0;
  URegularExpression* compiled = uregex_open(reinterpret_cast<const UChar*>(units.data()),
                                             static_cast<int32_t>(units.size()), flags, &where, &status);
  if (U_FAILURE(status)) {
    if (compiled) uregex_close(compiled);
    return regexError(kRegularExpressionInvalidPattern, "invalid pattern \"" + pattern + "\": " +
                                                            u_errorName(status) + " at offset " +
                                                            std::to_string(where.offset));
  }
  return std::shared_ptr<RegularExpression>(new RegularExpression(std::move(pattern), options, compiled));
}

Result<std::shared_ptr<RegularExpression>> RegularExpression::make(std::string_view pattern, Options options) {
  auto units = toUTF16(pattern);
  if (!units) return regexError(kRegularExpressionInvalidText, "pattern is not valid UTF-8");
  return compile(*units, std::string(pattern), options);
}

Result<std::shared_ptr<RegularExpression>> RegularExpression::make(std::u16string_view pattern, Options options) {
  return compile(pattern, printable(pattern), options);
}

RegularExpression::~RegularExpression() { uregex_close(compiled_); }

void RegularExpression::loadUnicodeData() {
  static const bool loaded = [] {
    // A property of each kind of data (categories, scripts, binary and
    // enumerated properties, normalization, bidi, layout, names), and case
    // folding.
    const std::u16string_view patterns[] = {
        u"[\\p{L}\\p{Script=Greek}\\p{scx=Grek}\\p{Emoji}\\p{Extended_Pictographic}\\p{Bidi_Class=L}\\p{Bidi_M}"
        u"\\p{Lb=AL}\\p{Ea=W}\\p{nv=5}\\p{nt=De}\\p{ccc=230}\\p{lccc=230}\\p{tccc=230}\\p{NFD_QC=N}\\p{NFKD_QC=N}"
        u"\\p{NFC_QC=N}\\p{NFKC_QC=N}\\p{hst=L}\\p{Lowercase}\\p{Cased}\\p{Case_Ignorable}\\p{CWKCF}\\p{CWT}"
        u"\\p{InPC=Top}\\p{InSC=Vowel}\\p{vo=U}\\p{Comp_Ex}\\p{Segment_Starter}\\p{age=3.0}\\p{Block=Basic Latin}"
        u"\\p{jt=D}\\p{jg=Ain}\\p{WB=ALetter}\\p{SB=Up}\\p{GCB=L}\\p{dt=can}\\p{bpt=o}\\p{ID_Start}"
        u"\\N{LATIN SMALL LETTER A}\\w\\s\\d]",
        u"(?i)[\\p{L}]\\X\\b",
    };
    for (const std::u16string_view pattern : patterns) (void)make(pattern, Options{});
    return true;
  }();
  (void)loaded;
}

Result<std::optional<RegularExpression::Range>> RegularExpression::firstRange(std::u16string_view text,
                                                                              SearchObserver* observer) const {
  UErrorCode status = U_ZERO_ERROR;
  // Outlives the matcher, whose copies of the text refer to it.
  Watch watch{observer, text};
  UText stretched = UTEXT_INITIALIZER;
  // A compiled pattern is shared; each match works on its own clone.
  std::unique_ptr<URegularExpression, decltype(&uregex_close)> matcher(uregex_clone(compiled_, &status),
                                                                       uregex_close);
  if (U_FAILURE(status)) return regexError(kRegularExpressionInvalidPattern, u_errorName(status));
  uregex_setTimeLimit(matcher.get(), options_.timeLimit, &status);
  uregex_setStackLimit(matcher.get(), options_.stackLimitBytes, &status);
  if (observer) {
    uregex_setMatchCallback(matcher.get(), stepEnded, &watch, &status);
    uregex_setFindProgressCallback(matcher.get(), reached, &watch, &status);
    watch.stretch = observer->stretchUnits();
  }
  if (watch.stretch > 0 && text.size() > watch.stretch) {
    utext_setup(&stretched, 0, &status);
    stretched.pFuncs = &kStretchedText;
    stretched.context = &watch;
    // No stretch is shown yet: the engine's first read enters one.
    showStretch(&stretched, 0, 0, 0);
    uregex_setUText(matcher.get(), &stretched, &status);
    watch.textSet = true;
  } else {
    uregex_setText(matcher.get(), reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                   &status);
  }
  if (U_FAILURE(status)) return regexError(kRegularExpressionInvalidPattern, u_errorName(status));
  UBool found = uregex_findNext(matcher.get(), &status);
  if (status == U_REGEX_STOPPED_BY_CALLER || watch.stopped)
    return regexError(kRegularExpressionStopped, "pattern \"" + pattern_ + "\" stopped by its caller");
  if (status == U_REGEX_TIME_OUT)
    return regexError(kRegularExpressionTimedOut, "pattern \"" + pattern_ + "\" ran past its time limit");
  if (status == U_REGEX_STACK_OVERFLOW)
    return regexError(kRegularExpressionTooComplex, "pattern \"" + pattern_ + "\" ran past its stack limit");
  if (U_FAILURE(status)) return regexError(kRegularExpressionInvalidPattern, u_errorName(status));
  if (!found) return std::optional<Range>();
  int32_t start = uregex_start(matcher.get(), 0, &status);
  int32_t end = uregex_end(matcher.get(), 0, &status);
  if (U_FAILURE(status) || start < 0 || end < start) {
    return regexError(kRegularExpressionInvalidPattern, u_errorName(status));
  }
  return std::optional<Range>(Range{static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)});
}

Result<std::optional<RegularExpression::Match>> RegularExpression::firstMatch(std::string_view text) const {
  auto units = toUTF16(text);
  if (!units) return regexError(kRegularExpressionInvalidText, "text is not valid UTF-8");
  auto range = firstRange(*units);
  if (!range) return range.error();
  if (!range->has_value()) return std::optional<Match>();
  Match m;
  m.location = (*range)->location;
  m.length = (*range)->length;
  m.text = fromUTF16(std::u16string_view(units->data() + m.location, m.length)).value_or("");
  return std::optional<Match>(std::move(m));
}

Result<bool> RegularExpression::isFound(std::string_view text) const {
  auto match = firstMatch(text);
  if (!match) return match.error();
  return match->has_value();
}

}  // namespace foundation
