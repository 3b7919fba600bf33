/*
 * UTF-8 and UTF-16 text helpers built on ICU: validation, length counts and truncation, conversion
 * between UTF-8, UTF-16 and UTF-32, case mapping and folding, character classes and a loose
 * reading of text as a boolean. Most UTF-8 walks go through forEachCodePoint, which decodes one
 * code point at a time and stops as soon as its callback returns false. Validation and the
 * counting functions first skip an ASCII prefix, since each ASCII byte is one code point and one
 * UTF-16 unit. Case mapping fills a buffer sized from the input, and on overflow regrows it once
 * to the length ICU reported and tries again. The mapping functions then return the input
 * unchanged on failure, while caseFolded returns nullopt.
 */
#include "platform/foundation/Strings.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/foundation/ProcessInfo.h"

namespace foundation {
namespace {

// Walks the code points of UTF-8 text; invalid sequences give a negative value.
template <class F>
void forEachCodePoint(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the sequence, or past the ill-formed bytes, and sets c negative when
    // they are ill-formed; f gets the sequence's start and the index after it, which the
    // truncation functions use as their cut point.
    U8_NEXT(s, i, length, c);
    if (!f(c, start, i)) return;
  }
}

// The bytes before the first that is not ASCII, each a code point of its
// own: names, keys and most values are all ASCII, and are walked eight bytes
// at a time.
std::size_t asciiPrefixLength(std::string_view text) {
  const char* bytes = text.data();
  std::size_t i = 0;
  // Each word is tested for the high bit in all eight bytes; the first word holding a non-ASCII
  // byte ends this loop, and the byte loop below finds the exact place. For "abcdefg" followed by
  // a two-byte sequence, the first word fails at i = 0 and the byte loop stops at 7.
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // Copying into a local word reads the bytes at any alignment.
    std::memcpy(&word, bytes + i, sizeof word);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < text.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

std::string mapCase(std::string_view text, const char* locale, bool upper) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open(locale, 0, &status), ucasemap_close);
  // A locale ICU cannot open leaves the text as it is rather than failing.
  if (U_FAILURE(status)) return std::string(text);
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    auto fn = upper ? ucasemap_utf8ToUpper : ucasemap_utf8ToLower;
    int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                   static_cast<int32_t>(text.size()), &status);
    // On overflow n is the full length needed, so the second attempt gets n + 1 bytes; if that
    // still fails, the loop ends and the input comes back unchanged.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

std::u16string mapCase(std::u16string_view text, const char* locale, bool upper) {
  const auto* source = reinterpret_cast<const UChar*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  // Full mapping can lengthen the text (up to three units per unit).
  std::u16string out(text.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    auto* target = reinterpret_cast<UChar*>(out.data());
    const auto capacity = static_cast<int32_t>(out.size());
    int32_t n = upper ? u_strToUpper(target, capacity, source, length, locale, &status)
                      : u_strToLower(target, capacity, source, length, locale, &status);
    // As in the UTF-8 version, n is the needed length, and a second overflow falls through to
    // returning the input.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, u'\0');
      continue;
    }
    if (U_FAILURE(status)) return std::u16string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::u16string(text);
}

}  // namespace

bool isValidUTF8(std::string_view text) {
  text.remove_prefix(asciiPrefixLength(text));
  bool valid = true;
  // The assignment's value is the callback's answer, so the walk stops at the first ill-formed
  // sequence.
  forEachCodePoint(text, [&](UChar32 c, int32_t, int32_t) { return (valid = c >= 0); });
  return valid;
}

std::size_t utf16Length(std::string_view text) {
  std::size_t n = asciiPrefixLength(text);
  forEachCodePoint(text.substr(n), [&](UChar32 c, int32_t, int32_t) {
    // A code point above U+FFFF takes a surrogate pair: "a" followed by an emoji counts 1 + 2 = 3
    // units.
    n += c > 0xFFFF ? 2 : 1;
    return true;
  });
  return n;
}

std::size_t codePointCount(std::string_view text) {
  std::size_t n = asciiPrefixLength(text);
  forEachCodePoint(text.substr(n), [&](UChar32, int32_t, int32_t) {
    ++n;
    return true;
  });
  return n;
}

