/*
 * Holds the fixed tables that turn public event and parameter names into short internal names, the
 * names of "_err" codes, and the debug-log forms of names and parameter dictionaries. Each table
 * is heap-allocated on its first call, kept in a function-local static and never freed, so
 * returned references stay valid for the rest of the process. The display functions read the
 * monitor's debug flag on every call. With the flag off they return plain text. With it on they
 * look internal names up backwards through the maps and build sorted, indented dictionary dumps,
 * recursing from dictionaries into arrays and back.
 */
#include "measurement/model/QZMEventNames.h"

#include <algorithm>
#include <array>
#include <vector>

#include "measurement/foundation/QZMMeasurementBase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMUtilities.h"
#include "platform/foundation/Strings.h"

namespace {

// The older of two public prefixes. Where an internal name has public names both with and without
// it, display code prefers the one without.
constexpr std::string_view kCampaignPrefix = "zarnholt_";

// Read on every call, so turning debug mode on or off takes effect with the next formatted text.
bool inDebugMode() { return QZMMeasurementBase::monitor()->isDebugModeEnabled(); }

}  // namespace

const QZMNameMap& QZMPublicToInternalEventNameMap() {
  // Two keys share "_cmp", so this map is not one-to-one; the reverse map settles that pair.
  static const auto* map = new QZMNameMap{
      {"adunit_exposure", "_xu"},
      {"ad_activeview", "_aa"},
      {"ad_click", "_ac"},
      {"ad_exposure", "_xa"},
      {"ad_impression", "_ai"},
      {"ad_query", "_aq"},
      {"ad_reward", "_ar"},
      {"app_clear_data", "_cd"},
      {"app_exception", "_ae"},
      {"app_remove", "_ui"},
      {"app_store_refund", "_asr"},
      {"app_store_subscription_cancel", "_asse"},
      {"app_store_subscription_convert", "_assc"},
      {"app_store_subscription_renew", "_assr"},
      {"app_update", "_au"},
      {"session_start_with_rollout", "_ssr"},
      {"app_upgrade", "_ug"},
      {"error", "_err"},
      {"zarnholt_campaign", "_cmp"},
      {"first_open", "_f"},
      {"first_visit", "_v"},
      {"qvz_campaign", "_cmp"},
      {"qvz_extra_parameter", "_ep"},
      {"in_app_purchase", "_iap"},
      {"notification_dismiss", "_nd"},
      {"notification_foreground", "_nf"},
      {"notification_open", "_no"},
      {"notification_receive", "_nr"},
      {"os_update", "_ou"},
      {"screen_view", "_vs"},
      {"session_start", "_s"},
      {"user_engagement", "_e"},
  };
  return *map;
}

// Gives the same answer as a plain lookup in the public-to-internal map, with a bitmask prefilter
// in front of the lookup.
bool QZMIsPublicNameOfInternalEvent(std::string_view name) {
  // The lengths of the map's names by their first byte: most names asked
  // about have none of the same length and first byte, and need no search.
  static const auto* lengths = [] {
    // Indexed by first byte. Bit n of an entry is set when some key with that first byte has n
    // characters; lengths of 63 or more all share bit 63.
    auto* byFirst = new std::array<std::uint64_t, 256>{};
    for (const auto& entry : QZMPublicToInternalEventNameMap()) {
      const std::string& key = entry.first;
      // Guards key.front(), which is undefined on an empty string.
      if (key.empty()) continue;
      (*byFirst)[static_cast<unsigned char>(key.front())] |= std::uint64_t{1} << std::min<std::size_t>(key.size(), 63);
    }
    return byFirst;
  }();
  // An empty name has no first byte to index, so it goes straight to the lookup.
  if (name.empty()) return QZMPublicToInternalEventNameMap().contains(name);
  const std::uint64_t bit = std::uint64_t{1} << std::min<std::size_t>(name.size(), 63);
  // Example: "apple" has first byte 'a' and length 5, and no key starting with 'a' has 5
  // characters. Bit 5 is clear, so false returns without touching the map. A set bit only means a
  // candidate exists, so the lookup below still decides.
  if (((*lengths)[static_cast<unsigned char>(name.front())] & bit) == 0) return false;
  return QZMPublicToInternalEventNameMap().contains(name);
}

