/*
 * Packs nested dictionaries, typed values and whole events into compact byte strings and reads
 * them back, and keeps a queued event's texts and parameters in a single buffer. Each packed
 * object is a one-byte tag followed by its content. Lengths and counts are written as seven-bit
 * groups, low group first. Numbers are copied as their eight raw bytes. The size functions compute
 * the exact byte count that Writer will then write into room made for it in advance, so the two
 * must agree byte for byte, because Writer never checks bounds. Reader checks every read against
 * the bytes left and returns false when anything is short or unknown; callers then give up the
 * whole read.
 */
#include "measurement/engine/QZMQueuedEvent.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

// What a packed object is: a tag, then its content. Lengths and counts are
// variable-length integers; numbers take their eight bytes.
enum Tag : char {
  // Each tag is one byte in the packed bytes. Reader::object turns any tag it does not know into a
  // failed read, so bytes packed under a changed letter would no longer read back.
  kNull = 'n',
  kFalse = 'F',
  kTrue = 'T',
  kInteger = 'i',
  kFloating = 'f',
  kString = 's',
  kData = 'd',
  kDate = 't',
  // A typed value: this tag, then its value type byte, its storage index byte, and the content
  // that index selects.
  kValue = 'V',
  kArray = 'A',
  kDictionary = 'D',
};

// Objects are packed in two passes: their size, then their bytes into room
// made once for all of them.
std::size_t lengthSize(std::size_t length) {
  // One byte per started group of seven bits: 127 takes 1 byte, 128 takes 2 and 16384 takes 3.
  // This must match Writer::length exactly.
  std::size_t size = 1;
  for (; length >= 0x80; length >>= 7) ++size;
  return size;
}

// Keys and value contents are written without a tag: just the length prefix and the raw bytes.
std::size_t textSize(std::size_t length) { return lengthSize(length) + length; }

// Declared ahead because arraySize and dictionarySize recurse into it for nested items.
std::size_t packedSize(const QZMObject& object);

// The count prefix plus each item with its own tag. The array's own tag is added by the caller,
// which is why packedSize adds 1 and valueSize does not.
std::size_t arraySize(const QZMArray& array) {
  std::size_t size = lengthSize(array.size());
  for (const QZMObject& item : array) size += packedSize(item);
  return size;
}

std::size_t dictionarySize(const QZMDictionary& dictionary) {
  std::size_t size = lengthSize(dictionary.size());
  // Each key costs its untagged text. Its item costs its full tagged size.
  for (const auto& [key, item] : dictionary) size += textSize(key.size()) + packedSize(item);
  return size;
}

// Numbers and dates take the tag plus eight bytes, and Booleans take the tag alone. Null and the
// collection kinds fall to the default of 1, which matches the lone kNull byte that Writer::plain
// writes for them.
std::size_t plainSize(const foundation::Object& object) {
  using Kind = foundation::Object::Kind;
  switch (object.kind()) {
    case Kind::integer:
    case Kind::floating:
    case Kind::date: return 1 + 8;
    case Kind::string: return 1 + textSize(object.string()->size());
    case Kind::data: return 1 + textSize(object.data()->size());
    default: return 1;
  }
}

// The 3 covers the kValue tag, the value type byte and the storage index byte. A text "abc" thus
// takes 3 + 1 + 3 = 7 bytes. A null array pointer is written as an empty array, so it costs only
// its zero count, one byte.
std::size_t valueSize(const QZMValue& value) {
  const QZMValue::Storage& storage = value.storage();
  if (const std::string* text = std::get_if<std::string>(&storage)) return 3 + textSize(text->size());
  if (const auto* items = std::get_if<std::shared_ptr<const QZMArray>>(&storage)) {
    return 3 + (*items ? arraySize(**items) : lengthSize(0));
  }
  // The double and int64 alternatives, each eight bytes after the three header bytes.
  return 3 + 8;
}

