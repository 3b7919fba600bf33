/*
 * Makes, compares, hashes and converts the runtime's string values. Each value is one metered
 * block, object and units together, ending in a terminator. The factories that take an error check
 * the length cap and QZMPMeter::mayAllocate before they allocate. Long copies and compares go in
 * stretches, with QZMPMeter::goOn between stretches. Hashes come from a keyed short hash drawn
 * once per process and are cached in the value, where 0 means not yet computed. UTF-8 is decoded
 * to UTF-16 with a replacement for each bad sequence, and encoded back with one for each lone
 * surrogate.
 */
#include "measurement/config/runtime/QZMPStringValue.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <utility>

#include <sodium.h>

namespace {

// A long text is copied in stretches.
void copyUnits(char16_t* to, const char16_t* from, std::size_t units) {
  // goOn runs before every stretch but the first: with a stretch of S units, 2S+1 units take three
  // memcpy calls, the last of one unit, and two goOn calls.
  for (std::size_t done = 0; done < units; done += kQZMPStretchItems) {
    if (done != 0) QZMPMeter::goOn();
    std::memcpy(to + done, from + done, std::min(units - done, kQZMPStretchItems) * sizeof(char16_t));
  }
}

}  // namespace

void QZMPAppendText(QZMPTextBuffer& to, std::u16string_view text) {
  // Grown once, as one append would grow it.
  to.reserve(to.size() + text.size());
  // substr clamps the last stretch to the units that are left, so no append takes more than
  // kQZMPStretchItems units.
  for (std::size_t done = 0; done < text.size(); done += kQZMPStretchItems) {
    if (done != 0) QZMPMeter::goOn();
    to.append(text.substr(done, kQZMPStretchItems));
  }
}

// Nothing here checks the length cap or the meter's allowance; the factories without an error call
// it directly. The terminator written at index `length` means the block from bytesFor(length) must
// hold one unit more than the text.
QZMPStringValue* QZMPStringValue::allocate(std::size_t length) {
  void* memory = QZMPMeter::allocate(bytesFor(length));
  auto* string = ::new (memory) QZMPStringValue(length);
  string->data()[length] = u'\0';
  return string;
}

// The meter learns of the release here, where the length is still known;
// the memory goes back below.
QZMPStringValue::~QZMPStringValue() { QZMPMeter::noteRelease(bytesFor(length_)); }

// Pairs with the placement new in allocate: the block goes back to the meter that gave it out,
// after the destructor has noted its size.
void QZMPStringValue::operator delete(void* memory) { QZMPMeter::giveBack(memory); }

QZMPRef<QZMPStringValue> QZMPStringValue::withUTF16(std::u16string_view text) {
  QZMPStringValue* string = allocate(text.size());
  QZMPRef<QZMPStringValue> made(string);
  copyUnits(string->data(), text.data(), text.size());
  return made;
}

// The byte count is charged here; the decoder also steps once for each sequence it reads.
QZMPRef<QZMPStringValue> QZMPStringValue::withUTF8(std::string_view text) {
  QZMPMeter::workOnText(text.size());
  return withUTF16(QZMPUTF16FromUTF8(text));
}

// Each byte is widened to one unit; the assert is checked only in debug builds, and allocate has
// already written the terminator.
QZMPRef<QZMPStringValue> QZMPStringValue::withASCII(std::string_view text) {
  QZMPStringValue* string = allocate(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    assert(static_cast<unsigned char>(text[i]) < 0x80);
    string->data()[i] = static_cast<char16_t>(text[i]);
  }
  return QZMPRef<QZMPStringValue>(string);
}

QZMPRef<QZMPStringValue> QZMPStringValue::empty() { return withUTF16({}); }