const QZMNameMap& QZMInternalToPublicEventNameMap() {
  // Built from the forward map on first use; each internal name appears once as a key.
  static const auto* map = [] {
    auto* reverse = new QZMNameMap;
    for (const auto& [publicName, internalName] : QZMPublicToInternalEventNameMap()) {
      // emplace keeps the first public name it meets for an internal name and reports the clash
      // through inserted. The check below then decides whether the later name replaces it, so the
      // result is the same in either iteration order.
      auto [slot, inserted] = reverse->emplace(internalName, publicName);
      // Of two public names, the one without the old prefix is shown.
      if (!inserted && slot->second.starts_with(kCampaignPrefix)) slot->second = publicName;
    }
    return reverse;
  }();
  return *map;
}

const QZMNameMap& QZMAllowedReservedEventNameMap() {
  // Holds this single name; a lookup by key tells whether a reserved event name may still be
  // logged.
  static const auto* map = new QZMNameMap{{"ad_impression", "_ai"}};
  return *map;
}

const QZMNameMap& QZMInternalParameterNameMap() {
  // Several internal names appear twice, once under each prefix ("_err", "_c", "_sn" and others),
  // so a backward search can meet two keys for one value.
  static const auto* map = new QZMNameMap{
      {"ad_event_id", "_aeid"},
      {"ad_unit_id", "_ai"},
      {"app_in_background", "_aib"},
      {"customer_type", "_ct"},
      {"deferred_analytics_collection", "_dac"},
      {"engagement_time_msec", "_et"},
      {"exposure_time", "_xt"},
      {"zarnholt_conversion", "_c"},
      {"zarnholt_debug", "_dbg"},
      {"zarnholt_error", "_err"},
      {"zarnholt_error_length", "_el"},
      {"zarnholt_error_value", "_ev"},
      {"zarnholt_event_origin", "_o"},
      {"zarnholt_feature_rollouts", "_ffr"},
      {"zarnholt_previous_class", "_pc"},
      {"zarnholt_previous_id", "_pi"},
      {"zarnholt_previous_screen", "_pn"},
      {"zarnholt_realtime", "_r"},
      {"zarnholt_screen", "_sn"},
      {"zarnholt_screen_class", "_sc"},
      {"zarnholt_screen_id", "_si"},
      {"qvz_conversion", "_c"},
      {"qvz_debug", "_dbg"},
      {"qvz_dedupe_id", "_did"},
      {"qvz_error", "_err"},
      {"qvz_error_length", "_el"},
      {"qvz_error_value", "_ev"},
      {"qvz_event_id", "_eid"},
      {"qvz_event_name", "_en"},
      {"qvz_event_origin", "_o"},
      {"qvz_extra_params_ct", "_epc"},
      {"qvz_group_name", "_gn"},
      {"qvz_index", "_i"},
      {"qvz_list_length", "_ll"},
      {"qvz_previous_class", "_pc"},
      {"qvz_previous_id", "_pi"},
      {"qvz_previous_screen", "_pn"},
      {"qvz_realtime", "_r"},
      {"qvz_screen", "_sn"},
      {"qvz_screen_class", "_sc"},
      {"qvz_screen_id", "_si"},
      {"message_id", "_nmid"},
      {"message_name", "_nmn"},
      {"message_time", "_nmt"},
      {"message_tracking_id", "_nmtid"},
      {"message_type", "_nmc"},
      {"message_device_time", "_ndt"},
      {"previous_app_version", "_pv"},
      {"previous_first_open_count", "_pfo"},
      {"previous_dxv_app_id", "_pdxv"},
      {"previous_os_version", "_po"},
      {"session_id", "_sid"},
      {"session_number", "_sno"},
      {"topic", "_nt"},
      {"update_with_analytics", "_uwa"},
  };
  return *map;
}

