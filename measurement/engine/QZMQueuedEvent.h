// An event accepted from the facade and waiting for the worker queue. A busy
// disk can leave many such events queued, so each is kept small: its texts
// and parameters are packed into one buffer and unpacked on the worker queue,
// exactly as they were given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/engine/QZMMeasurement.h"
#include "measurement/model/QZMEvent.h"
#include "measurement/model/QZMEventParameters.h"
#include "measurement/model/QZMValue.h"

class QZMQueuedEvent {
 public:
  QZMQueuedEvent(std::string_view origin, bool isPublicEvent, std::string_view name, const QZMDictionary& parameters,
                 double timestamp, bool enabled, bool ignoreEnabled, bool ignoreInterceptor,
                 QZMLogEventInterceptor interceptor, const QZMDictionary& addedScreenParameters);
  // Copied only where a block must be copyable; the worker's block moves it.
  QZMQueuedEvent(const QZMQueuedEvent& other);
  QZMQueuedEvent(QZMQueuedEvent&&) noexcept = default;
  QZMQueuedEvent& operator=(const QZMQueuedEvent&) = delete;
  QZMQueuedEvent& operator=(QZMQueuedEvent&&) = delete;

  std::string origin() const;
  std::string name() const;
  QZMDictionary parameters() const;
  // The parameters as views into the packed bytes, in their order, when each
  // is a plain text, number or Boolean; false when any is something else.
  bool plainParameters(std::vector<QZMPlainParameter>& out) const;
  QZMDictionary addedScreenParameters() const;
  double timestamp() const { return timestamp_; }
  bool isPublicEvent() const { return flags_ & kPublic; }
  bool enabled() const { return flags_ & kEnabled; }
  bool ignoreEnabled() const { return flags_ & kIgnoreEnabled; }
  bool ignoreInterceptor() const { return flags_ & kIgnoreInterceptor; }
  // Empty when none was given.
  const QZMLogEventInterceptor& interceptor() const;
  // The bytes the packed texts and parameters take.
  std::size_t packedSize() const { return size_; }

 private:
  enum Flag : std::uint8_t { kPublic = 1, kEnabled = 2, kIgnoreEnabled = 4, kIgnoreInterceptor = 8 };

  std::string_view packed() const { return {bytes_.get(), size_}; }

  double timestamp_;
  std::uint32_t originEnd_ = 0;
  std::uint32_t nameEnd_ = 0;
  std::uint32_t parametersEnd_ = 0;
  std::uint32_t size_ = 0;
  std::uint8_t flags_ = 0;
  // Origin, name, parameters, screen parameters, one after the other, in
  // one allocation of their size: thousands of events may wait at once.
  std::unique_ptr<char[]> bytes_;
  // Rarely set: kept out of line so that an event without one pays a pointer.
  std::shared_ptr<const QZMLogEventInterceptor> interceptor_;
};

// An event packed into bytes and back, exactly as it was: origin, name, times
// and every parameter. nullptr when the bytes were not made by QZMPackEvent.
std::string QZMPackEvent(const QZMEvent& event);
// The same bytes in place of what `out` held, in the room it has.
void QZMPackEvent(const QZMEvent& event, std::string& out);
// Room for packing kept between events, beyond which it is let go.
inline constexpr std::size_t kQZMLargestKeptPackingRoom = 4 * 1024;
std::unique_ptr<QZMEvent> QZMUnpackEvent(std::string_view packed);

// A dictionary packed into bytes and back, every kind and nesting kept.
void QZMPackDictionary(const QZMDictionary& dictionary, std::string& out);
// nullopt when the bytes were not made by QZMPackDictionary.
std::optional<QZMDictionary> QZMUnpackDictionary(std::string_view packed);