// Checks the kinds in the same order as Writer::object. Anything that is neither plain, value nor
// array is taken as a dictionary.
std::size_t packedSize(const QZMObject& object) {
  if (const foundation::Object* plain = object.plain()) return plainSize(*plain);
  if (const QZMValue* value = object.value()) return valueSize(*value);
  if (const QZMArray* array = object.array()) return 1 + arraySize(*array);
  return 1 + dictionarySize(*object.dictionary());
}

// Writes through a raw pointer with no limit. The caller must first have made room for at least
// what it will write: the exact size in QZMPackDictionary and in the constructor, an upper bound
// in QZMPackEvent. end() tells how far writing got.
class Writer {
 public:
  explicit Writer(char* out) : out_(out) {}
  char* end() const { return out_; }

  void byte(char value) { *out_++ = value; }
  // Low seven bits first, with the high bit set on every byte but the last. For example, 300 is
  // written as 0xAC, 0x02.
  void length(std::size_t length) {
    for (; length >= 0x80; length >>= 7) *out_++ = static_cast<char>(length | 0x80);
    *out_++ = static_cast<char>(length);
  }
  template <class T>
  void fixed(T value) {
    std::memcpy(out_, &value, sizeof(T));
    out_ += sizeof(T);
  }
  void text(std::string_view text) {
    length(text.size());
    std::memcpy(out_, text.data(), text.size());
    out_ += text.size();
  }

  void array(const QZMArray& array) {
    length(array.size());
    for (const QZMObject& item : array) object(item);
  }

  void dictionary(const QZMDictionary& dictionary) {
    length(dictionary.size());
    for (const auto& [key, item] : dictionary) {
      text(key);
      object(item);
    }
  }

  // As a dictionary of values.
  void parameters(const QZMParameters& parameters) {
    length(parameters.size());
    for (const auto& [name, item] : parameters) {
      text(name);
      value(item);
    }
  }

  // The storage index byte is the variant's alternative index, which Reader::value maps back as 0
  // double, 1 int64, 2 text and 3 array. Reordering the alternatives therefore changes the packed
  // format.
  void value(const QZMValue& value) {
    byte(kValue);
    byte(static_cast<char>(value.valueType()));
    const QZMValue::Storage& storage = value.storage();
    byte(static_cast<char>(storage.index()));
    if (const double* number = std::get_if<double>(&storage)) {
      fixed(*number);
    } else if (const std::int64_t* integer = std::get_if<std::int64_t>(&storage)) {
      fixed(*integer);
    } else if (const std::string* content = std::get_if<std::string>(&storage)) {
      text(*content);
    } else {
      const auto& items = std::get<std::shared_ptr<const QZMArray>>(storage);
      // A null array pointer is written as an empty array, so it reads back as a non-null pointer
      // to an empty array.
      array(items ? *items : QZMArray());
    }
  }

  void plain(const foundation::Object& object) {
    using Kind = foundation::Object::Kind;
    switch (object.kind()) {
      case Kind::boolean: byte(object.boolValue() ? kTrue : kFalse); return;
      case Kind::integer:
        byte(kInteger);
        fixed(object.int64Value());
        return;
      case Kind::floating:
        byte(kFloating);
        fixed(object.doubleValue());
        return;
      case Kind::string:
        byte(kString);
        text(*object.string());
        return;
      case Kind::data:
        byte(kData);
        // Data takes the same length-prefixed form as a string, told apart only by its tag.
        text(std::string_view(reinterpret_cast<const char*>(object.data()->data()), object.data()->size()));
        return;
      case Kind::date:
        byte(kDate);
        // Reader::object reads these eight bytes back as a double.
        fixed(object.date()->secondsSince1970);
        return;
      // A plain object holds no collection: those become QZMArray and QZMDictionary.
      case Kind::null:
      // These three kinds all become the single kNull byte and read back as an empty QZMObject.
      case Kind::array:
      case Kind::dictionary: byte(kNull); return;
    }
  }