const std::map<std::int64_t, std::string>& QZMEventErrorCodeNameMap() {
  // Codes 24 to 27 have no entry here; a find on them fails and the display code prints the bare
  // number.
  static const auto* map = new std::map<std::int64_t, std::string>{
      {0, "NoError"},
      {1, "InvalidDXVAppID"},
      {2, "InvalidEventName"},
      {3, "InvalidParameterName"},
      {4, "InvalidParameterValue"},
      {5, "ParameterLimitReached"},
      {6, "InvalidUserPropertyName"},
      {7, "UserPropertyValueTooLong"},
      {8, "EventLimitReached"},
      {9, "UserPropertyLimitReached"},
      {10, "ConversionEventLimitReached"},
      {11, "EventIsBlocked"},
      {12, "UserPropertyIsBlocked"},
      {13, "EventNameIsReserved"},
      {14, "ParameterNameIsReserved"},
      {15, "UserPropertyNameIsReserved"},
      {16, "PublicEventLimitReached"},
      {17, "TooManyExtraParamEvents"},
      {18, "ValueIsNotNumeric"},
      {19, "CurrencyCodeIsMissingOrInvalid"},
      {20, "InvalidArrayParamName"},
      {21, "InvalidArrayParamEventName"},
      {22, "InvalidArrayParamNesting"},
      {23, "CustomParamsInArrayElement"},
      {28, "ItemScopedCustomParameterLimitReached"},
  };
  return *map;
}