// On failure the result is an empty string, not null, so callers must test the error. A text one
// unit over kQZMPMaxStringLength sets TooLarge and allocates nothing more than that empty string.
QZMPRef<QZMPStringValue> QZMPStringValue::withUTF16(std::u16string_view text, QZMPError& error) {
  if (text.size() > kQZMPMaxStringLength) {
    error.set(QZMPGlintErrorTooLarge);
    return empty();
  }
  if (!QZMPMeter::mayAllocate(bytesFor(text.size()), error)) return empty();
  return withUTF16(text);
}

// The combined length is checked once, before allocation, and the second text is copied to start
// where the first ends.
QZMPRef<QZMPStringValue> QZMPStringValue::concatenate(std::u16string_view first, std::u16string_view second,
                                                      QZMPError& error) {
  if (first.size() + second.size() > kQZMPMaxStringLength) {
    error.set(QZMPGlintErrorTooLarge);
    return empty();
  }
  if (!QZMPMeter::mayAllocate(bytesFor(first.size() + second.size()), error)) return empty();
  QZMPStringValue* string = allocate(first.size() + second.size());
  QZMPRef<QZMPStringValue> made(string);
  copyUnits(string->data(), first.data(), first.size());
  copyUnits(string->data() + first.size(), second.data(), second.size());
  return made;
}

// hash_ is written from a const method, so it is mutable. Since QZMPHashUTF16 never returns 0, a
// stored hash is always told apart from none.
std::uint32_t QZMPStringValue::computeHash() const {
  QZMPMeter::workOnText(length_);
  hash_ = QZMPHashUTF16(view());
  return hash_;
}

std::string QZMPStringValue::utf8() const {
  QZMPMeter::workOnText(length_);
  return QZMPUTF8FromUTF16(view());
}

// A differing hash is trusted only when both sides hold a computed one. The step charge truncates,
// so a compare shorter than kQZMPCodeUnitsPerInstruction units costs no step.
bool QZMPStringValue::equals(const QZMPStringValue& other) const {
  if (this == &other) return true;
  if (length_ != other.length_) return false;
  if (hash_ != 0 && other.hash_ != 0 && hash_ != other.hash_) return false;
  // A long compare is one step: its units count toward the next look.
  const bool same = std::memcmp(data(), other.data(), length_ * sizeof(char16_t)) == 0;
  QZMPMeter::step(length_ / kQZMPCodeUnitsPerInstruction);
  return same;
}

// For two spaces, "ab" and one space, length 5 and kept 2: the charge is 5 - 2 + 1 = 4. For three
// spaces it is 3.
bool QZMPStringValue::isBlank() const {
  // Paid for as far as it is read: the white space at either end.
  const std::size_t kept = QZMPTrimWhiteSpace(view()).size();
  QZMPMeter::workOnText(length_ - kept + (kept != 0));
  return kept == 0;
}

// Units compare by code-unit value, so a surrogate sorts below U+E000 to U+FFFF. When a stretch
// differs, the inner scan stops within it. For "ab" against "abc" the common part matches and the
// shorter text gives -1.
int QZMPCompareTexts(std::u16string_view first, std::u16string_view second) {
  const std::size_t common = std::min(first.size(), second.size());
  for (std::size_t done = 0; done < common; done += kQZMPStretchItems) {
    if (done != 0) QZMPMeter::goOn();
    const std::size_t length = std::min(common - done, kQZMPStretchItems);
    if (std::memcmp(first.data() + done, second.data() + done, length * sizeof(char16_t)) == 0) continue;
    for (std::size_t at = done;; ++at) {
      if (first[at] != second[at]) return first[at] < second[at] ? -1 : 1;
    }
  }
  return first.size() == second.size() ? 0 : (first.size() < second.size() ? -1 : 1);
}

// Units up to space are white only for tab through carriage return and space itself; above that,
// the listed units and U+2000 to U+200A are white.
bool QZMPIsWhiteSpace(char16_t unit) {
  if (unit <= 0x20) return unit == 0x20 || (unit >= 0x09 && unit <= 0x0D);
  switch (unit) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return unit >= 0x2000 && unit <= 0x200A;
  }
}