  void object(const QZMObject& object) {
    if (const foundation::Object* plainObject = object.plain()) {
      plain(*plainObject);
    } else if (const QZMValue* typed = object.value()) {
      value(*typed);
    } else if (const QZMArray* items = object.array()) {
      byte(kArray);
      array(*items);
    } else {
      byte(kDictionary);
      dictionary(*object.dictionary());
    }
  }

 private:
  char* out_;
};

// Reads over a view it does not own, so the bytes must outlive the reader and any views that
// text() hands out. On false, the position is left wherever the failed read stopped.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool atEnd() const { return position_ == bytes_.size(); }

  // Takes at most ten bytes, for shifts 0 through 63. Input that ends early, or a tenth byte that
  // still has its high bit set, fails the read.
  bool length(std::size_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (position_ == bytes_.size()) return false;
      auto byte = static_cast<unsigned char>(bytes_[position_++]);
      out |= static_cast<std::size_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return true;
    }
    return false;
  }

  template <class T>
  bool fixed(T& out) {
    // Compares against the bytes left rather than adding to position_, so the sum cannot wrap.
    // position_ never passes the size.
    if (bytes_.size() - position_ < sizeof(T)) return false;
    std::memcpy(&out, bytes_.data() + position_, sizeof(T));
    position_ += sizeof(T);
    return true;
  }

  // The result is a view into the input, not a copy. Callers that keep it copy it into a
  // std::string.
  bool text(std::string_view& out) {
    std::size_t size = 0;
    if (!length(size) || bytes_.size() - position_ < size) return false;
    out = bytes_.substr(position_, size);
    position_ += size;
    return true;
  }

  bool byte(char& out) { return fixed(out); }

  bool array(QZMArray& out) {
    std::size_t count = 0;
    // Every item takes at least its tag byte, so a count larger than the bytes left cannot be met.
    // Rejecting it before reserve keeps a damaged count from reserving a huge vector.
    if (!length(count) || count > bytes_.size() - position_) return false;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      QZMObject item;
      if (!object(item)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }

  bool dictionary(QZMDictionary& out) {
    std::size_t count = 0;
    // Every entry takes at least one byte, so a count above the bytes left is rejected before any
    // entry is read.
    if (!length(count) || count > bytes_.size() - position_) return false;
    for (std::size_t i = 0; i < count; ++i) {
      std::string_view key;
      QZMObject item;
      if (!text(key) || !object(item)) return false;
      out.emplace_hint(out.end(), std::string(key), std::move(item));
    }
    return true;
  }

  // A dictionary of values, as Writer::parameters wrote it.
  bool parameters(QZMParameters& out) {
    std::size_t count = 0;
    if (!length(count) || count > bytes_.size() - position_) return false;
    for (std::size_t i = 0; i < count; ++i) {
      std::string_view name;
      char tag = 0;
      std::optional<QZMValue> typed;
      // Every entry must carry the kValue tag; any other kind fails the whole read. typed is set
      // by the time it is moved from, because value() returned true.
      if (!text(name) || !byte(tag) || tag != kValue || !value(typed)) return false;
      out.emplace_hint(out.end(), std::string(name), std::move(*typed));
    }
    return true;
  }

  bool object(QZMObject& out) {
    char tag = 0;
    if (!byte(tag)) return false;
    switch (tag) {
      // An unknown tag falls to the default and fails, so truncated or foreign bytes end the read
      // rather than being guessed at.
      case kNull: out = QZMObject(); return true;
      case kFalse: out = QZMObject(false); return true;
      case kTrue: out = QZMObject(true); return true;
      case kInteger: return plainNumber<std::int64_t>(out);
      case kFloating: return plainNumber<double>(out);
      case kDate: {
        double seconds = 0;
        if (!fixed(seconds)) return false;
        out = QZMObject(foundation::Date{seconds});
        return true;
      }
      case kString: {
        std::string_view content;
        if (!text(content)) return false;
        out = QZMObject(std::string(content));
        return true;
      }
      case kData: {
        std::string_view content;
        if (!text(content)) return false;
        out = QZMObject(foundation::Data(content.begin(), content.end()));
        return true;
      }
      case kValue: {
        std::optional<QZMValue> typed;
        if (!value(typed)) return false;
        out = QZMObject(std::move(*typed));
        return true;
      }
      case kArray: {
        QZMArray items;
        if (!array(items)) return false;
        out = QZMObject(std::move(items));
        return true;
      }
      case kDictionary: {
        QZMDictionary entries;
        if (!dictionary(entries)) return false;
        out = QZMObject(std::move(entries));
        return true;
      }
      default: return false;
    }
  }

 private:
  template <class T>
  bool plainNumber(QZMObject& out) {
    T number{};
    if (!fixed(number)) return false;
    out = QZMObject(foundation::Object(number));
    return true;
  }

  // A value's content, after its tag.
  bool value(std::optional<QZMValue>& out) {
    // The type byte is passed on as given. Only the storage index is checked, and an index past 3
    // fails the read.
    char type = 0, index = 0;
    if (!byte(type) || !byte(index)) return false;
    QZMValue::Storage storage;
    switch (index) {
      case 0: {
        double number = 0;
        if (!fixed(number)) return false;
        storage = number;
        break;
      }
      case 1: {
        std::int64_t integer = 0;
        if (!fixed(integer)) return false;
        storage = integer;
        break;
      }
      case 2: {
        std::string_view content;
        if (!text(content)) return false;
        storage = std::string(content);
        break;
      }
      case 3: {
        QZMArray items;
        if (!array(items)) return false;
        // A read array is always held through a non-null pointer, even when it is empty.
        storage = std::make_shared<const QZMArray>(std::move(items));
        break;
      }
      default: return false;
    }
    out = QZMValue::initWithValueType(static_cast<QZMValueType>(type), std::move(storage));
    return true;
  }

  std::string_view bytes_;
  std::size_t position_ = 0;
};