bool QZMIsStandardItemParameterName(std::string_view name) {
  // Searched linearly over 33 fixed views; their order carries no meaning.
  static constexpr std::array<std::string_view, 33> kNames = {
      "affiliation",    "coupon",         "creative_name",  "creative_slot",    "currency",
      "discount",       "index",          "item_id",        "item_brand",       "item_category",
      "item_category2", "item_category3", "item_category4", "item_category5",   "item_list_name",
      "item_list_id",   "item_name",      "item_variant",   "location_id",      "payment_type",
      "price",          "promotion_id",   "promotion_name", "quantity",         "shipping",
      "shipping_tier",  "tax",            "transaction_id", "value",            "checkout_step",
      "checkout_option", "item_list",     "item_location_id",
  };
  // An exact, case-sensitive byte match.
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

bool QZMIsPublicName(const QZMValidatorInput& name) {
  // text() is null when the input is not a string. That case and the empty string both log and
  // count as not public.
  const std::string_view* text = name.text();
  if (text == nullptr) {
    QZMMeasurementBase::monitor()->logWithLevel(2, 18002, "Cannot check the name. Name is not a string");
    return false;
  }
  if (text->empty()) {
    QZMMeasurementBase::monitor()->logWithLevel(2, 18003, "Cannot check the name. Name is empty");
    return false;
  }
  // Every name that does not start with an underscore counts as public, including names that break
  // other naming rules.
  return text->front() != '_';
}

// ---- Display forms ----

std::string QZMDisplayNameWithMap(const QZMValidatorInput& input, const QZMNameMap& map) {
  // Non-string input is shown through its own description.
  if (input.text() == nullptr) return input.description();
  const std::string_view name = *input.text();
  // Only underscore names can be internal, so only they are looked up.
  if (name.empty() || map.empty() || name.front() != '_') return std::string(name);
  // Outside debug mode, or when that class is not present, no translation happens.
  if (!inDebugMode() || !QZMUtilities::shared()->classExists("ZNHAnalytics")) return std::string(name);
  const std::string* found = nullptr;
  // Searches the values linearly. A match is kept, but the search goes on while the match carries
  // the old prefix. Example: "_err" in the parameter map matches both "zarnholt_error" and
  // "qvz_error", and the result is "qvz_error (_err)". If only prefixed matches exist, the last
  // one found is used.
  for (const auto& [key, value] : map) {
    if (value != name) continue;
    found = &key;
    if (!key.starts_with(kCampaignPrefix)) break;
  }
  // An unknown internal name comes back unchanged.
  if (found == nullptr) return std::string(name);
  return *found + " (" + std::string(name) + ")";
}

std::string QZMEventNameForLogging(std::string_view name) {
  // Searches the forward event map by value, so in debug mode "_cmp" shows as "qvz_campaign
  // (_cmp)".
  return QZMDisplayNameWithMap(name, QZMPublicToInternalEventNameMap());
}

std::string QZMParameterNameForLogging(std::string_view name) {
  return QZMDisplayNameWithMap(name, QZMInternalParameterNameMap());
}

std::string QZMUserPropertyNameForLogging(std::string_view name) {
  // Experiment properties are recognised by prefix before any map lookup, whatever the debug
  // setting.
  if (name.starts_with("_exp_")) return "experiment_id (" + std::string(name) + ")";
  return QZMDisplayNameWithMap(name, QZMInternalUserPropertyNameMap());
}

// The top level has no indent; entry lines get four spaces on top of it.
std::string QZMParametersForLogging(const QZMObject& object) { return QZMDictionaryDescriptionWithIndent(object, ""); }

std::string QZMParametersForLogging(const QZMParameters& parameters) {
  // Turns the parameters into a dictionary object first, so both overloads share one renderer.
  return QZMParametersForLogging(QZMObject(QZMDictionaryFromParameters(parameters)));
}

std::string QZMDictionaryDescriptionWithIndent(const QZMObject& object, std::string_view indent) {
  const QZMDictionary* entries = object.dictionary();
  // Objects that are not dictionaries, and all objects outside debug mode, fall back to the
  // object's own description.
  if (!inDebugMode() || entries == nullptr) return object.description();
  struct Line {
    std::string sortKey;
    std::string text;
  };
  std::vector<Line> lines;
  for (const auto& [name, item] : *entries) {
    std::string valueText;
    const QZMValue* value = item.value();
    // An array may come bare or wrapped in a typed value. Both go through the array renderer,
    // which recurses into each element.
    if (item.array() != nullptr || (value != nullptr && value->arrayValue() != nullptr)) {
      valueText = QZMArrayDescription(item);
    } else if (name == "_err" && value != nullptr && value->isInt64()) {
      const auto& names = QZMEventErrorCodeNameMap();
      auto known = names.find(value->int64Value());
      valueText = known != names.end() ? known->second + " (" + std::to_string(value->int64Value()) + ")"
                                       : std::to_string(value->int64Value());
    } else {
      valueText = item.description();
    }
    std::string text = std::string(indent) + "    " + QZMParameterNameForLogging(name) + " = " + valueText + ";\n";
    // The sort key is the whole line lowercased, indent included, so order ignores case and
    // follows display names. For example, "_err" shows as "qvz_error (_err)" and therefore sorts
    // under q.
    lines.push_back({foundation::lowercased(text), std::move(text)});
  }
  // stable_sort keeps the dictionary's own order among lines that are equal when case is ignored.
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.sortKey < b.sortKey; });
  std::string out = std::string(indent) + "{\n";
  for (const Line& line : lines) out += line.text;
  return out + std::string(indent) + "}";
}

std::string QZMArrayDescription(const QZMObject& object) {
  const QZMArray* items = object.array();
  // Like the dictionary renderer, this accepts a bare array or one wrapped in a value.
  if (items == nullptr && object.value() != nullptr) items = object.value()->arrayValue();
  if (!inDebugMode() || items == nullptr) return object.description();
  std::string out = "[\n";
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) out += ",\n";
    // Each element is rendered as a dictionary at a four-space indent; an element that is not a
    // dictionary falls back to its description.
    out += QZMDictionaryDescriptionWithIndent((*items)[i], "    ");
  }
  // Elements are separated by ",\n", and the closing bracket is indented to line up with the
  // element lines.
  return out + "\n    ]";
}