// Each trimmed unit is one step. For an all-white text the first loop takes every unit and the
// second does not run.
std::u16string_view QZMPTrimWhiteSpace(std::u16string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && QZMPIsWhiteSpace(text[begin])) {
    ++begin;
    QZMPMeter::step();
  }
  while (end > begin && QZMPIsWhiteSpace(text[end - 1])) {
    --end;
    QZMPMeter::step();
  }
  return text.substr(begin, end - begin);
}

namespace {

struct HashKey {
  unsigned char bytes[crypto_shorthash_KEYBYTES];
};

// Drawn once, on first use, from the system's random source.
const HashKey& hashKey() {
  // A function-local static is built once even when threads race to it, so every hash in the
  // process uses one key.
  static const HashKey key = [] {
    HashKey made;
    // Fails only when the random source cannot be read, and then the draw
    // below ends the process rather than go on with a key anyone can guess.
    const int ready = sodium_init();
    static_cast<void>(ready);
    crypto_shorthash_keygen(made.bytes);
    return made;
  }();
  return key;
}

}  // namespace

// The key differs from process to process, so these hashes cannot be stored and compared across
// runs.
std::uint64_t QZMPHashBytes(std::string_view bytes) {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), hashKey().bytes);
  std::uint64_t hash;
  static_assert(sizeof hash == sizeof out);
  std::memcpy(&hash, out, sizeof hash);
  return hash;
}

// The units' raw bytes are hashed, so the result depends on the machine's byte order.
std::uint32_t QZMPHashUTF16(std::u16string_view text) {
  const std::uint64_t full =
      QZMPHashBytes(std::string_view(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t)));
  // Both halves, so the index's low bits and the filter's high bits each
  // see all of it; never 0, which marks "not computed".
  const auto hash = static_cast<std::uint32_t>(full ^ (full >> 32));
  return hash == 0 ? 1 : hash;
}

std::u16string QZMPUTF16FromUTF8(std::string_view text) {
  std::u16string out;
  // A UTF-16 result never has more units than the input has bytes.
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    QZMPMeter::step();
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    // Length of the sequence and the smallest code point it may spell, so
    // that overlong forms are refused.
    std::size_t length = 0;
    char32_t codePoint = 0;
    char32_t minimum = 0;
    // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF leave length 0, so they become one replacement and
    // the decoder moves on by one byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, codePoint = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, codePoint = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    }
    std::size_t used = 1;
    bool valid = length != 0;
    while (valid && used < length) {
      if (i + used >= size || (bytes[i + used] & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      // For E2 82 AC: 0x02, then 0x82, then 0x20AC, which is above the 0x800 minimum and stands.
      codePoint = (codePoint << 6) | (bytes[i + used] & 0x3F);
      ++used;
    }
    // Here `used` equals `length`, so an overlong form such as E0 80 80, or a value past U+10FFFF,
    // becomes one replacement for the whole sequence.
    if (valid && (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))) {
      valid = false;
    }
    if (!valid) {
      // One replacement for the maximal invalid prefix.
      out.push_back(0xFFFD);
      i += used;
      continue;
    }
    // U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00.
    if (codePoint >= 0x10000) {
      codePoint -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(codePoint));
    }
    i += length;
  }
  return out;
}

std::string QZMPUTF8FromUTF16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    QZMPMeter::step();
    char32_t codePoint = text[i];
    // A high surrogate joins only a low one right after it: D83D DE00 gives 0x10000 + 0xF400 +
    // 0x200 = U+1F600.
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
      codePoint = 0xFFFD;  // a lone surrogate has no UTF-8 form
    }
    // The code point takes one to four bytes, by the 0x80, 0x800 and 0x10000 limits; a replaced
    // lone surrogate takes three.
    if (codePoint < 0x80) {
      out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
      out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
      out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
      out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
  }
  return out;
}