// A section of the packed buffer that the queued event itself wrote.
QZMDictionary unpackSection(std::string_view packed) {
  // Most events have no screen parameters: a count of 0 alone.
  if (packed.size() == 1 && packed.front() == 0) return {};
  // A section that does not read back whole yields an empty dictionary rather than an error.
  return QZMUnpackDictionary(packed).value_or(QZMDictionary());
}

}  // namespace

// Appends after whatever out already holds. It grows out once by the exact packed size, then
// writes into that room.
void QZMPackDictionary(const QZMDictionary& dictionary, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + dictionarySize(dictionary));
  Writer(out.data() + start).dictionary(dictionary);
}

std::optional<QZMDictionary> QZMUnpackDictionary(std::string_view packed) {
  Reader reader(packed);
  QZMDictionary out;
  // Bytes left over after the dictionary also fail the read, so only a buffer that holds exactly
  // one dictionary unpacks.
  if (!reader.dictionary(out) || !reader.atEnd()) return std::nullopt;
  return out;
}

// The four sections are laid end to end, and each offset marks where a section ends. With origin
// "app" and name "ev", originEnd_ is 3 and nameEnd_ is 5, and the parameters start at byte 5. Both
// dictionaries carry their count, so an empty one takes the single byte 0 that unpackSection
// checks for.
QZMQueuedEvent::QZMQueuedEvent(std::string_view origin, bool isPublicEvent, std::string_view name,
                               const QZMDictionary& parameters, double timestamp, bool enabled, bool ignoreEnabled,
                               bool ignoreInterceptor, QZMLogEventInterceptor interceptor,
                               const QZMDictionary& addedScreenParameters)
    : timestamp_(timestamp) {
  const std::size_t parametersSize = dictionarySize(parameters);
  originEnd_ = static_cast<std::uint32_t>(origin.size());
  nameEnd_ = static_cast<std::uint32_t>(originEnd_ + name.size());
  parametersEnd_ = static_cast<std::uint32_t>(nameEnd_ + parametersSize);
  size_ = static_cast<std::uint32_t>(parametersEnd_ + dictionarySize(addedScreenParameters));
  // The buffer starts uninitialized. Its sizes come from the same functions whose output the
  // memcpys and Writers then fill, so every byte gets written.
  bytes_ = std::make_unique_for_overwrite<char[]>(size_);
  char* out = bytes_.get();
  std::memcpy(out, origin.data(), origin.size());
  std::memcpy(out + originEnd_, name.data(), name.size());
  Writer(out + nameEnd_).dictionary(parameters);
  Writer(out + parametersEnd_).dictionary(addedScreenParameters);
  if (isPublicEvent) flags_ |= kPublic;
  if (enabled) flags_ |= kEnabled;
  if (ignoreEnabled) flags_ |= kIgnoreEnabled;
  if (ignoreInterceptor) flags_ |= kIgnoreInterceptor;
  // Stored only when non-empty. interceptor() otherwise hands out a shared empty one.
  if (interceptor) interceptor_ = std::make_shared<const QZMLogEventInterceptor>(std::move(interceptor));
}

