// A model of consent across the runs of one program, for tests: what is in
// force, what is stored and what the "_npa" row holds after each call, for a
// sequence of runs that each make calls and find the consent platform's data.
// It is written from what consent promises (load order, source priority,
// the resulting state stored under its source's key, the consent platform's
// data applied when it changed, the reset and the personalised-ads switch),
// not from the SDK's code, and shares none of it: plain maps and strings.
//
// Calls change consent at the call, whatever thread or moment they come at;
// a reset or a cleared switch takes ad personalisation out of force for the
// rest of its run only, and what is stored keeps it. Processes of one
// program share the home: each reads the settings file once and, when it
// writes a copy, leaves an entry another process changed since it read it
// unless it set that type itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace consentmodel {

// Consent type -> "granted" or "denied".
using Settings = std::map<std::string, std::string>;

inline constexpr const char* kAdStorage = "ad_storage";
inline constexpr const char* kAnalyticsStorage = "analytics_storage";
inline constexpr const char* kAdUserData = "ad_user_data";
inline constexpr const char* kAdPersonalization = "ad_personalization";

// The stored copies, by the key of the source that wrote them.
inline constexpr const char* kTCFCopy = "consent_settings_tcf";
inline constexpr const char* kHostCopy = "consent_settings_3p";
inline constexpr const char* kFirstPartyCopy = "consent_settings";

// Sources; a smaller number wins, and the first two rank equal.
inline constexpr std::int64_t kSourceTCF = 5;
inline constexpr std::int64_t kSourceHost = 10;
inline constexpr std::int64_t kSourceFirstParty = 30;  // the SDK's own calls
inline constexpr std::int64_t kSourceUnset = 100;

// What a consent platform stored for the app: nothing, every purpose given,
// or every purpose but those behind ad personalisation.
enum class TCFData { kNone, kRefusal, kGrant };

// What the program's files hold between its runs.
struct Home {
  std::map<std::string, Settings> copies;
  std::optional<std::int64_t> source;
  std::optional<bool> personalizedAds;  // the switch
  TCFData tcfApplied = TCFData::kNone;  // the platform's data last applied
  // The ad-personalisation default of the stored measurement configuration
  // (true: granted); none without one.
  std::optional<bool> configurationDefault;
};

// Where a start stops for calls made while it runs: before it picks the
// stored settings, at its first "_npa" step, or before it reads the
// platform's data.
enum class Hold { kNone, kProspective, kPersonalizedAds, kTCF };

// One process at a time on a home, run after run; beside() gives another
// process on the same home. A copy is a copy of the home too.
class Program {
 public:
  Program() : home_(std::make_shared<Home>()) {}
  Program(const Program& other);
  Program& operator=(const Program& other);
  // A new process of the program on this home, not yet begun.
  Program beside() const;

  // A new process, finding the platform's data given.
  void beginRun(TCFData data);

  // ---- calls ----
  void hostConsent(const std::string& type, bool granted);
  // The SDK's consent entry with a source of its own (TCF, host, first
  // party).
  void setConsent(const Settings& given, std::int64_t source);
  void setSwitch(bool allow);
  void clearSwitch();
  void reset();
  // A measurement configuration with this ad-personalisation default is
  // stored and applied (only after the start).
  void applyConfigurationDefault(bool granted);

  // ---- the start ----
  // The start up to the hold (the whole start without one).
  void configure(Hold until = Hold::kNone);
  void finishStart();

  // ---- reads ----
  const Settings& inForce() const { return settings_; }
  std::optional<bool> adPersonalization() const;
  // The "_npa" row a start or a call writes now: 1 not personalised, 0
  // personalised, none without an answer.
  std::optional<std::int64_t> npa() const;
  const Home& home() const { return *home_; }
  std::int64_t source() const { return source_; }

 private:
  enum class Step { kProspective, kWipeCheck, kDefaults, kFill, kTCF, kFinalFill, kDone };

  bool outranks(std::int64_t given) const;
  void load();
  void followSwitch(bool allow);
  void clearConsent();
  void persist(const Settings& settings, std::int64_t source);
  Settings toStore() const;
  void unsetForRun();
  void fill();
  void prospective();
  void runStep(Step step);

  // What the process read of the settings file, and wrote since.
  struct View {
    std::map<std::string, Settings> copies;
    std::optional<std::int64_t> source;
  };
  View& view();

  std::shared_ptr<Home> home_;
  TCFData platformData_ = TCFData::kNone;
  std::optional<View> view_;
  std::set<std::string> setInRun_;  // the types this run set, not loaded
  // The run.
  Settings settings_;
  std::int64_t source_ = kSourceUnset;
  std::optional<bool> defaults_;  // the configuration's ad-personalisation default in force
  // Ad personalisation taken out of force for the run, and the value the
  // stored copies keep meanwhile.
  bool unsetForRun_ = false;
  std::optional<std::string> kept_;
  bool resetCalled_ = false;  // before the start's wipe check
  Step next_ = Step::kProspective;
  bool configured_ = false;
};

const char* name(TCFData data);
// "type=value ..." in the order of the consent types, "-" for a type not held.
std::string describe(const Settings& settings);

}  // namespace consentmodel
