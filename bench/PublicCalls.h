// The host's public calls other than logging an event, and the connector's,
// each with fixed arguments, for the benchmarks that make them beside a
// flood of events.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "measurement/api/ZNHAnalytics.h"
#include "measurement/api/ZNHAnalyticsConnector.h"
#include "platform/dispatch/Queue.h"

namespace bench {

// One public call a benchmark can make beside the events: a label and a closure that makes the
// call with arguments fixed when the list is built.
struct PublicCall {
  // The call's name; where one closure makes two calls, as the listener pair does, "+" joins their
  // names.
  const char* name;
  // Makes the call once; anything it returns is cast to void, and the completions it passes do
  // nothing.
  std::function<void()> make;
};

// The connector's calls are left out without a connector; completions run
// on the host queue.
inline std::vector<PublicCall> publicCallsBesideEvents(std::shared_ptr<ZNHAnalyticsInterop> connector,
                                                       std::shared_ptr<dispatch::Queue> hostQueue) {
  // Thirteen host calls, built whether or not a connector is given; the one that takes a queue
  // captures hostQueue by copy, keeping that queue alive as long as the closure.
  std::vector<PublicCall> calls = {
      {"setUserID", [] { ZNHAnalytics::setUserID("user-7"); }},
      {"setUserPropertyString", [] { ZNHAnalytics::setUserPropertyString("gold", "tier"); }},
      {"setDefaultEventParameters", [] { ZNHAnalytics::setDefaultEventParameters(QZMDictionary{{"build", "qa"}}); }},
      {"setConsent", [] { ZNHAnalytics::setConsent({{"analytics_storage", "granted"}}); }},
      {"setAnalyticsCollectionEnabled", [] { ZNHAnalytics::setAnalyticsCollectionEnabled(true); }},
      {"setSessionTimeoutInterval", [] { ZNHAnalytics::setSessionTimeoutInterval(1800); }},
      {"sessionIDWithCompletion", [] { ZNHAnalytics::sessionIDWithCompletion([](std::int64_t, auto&&) {}); }},
      {"appInstanceID", [] { (void)ZNHAnalytics::appInstanceID(); }},
      {"resetAnalyticsData", [] { ZNHAnalytics::resetAnalyticsData(); }},
      {"initiateOnDeviceConversionMeasurementWithEmailAddress",
       [] { ZNHAnalytics::initiateOnDeviceConversionMeasurementWithEmailAddress("otter@example.com"); }},
      {"addLogEventListener+removeLogEventListener",
       [] { ZNHAnalytics::removeLogEventListener(ZNHAnalytics::addLogEventListener([](const QZMEvent&) {})); }},
      {"setLogEventInterceptor(none)", [] { ZNHAnalytics::setLogEventInterceptor(nullptr); }},
      {"userPropertiesIncludingInternal",
       [hostQueue] { ZNHAnalytics::userPropertiesIncludingInternal(true, hostQueue, [](const auto&) {}); }},
  };
  // Without a connector the list ends at the thirteen host calls.
  if (!connector) return calls;
  // Each closure holds its own copy of the shared connector pointer, so the connector outlives the
  // list's use of it.
  std::vector<PublicCall> connectorCalls = {
      {"connector.maxUserProperties", [connector] { (void)connector->maxUserProperties("wqm"); }},
      {"connector.setConditionalUserProperty",
       [connector] {
         // The conditional property is passed as one dictionary literal of fixed fields, the same
         // on every call.
         connector->setConditionalUserProperty(
             {{"name", "tier"}, {"origin", "wqm"}, {"value", "gold"}, {"timeToLive", 3600}, {"triggerTimeout", 60}});
       }},
      {"connector.conditionalUserProperties",
       [connector] { (void)connector->conditionalUserProperties("wqm", std::nullopt); }},
      {"connector.getUserPropertiesWithCallback",
       [connector] { connector->getUserPropertiesWithCallback([](const auto&) {}); }},
  };
  // The connector's calls are moved to the end, so the host calls keep their first thirteen
  // places.
  for (PublicCall& call : connectorCalls) calls.push_back(std::move(call));
  // Seventeen calls when a connector was given.
  return calls;
}

}  // namespace bench