// The packed buffer is copied byte for byte. The interceptor is shared between the copies, not
// copied.
QZMQueuedEvent::QZMQueuedEvent(const QZMQueuedEvent& other)
    : timestamp_(other.timestamp_),
      originEnd_(other.originEnd_),
      nameEnd_(other.nameEnd_),
      parametersEnd_(other.parametersEnd_),
      size_(other.size_),
      flags_(other.flags_),
      interceptor_(other.interceptor_) {
  bytes_ = std::make_unique_for_overwrite<char[]>(size_);
  std::memcpy(bytes_.get(), other.packed().data(), size_);
}

std::string QZMQueuedEvent::origin() const { return std::string(packed().substr(0, originEnd_)); }

// The name is the bytes between the end of the origin and the end of the name. Neither text
// carries a length prefix.
std::string QZMQueuedEvent::name() const { return std::string(packed().substr(originEnd_, nameEnd_ - originEnd_)); }

QZMDictionary QZMQueuedEvent::parameters() const {
  return unpackSection(packed().substr(nameEnd_, parametersEnd_ - nameEnd_));
}

QZMDictionary QZMQueuedEvent::addedScreenParameters() const {
  return unpackSection(packed().substr(parametersEnd_));
}

// Walks the packed parameters section in place, without building a dictionary. The names and texts
// point into this event's buffer. Typed values, dates, data, null and nested collections all
// return false. On false, out keeps the entries read so far, and the last of them may be half
// filled.
bool QZMQueuedEvent::plainParameters(std::vector<QZMPlainParameter>& out) const {
  out.clear();
  Reader reader(packed().substr(nameEnd_, parametersEnd_ - nameEnd_));
  std::size_t count = 0;
  if (!reader.length(count)) return false;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    QZMPlainParameter& parameter = out.emplace_back();
    char tag = 0;
    if (!reader.text(parameter.name) || !reader.byte(tag)) return false;
    switch (tag) {
      case kFalse:
      case kTrue:
        parameter.kind = QZMPlainParameter::Kind::boolean;
        parameter.boolean = tag == kTrue;
        break;
      case kInteger:
        parameter.kind = QZMPlainParameter::Kind::integer;
        if (!reader.fixed(parameter.integer)) return false;
        break;
      case kFloating:
        parameter.kind = QZMPlainParameter::Kind::floating;
        if (!reader.fixed(parameter.floating)) return false;
        break;
      case kString:
        parameter.kind = QZMPlainParameter::Kind::text;
        if (!reader.text(parameter.text)) return false;
        break;
      default: return false;
    }
  }
  // True only if the section ended exactly after the last parameter.
  return reader.atEnd();
}