std::string truncatedToUTF16Units(std::string_view text, std::size_t maxUnits) {
  std::size_t units = 0, end = 0;
  forEachCodePoint(text, [&](UChar32 c, int32_t, int32_t next) {
    std::size_t width = c > 0xFFFF ? 2 : 1;
    // The walk stops before any code point that would pass the budget, so a surrogate pair is
    // never split: with maxUnits 2 and "a" plus an emoji, 1 + 2 > 2 leaves end just after "a".
    if (units + width > maxUnits) return false;
    units += width;
    end = static_cast<std::size_t>(next);
    return true;
  });
  return std::string(text.substr(0, end));
}

std::string truncatedToCodePoints(std::string_view text, std::size_t maxCodePoints) {
  std::size_t count = 0, end = 0;
  forEachCodePoint(text, [&](UChar32, int32_t, int32_t next) {
    // With maxCodePoints 0 the first call stops the walk and the result is empty.
    if (count == maxCodePoints) return false;
    ++count;
    end = static_cast<std::size_t>(next);
    return true;
  });
  return std::string(text.substr(0, end));
}

std::optional<std::u16string> toUTF16(std::string_view text) {
  std::u16string out;
  bool valid = true;
  forEachCodePoint(text, [&](UChar32 c, int32_t, int32_t) {
    // Any ill-formed sequence makes the whole result nullopt, never a partial string.
    if (c < 0) return (valid = false);
    if (c > 0xFFFF) {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    return true;
  });
  if (!valid) return std::nullopt;
  return out;
}

std::optional<std::string> fromUTF16(std::u16string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    UChar32 c;
    U16_NEXT(text.data(), i, text.size(), c);
    // U16_NEXT yields an unpaired surrogate unit as itself, so such text gives nullopt; the
    // regular-expression code replaces them before converting.
    if (U_IS_SURROGATE(c)) return std::nullopt;
    appendUTF8(out, static_cast<char32_t>(c));
  }
  return out;
}

std::optional<std::u32string> toUTF32(std::string_view text) {
  std::u32string out;
  bool valid = true;
  forEachCodePoint(text, [&](UChar32 c, int32_t, int32_t) {
    if (c < 0) return (valid = false);
    out.push_back(static_cast<char32_t>(c));
    return true;
  });
  if (!valid) return std::nullopt;
  return out;
}

void appendUTF8(std::string& out, char32_t c) {
  std::uint8_t buffer[4];
  int32_t n = 0;
  UBool error = false;
  // U8_APPEND reports an error for a surrogate or a value above U+10FFFF; a fixed three-byte
  // sequence then goes in place of c.
  U8_APPEND(buffer, n, 4, static_cast<UChar32>(c), error);
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

std::string lowercased(std::string_view text, const char* locale) { return mapCase(text, locale, false); }
std::string uppercased(std::string_view text, const char* locale) { return mapCase(text, locale, true); }
std::u16string lowercased(std::u16string_view text, const char* locale) { return mapCase(text, locale, false); }
std::u16string uppercased(std::u16string_view text, const char* locale) { return mapCase(text, locale, true); }

std::string currentLocaleIdentifier() {
  // Language tags such as "en-US" become "en_US"; with no preferred languages the identifier is
  // empty.
  const std::vector<std::string> languages = Device::preferredLanguages();
  if (languages.empty()) return "";
  std::string identifier = languages.front();
  for (char& c : identifier) {
    if (c == '-') c = '_';
  }
  return identifier;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  auto ua = toUTF16(a), ub = toUTF16(b);
  // If either side is not valid UTF-8, only an exact byte match counts as equal.
  if (!ua || !ub) return a == b;
  UErrorCode status = U_ZERO_ERROR;
  int32_t order = u_strCaseCompare(reinterpret_cast<const UChar*>(ua->data()), static_cast<int32_t>(ua->size()),
                                   reinterpret_cast<const UChar*>(ub->data()), static_cast<int32_t>(ub->size()),
                                   U_FOLD_CASE_DEFAULT, &status);
  return U_SUCCESS(status) && order == 0;
}

bool isLetterCharacter(char32_t c) {
  // Marks (category M) count here as letters, so a combining accent passes this test as well as
  // isNonBaseCharacter.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

bool isNonBaseCharacter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

bool isDecimalDigitCharacter(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

std::optional<std::string> caseFolded(std::string_view text) {
  if (!isValidUTF8(text)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // An empty locale name with default folding gives the same result whatever the current locale.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                           ucasemap_close);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8FoldCase(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                      static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

bool textBoolValue(std::string_view text) {
  // Leading whitespace, one sign and leading zeros are skipped, then only Y, T (either case) or a
  // digit 1 to 9 means true: " +007" and "yes" are true, while "-0", "no" and "" are false.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i == text.size()) return false;
  char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace foundation
