// The interpreter's strings: immutable sequences of UTF-16 code units (what
// the language's lengths and indexes count), held in one allocation with a
// hash computed on first use. Text from the host arrives as UTF-8 and leaves
// as UTF-8; ill-formed sequences either way become U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "measurement/config/runtime/QZMPError.h"
#include "measurement/config/runtime/QZMPMeter.h"
#include "measurement/config/runtime/QZMPObject.h"

// The longest string a program can make, in code units.
inline constexpr std::size_t kQZMPMaxStringLength = std::size_t{1} << 22;

// Text being put together (joins, concatenations), its memory metered.
using QZMPTextBuffer = std::basic_string<char16_t, std::char_traits<char16_t>, QZMPMeteredAllocator<char16_t>>;
// Text appended to one, in stretches.
void QZMPAppendText(QZMPTextBuffer& to, std::u16string_view text);

class QZMPStringValue final : public QZMPObject {
 public:
  static constexpr QZMPValueKind kValueKind = QZMPValueKind::string;

  static QZMPRef<QZMPStringValue> withUTF16(std::u16string_view text);
  static QZMPRef<QZMPStringValue> withUTF8(std::string_view text);
  // Every byte must be ASCII (number formatting, fixed names).
  static QZMPRef<QZMPStringValue> withASCII(std::string_view text);
  static QZMPRef<QZMPStringValue> empty();
  // Text a program makes: beyond kQZMPMaxStringLength, or beyond what the
  // run going on may still allocate, sets code 20 (or 18) and gives the
  // empty string.
  static QZMPRef<QZMPStringValue> withUTF16(std::u16string_view text, QZMPError& error);
  static QZMPRef<QZMPStringValue> concatenate(std::u16string_view first, std::u16string_view second,
                                              QZMPError& error);

  std::u16string_view view() const { return {data(), length_}; }
  std::size_t length() const { return length_; }
  // Both read the whole text, which the run going on pays for (the hash
  // once).
  std::uint32_t hash() const { return hash_ != 0 ? hash_ : computeHash(); }
  std::string utf8() const;

  bool equals(const QZMPStringValue& other) const;
  bool equals(std::u16string_view text) const { return view() == text; }
  // Empty, or white space and line breaks only; the run going on pays for
  // the text read.
  bool isBlank() const;

  static void operator delete(void* memory);

 private:
  explicit QZMPStringValue(std::size_t length) : length_(static_cast<std::uint32_t>(length)) {}
  ~QZMPStringValue() override;
  static std::size_t bytesFor(std::size_t length) { return sizeof(QZMPStringValue) + (length + 1) * sizeof(char16_t); }
  static QZMPStringValue* allocate(std::size_t length);
  std::uint32_t computeHash() const;
  char16_t* data() { return reinterpret_cast<char16_t*>(this + 1); }
  const char16_t* data() const { return reinterpret_cast<const char16_t*>(this + 1); }

  std::uint32_t length_;
  mutable std::uint32_t hash_ = 0;  // 0 until computed
};

// -1, 0 or 1 as the first text is before, equal to or after the second,
// unit by unit; a long shared start is read in stretches.
int QZMPCompareTexts(std::u16string_view first, std::u16string_view second);

// The Unicode white-space and line-break set (categories Zs, Zl, Zp, the
// controls U+0009 to U+000D and U+0085).
bool QZMPIsWhiteSpace(char16_t unit);
std::u16string_view QZMPTrimWhiteSpace(std::u16string_view text);

// Names are hashed with SipHash-2-4 under a key drawn from the system's
// random source once per process: without the key no program can work out
// names that share a hash, however it chooses them.
std::uint32_t QZMPHashUTF16(std::u16string_view text);
std::uint64_t QZMPHashBytes(std::string_view bytes);
// For hash tables keyed by text a program chooses.
struct QZMPKeyedTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return QZMPHashBytes(text); }
};
std::u16string QZMPUTF16FromUTF8(std::string_view text);
std::string QZMPUTF8FromUTF16(std::u16string_view text);
