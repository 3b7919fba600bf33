/*
 * Tests the foundation string helpers against fixed tables and, for validation and counting,
 * against ICU's own UTF-8 conversion. The helpers covered are UTF-16 length, code-point count,
 * UTF-8 validity, truncation at character boundaries, conversion in both directions, Unicode case
 * mapping and folding, character classes, and reading text as a boolean. Each test stands alone,
 * and none depends on another's order.
 */
#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <string>

#include "platform/foundation/Strings.h"

namespace foundation {

namespace strings_test {
namespace {

TEST(Strings, LengthsCountUnitsAndCodePointsNotBytes) {
  // Each case gives both counts, and they differ from the byte count; for example "a😀b" is 1+2+1 =
  // 4 UTF-16 units but 3 code points.
  struct Case {
    std::string text;
    std::size_t utf16, codePoints;
  } cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"h\xC3\xA9", 2, 2},               // é: 2 bytes, 1 unit
      {"\xE2\x82\xAC", 1, 1},            // €: 3 bytes
      {"\xF0\x9F\x98\x80", 2, 1},        // 😀: a surrogate pair
      {"a\xF0\x9F\x98\x80" "b", 4, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16Length(c.text), c.utf16) << c.text;
    EXPECT_EQ(codePointCount(c.text), c.codePoints) << c.text;
    EXPECT_TRUE(isValidUTF8(c.text));
  }
}

// ASCII runs are taken in steps of eight bytes: whatever follows a run of
// any length, at any offset from the step, the answers are ICU's.
TEST(Strings, ASCIIRunsOfEveryLengthBeforeAnyCharacter) {
  // The tails mix well-formed characters, NUL and DEL with malformed sequences, so that both valid
  // and invalid text is checked right after every run length.
  const std::string tails[] = {"",
                               std::string(1, '\0'),
                               "\x7F",
                               "h\xC3\xA9",
                               "\xE2\x82\xAC",
                               "\xF0\x9F\x98\x80z",
                               "\xC3\x28",
                               "\xED\xA0\x80",
                               "\xFF",
                               "\xF0\x9F\x98",
                               "\xC3\xA9\x80"};
  // Runs 0 through 17 cover an empty run, runs shorter than one step, exactly one and two steps of
  // eight, and one byte past two steps.
  for (std::size_t run = 0; run <= 17; ++run) {
    for (const std::string& tail : tails) {
      const std::string text = std::string(run, 'a') + tail;
      UErrorCode status = U_ZERO_ERROR;
      int32_t units = 0;
      // With a null buffer and zero capacity ICU only measures the text; valid text that does not
      // fit reports U_BUFFER_OVERFLOW_ERROR and stores the needed length in units.
      u_strFromUTF8(nullptr, 0, &units, text.data(), static_cast<int32_t>(text.size()), &status);
      const bool valid = status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
      // tail refers to an element of tails, so the pointer difference is that element's index.
      SCOPED_TRACE(testing::Message() << run << " ASCII bytes, then tail " << &tail - tails);
      EXPECT_EQ(isValidUTF8(text), valid);
      if (!valid) continue;
      // The second call converts into a buffer of exactly the measured size, so that u_countChar32
      // can count code points in ICU's own UTF-16.
      std::u16string converted(static_cast<std::size_t>(units), u'\0');
      status = U_ZERO_ERROR;
      u_strFromUTF8(converted.data(), units, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
      EXPECT_EQ(utf16Length(text), static_cast<std::size_t>(units));
      EXPECT_EQ(codePointCount(text), static_cast<std::size_t>(u_countChar32(converted.data(), units)));
    }
  }
}

TEST(Strings, TruncationNeverSplitsACharacter) {
  const std::string text = "a\xF0\x9F\x98\x80" "b";
  EXPECT_EQ(truncatedToUTF16Units(text, 0), "");
  // 'a' takes one unit and the pair two, so a limit of 2 leaves room only for 'a'.
  EXPECT_EQ(truncatedToUTF16Units(text, 2), "a");  // the pair does not fit
  EXPECT_EQ(truncatedToUTF16Units(text, 3), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(truncatedToUTF16Units(text, 10), text);
  // Here the limit counts code points, so 2 keeps 'a' and the whole emoji.
  EXPECT_EQ(truncatedToCodePoints(text, 2), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(truncatedToCodePoints("h\xC3\xA9llo", 2), "h\xC3\xA9");
}

TEST(Strings, InvalidUTF8IsDetectedAndNotConverted) {
  for (std::string bad : {std::string("\xC3\x28"), std::string("\xED\xA0\x80"), std::string("\xFF"),
                          std::string("\xF0\x9F\x98")}) {
    EXPECT_FALSE(isValidUTF8(bad));
    EXPECT_FALSE(toUTF16(bad).has_value());
  }
  // A lone high surrogate has no UTF-8 form, so the conversion yields nothing.
  EXPECT_FALSE(fromUTF16(std::u16string(1, u'\xD800')).has_value());
  EXPECT_EQ(*fromUTF16(*toUTF16("a\xF0\x9F\x98\x80")), "a\xF0\x9F\x98\x80");
}

TEST(Strings, CaseMappingIsFullUnicode) {
  // Uppercasing ß expands it to "SS", so the result is longer than the input.
  EXPECT_EQ(uppercased("Stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(lowercased("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(lowercased("I", "tr"), "\xC4\xB1");  // dotless ı in Turkish
  EXPECT_EQ(lowercased("I"), "i");
  EXPECT_TRUE(equalsIgnoringCase("STRASSE", "stra\xC3\x9F" "e"));
  EXPECT_FALSE(equalsIgnoringCase("abc", "abd"));
  EXPECT_EQ(caseFolded("Stra\xC3\x9F" "E \xCE\xA3"), "strasse \xCF\x83");
  // Malformed UTF-8 gives no folded text at all, not a partial result.
  EXPECT_EQ(caseFolded("\xFF"), std::nullopt);
}

TEST(Strings, CharacterClassesFollowGeneralCategories) {
  struct Case {
    char32_t c;
    bool letter, nonBase, digit;
  } cases[] = {
      {U'a', true, false, false},
      {U'\u00E9', true, false, false},    // é, precomposed
      {U'\u0301', true, true, false},     // combining acute: a mark
      {U'\U0001D400', true, false, false},  // mathematical bold A, outside the basic plane
      {U'7', false, false, true},
      {U'\u0663', false, false, true},    // Arabic-Indic three
      {U'\u00B2', false, false, false},   // superscript two is No, not Nd
      {U'_', false, false, false},
      {U' ', false, false, false},
  };
  for (const auto& c : cases) {
    // Failures print the code point in hex, since many of these characters do not display.
    EXPECT_EQ(isLetterCharacter(c.c), c.letter) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(isNonBaseCharacter(c.c), c.nonBase) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(isDecimalDigitCharacter(c.c), c.digit) << std::hex << static_cast<unsigned>(c.c);
  }
}

TEST(Strings, TextReadsAsABooleanByItsFirstSignificantCharacter) {
  struct Case {
    const char* text;
    bool value;
  } cases[] = {
      {"YES", true}, {"yes", true}, {"true", true}, {"T", true}, {"1", true}, {"9 lives", true},
      {"  +007", true}, {"-1", true}, {"NO", false}, {"false", false}, {"0", false}, {"000", false},
      {"", false}, {"   ", false}, {"x", false}, {"+", false}, {"-0", false},
  };
  // Quoting the text makes failures for the empty and blank inputs visible.
  for (const auto& c : cases) EXPECT_EQ(textBoolValue(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace

}  // namespace strings_test

}  // namespace foundation