// The layout is origin text, name text, timestamp, previous timestamp, the parameter count, and
// then each name followed by a kValue-tagged value. out is first stretched to its full capacity,
// so that room it already had can be written without a new allocation.
void QZMPackEvent(const QZMEvent& event, std::string& out) {
  // Written in one pass into the room `out` has, grown as needed, then cut
  // to what was written.
  constexpr std::size_t kLargestLength = 10;
  // A 64-bit length in seven-bit groups takes at most ten bytes.
  std::size_t used = 0;
  out.resize(out.capacity());
  // May reallocate out, which leaves any earlier Writer pointing at the old storage. That is why
  // each write takes a fresh Writer from room and then sets used from its end. Growth at least
  // doubles out's size.
  auto room = [&](std::size_t more) {
    if (out.size() - used < more) out.resize(std::max(2 * out.size(), used + more));
    return Writer(out.data() + used);
  };
  const QZMParameters& parameters = event.parameters();
  // Three length prefixes (origin, name and count), both texts, and the two eight-byte times.
  Writer head = room(3 * kLargestLength + event.origin().size() + event.name().size() + 2 * sizeof(double));
  head.text(event.origin());
  head.text(event.name());
  head.fixed(event.timestamp());
  head.fixed(event.previousTimestamp());
  head.length(parameters.size());
  used = static_cast<std::size_t>(head.end() - out.data());
  for (const auto& [name, value] : parameters) {
    const QZMValue::Storage& storage = value.storage();
    const std::string* text = std::get_if<std::string>(&storage);
    // A text is bounded by its header, its largest possible length prefix and its content. An
    // array, whose nested items vary, gets its exact size from valueSize. The numbers take 3 + 8.
    const std::size_t valueBound = text ? 3 + kLargestLength + text->size()
                                        : std::holds_alternative<std::shared_ptr<const QZMArray>>(storage)
                                              ? valueSize(value)
                                              : 3 + 8;
    Writer writer = room(kLargestLength + name.size() + valueBound);
    writer.text(name);
    writer.value(value);
    used = static_cast<std::size_t>(writer.end() - out.data());
  }
  // Cut to the bytes actually written, dropping the unused slack.
  out.resize(used);
}

std::string QZMPackEvent(const QZMEvent& event) {
  // Packed into room the thread keeps, then copied out at its size.
  thread_local std::string scratch;
  // The scratch string keeps its capacity from earlier calls on this thread, so most events pack
  // without allocating.
  QZMPackEvent(event, scratch);
  // The copy is only as large as the packed bytes, not the scratch string's capacity.
  std::string packed(scratch);
  // A rare large event does not keep its room for good.
  if (scratch.capacity() > kQZMLargestKeptPackingRoom) std::string().swap(scratch);
  return packed;
}

std::unique_ptr<QZMEvent> QZMUnpackEvent(std::string_view packed) {
  // Reads the parts in the order QZMPackEvent wrote them. Any missing part, a parameter not tagged
  // as a value, or a trailing byte gives nullptr.
  Reader reader(packed);
  std::string_view origin, name;
  double timestamp = 0, previousTimestamp = 0;
  QZMParameters parameters;
  if (!reader.text(origin) || !reader.text(name) || !reader.fixed(timestamp) || !reader.fixed(previousTimestamp) ||
      !reader.parameters(parameters) || !reader.atEnd()) {
    return nullptr;
  }
  return QZMEvent::initWithParts(std::string(origin), std::string(name), timestamp, previousTimestamp,
                                 std::move(parameters));
}

const QZMLogEventInterceptor& QZMQueuedEvent::interceptor() const {
  // Allocated on first use and never deleted, so the returned reference stays valid for the rest
  // of the process.
  static const auto* none = new QZMLogEventInterceptor;
  return interceptor_ ? *interceptor_ : *none;
}
