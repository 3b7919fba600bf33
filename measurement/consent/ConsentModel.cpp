#include "measurement/consent/ConsentModel.h"

#include <algorithm>
#include <utility>

namespace consentmodel {

namespace {

const char* value(bool granted) { return granted ? "granted" : "denied"; }

// The consent a platform's data carries: ad storage, ad personalisation
// and ad user data, each from the purposes behind it.
Settings tcfSettings(TCFData data) {
  return {{kAdStorage, "granted"},
          {kAdPersonalization, value(data == TCFData::kGrant)},
          {kAdUserData, "granted"}};
}

const char* copyOf(std::int64_t source) {
  return source == kSourceTCF ? kTCFCopy : source < 21 ? kHostCopy : kFirstPartyCopy;
}

}  // namespace

const char* name(TCFData data) {
  switch (data) {
    case TCFData::kNone: return "none";
    case TCFData::kRefusal: return "refusal";
    case TCFData::kGrant: return "grant";
  }
  return "?";
}

std::string describe(const Settings& settings) {
  std::string said;
  for (const char* type : {kAdStorage, kAnalyticsStorage, kAdUserData, kAdPersonalization}) {
    auto it = settings.find(type);
    said += std::string(said.empty() ? "" : " ") + type + "=" + (it == settings.end() ? "-" : it->second);
  }
  return said;
}

Program::Program(const Program& other) { *this = other; }

Program& Program::operator=(const Program& other) {
  if (this == &other) return *this;
  auto home = std::make_shared<Home>(*other.home_);
  platformData_ = other.platformData_;
  view_ = other.view_;
  setInRun_ = other.setInRun_;
  settings_ = other.settings_;
  source_ = other.source_;
  defaults_ = other.defaults_;
  unsetForRun_ = other.unsetForRun_;
  kept_ = other.kept_;
  resetCalled_ = other.resetCalled_;
  next_ = other.next_;
  configured_ = other.configured_;
  home_ = std::move(home);
  return *this;
}

Program Program::beside() const {
  Program other;
  other.home_ = home_;
  return other;
}

// Read once, at the process's first use of the file.
Program::View& Program::view() {
  if (!view_) view_ = View{home_->copies, home_->source};
  return *view_;
}

void Program::beginRun(TCFData data) {
  platformData_ = data;
  view_.reset();
  setInRun_.clear();
  settings_.clear();
  source_ = kSourceUnset;
  defaults_.reset();
  unsetForRun_ = false;
  kept_.reset();
  resetCalled_ = false;
  next_ = Step::kProspective;
  configured_ = false;
}

// Equal sources, TCF against host, or a source no weaker than the current.
bool Program::outranks(std::int64_t given) const {
  const bool tcfAndHost = (given == kSourceTCF && source_ == kSourceHost) ||
                          (given == kSourceHost && source_ == kSourceTCF);
  return given == source_ || tcfAndHost || source_ >= given;
}

// While nothing is in force: the first stored copy of TCF, host and first
// party, under the stored source capped by the copy's rank.
void Program::load() {
  const View& read = view();
  if (source_ != kSourceUnset) return;
  const std::int64_t stored = read.source.value_or(kSourceUnset);
  if (stored == kSourceUnset) return;
  for (const auto& [copy, cap] : {std::pair{kTCFCopy, std::int64_t{5}}, std::pair{kHostCopy, std::int64_t{20}},
                                  std::pair{kFirstPartyCopy, std::int64_t{40}}}) {
    auto it = read.copies.find(copy);
    if (it == read.copies.end()) continue;
    settings_ = it->second;
    source_ = std::min(stored, cap);
    return;
  }
  source_ = stored;
}

// Merged over the run's settings when the source outranks the current one;
// the resulting settings are stored under the source's key, and a value
// given for ad personalisation sets the switch.
void Program::setConsent(const Settings& given, std::int64_t source) {
  load();
  if (!outranks(source)) return;
  for (const auto& [type, v] : given) {
    settings_[type] = v;
    setInRun_.insert(type);
  }
  source_ = source;
  auto personalization = given.find(kAdPersonalization);
  if (personalization != given.end()) {
    unsetForRun_ = false;
    kept_.reset();
  }
  persist(toStore(), source);
  if (personalization != given.end()) followSwitch(personalization->second == "granted");
}

// Alone, the copy becomes the settings. Beside other processes: an entry
// the file holds otherwise than this process read or wrote it stays, unless
// this run set that type.
void Program::persist(const Settings& settings, std::int64_t source) {
  const char* copy = copyOf(source);
  View& mine = view();
  auto entries = [](const std::map<std::string, Settings>& copies, const char* key) {
    auto it = copies.find(key);
    return it == copies.end() ? Settings() : it->second;
  };
  const Settings file = entries(home_->copies, copy);
  const Settings seen = entries(mine.copies, copy);
  Settings written = file;
  std::set<std::string> types;
  for (const Settings* each : {&settings, &file, &seen}) {
    for (const auto& entry : *each) types.insert(entry.first);
  }
  auto at = [](const Settings& in, const std::string& type) {
    auto it = in.find(type);
    return it == in.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  };
  for (const std::string& type : types) {
    if (at(file, type) != at(seen, type) && !setInRun_.contains(type)) continue;
    if (auto v = at(settings, type)) {
      written[type] = *v;
    } else {
      written.erase(type);
    }
  }
  home_->copies[copy] = written;
  home_->source = source;
  mine.copies[copy] = written;
  mine.source = source;
}

// The run's settings, with the ad-personalisation value a reset or a
// cleared switch took out of force for this run alone.
Settings Program::toStore() const {
  Settings stored = settings_;
  if (unsetForRun_ && kept_ && !stored.contains(kAdPersonalization)) stored[kAdPersonalization] = *kept_;
  return stored;
}

void Program::unsetForRun() {
  auto it = settings_.find(kAdPersonalization);
  if (it == settings_.end()) return;
  kept_ = it->second;
  unsetForRun_ = true;
  settings_.erase(it);
}

void Program::hostConsent(const std::string& type, bool granted) { setConsent({{type, value(granted)}}, kSourceHost); }

// The switch is stored; consent follows it unless it agrees already.
// A user property: the public call is refused before the app is
// configured; consent's own move of the switch is not.
void Program::setSwitch(bool allow) {
  if (configured_) followSwitch(allow);
}

void Program::followSwitch(bool allow) {
  load();
  home_->personalizedAds = allow;
  if (adPersonalization() != allow) {
    settings_[kAdPersonalization] = value(allow);
    setInRun_.insert(kAdPersonalization);
    unsetForRun_ = false;
    kept_.reset();
  } else if (unsetForRun_ && kept_ && !settings_.contains(kAdPersonalization)) {
    // Agreeing through the defaults: had nothing been unset, the value
    // would have followed the switch.
    kept_ = value(allow);
    setInRun_.insert(kAdPersonalization);
  }
}

void Program::clearSwitch() {
  if (!configured_) return;
  load();
  home_->personalizedAds.reset();
  if (adPersonalization()) unsetForRun();
}

// The switch goes; ad personalisation, when anything answers for it, is
// taken out of force with the defaults. The data's wipe comes later: in the
// start, before it reads the configuration, when the reset came first.
void Program::reset() {
  load();
  home_->personalizedAds.reset();
  if (adPersonalization()) {
    unsetForRun();
    defaults_.reset();
  }
  if (!configured_ || next_ <= Step::kWipeCheck) {
    resetCalled_ = true;
  } else {
    home_->configurationDefault.reset();
  }
}

void Program::applyConfigurationDefault(bool granted) {
  home_->configurationDefault = granted;
  defaults_ = granted;
}

std::optional<bool> Program::adPersonalization() const {
  auto it = settings_.find(kAdPersonalization);
  if (it != settings_.end()) return it->second == "granted";
  return defaults_;
}

// The switch, else the consent in force, else the defaults.
std::optional<std::int64_t> Program::npa() const {
  std::optional<bool> allowed = home_->personalizedAds;
  if (!allowed) {
    auto it = settings_.find(kAdPersonalization);
    if (it != settings_.end()) allowed = it->second == "granted";
  }
  if (!allowed) allowed = defaults_;
  if (!allowed) return std::nullopt;
  return *allowed ? 0 : 1;
}

// Consent that answers nothing for ad personalisation takes the switch's.
void Program::fill() {
  if (!home_->personalizedAds || adPersonalization()) return;
  settings_[kAdPersonalization] = value(*home_->personalizedAds);
  setInRun_.insert(kAdPersonalization);
  unsetForRun_ = false;
  kept_.reset();
}

// Every copy and the source go, from the file and from the run.
void Program::clearConsent() {
  home_->copies.clear();
  home_->source.reset();
  View& mine = view();
  mine.copies.clear();
  mine.source.reset();
  settings_.clear();
  source_ = kSourceUnset;
  defaults_.reset();
  unsetForRun_ = false;
  kept_.reset();
  setInRun_.clear();
}

// The start picks the stored TCF copy when it outranks the current source
// and no host copy stands beside it (or TCF is in force); under the public
// API, consent of the SDK's own calls does not outlive their run; else the
// host's copy. The programs modelled have no property-list defaults and no
// start settings. A copy of the source in force is in force already, with
// the run's changes since: it is not put in again.
void Program::prospective() {
  const std::int64_t current = source_;
  auto copy = [this](const char* key) {
    auto it = view().copies.find(key);
    return it == view().copies.end() ? Settings() : it->second;
  };
  const Settings host = copy(kHostCopy);
  const Settings tcf = copy(kTCFCopy);
  Settings chosen = host;
  std::int64_t source = kSourceHost;
  if (!tcf.empty() && outranks(kSourceTCF) && (host.empty() || current == kSourceTCF)) {
    chosen = tcf;
    source = kSourceTCF;
  } else if (current == kSourceFirstParty || current == 40) {
    clearConsent();
    return;
  }
  if (chosen.empty() || !outranks(source) || source == current) return;
  settings_ = chosen;
  if (unsetForRun_) {
    auto it = settings_.find(kAdPersonalization);
    kept_ = it == settings_.end() ? std::nullopt : std::optional<std::string>(it->second);
    if (it != settings_.end()) settings_.erase(it);
  }
  source_ = source;
  persist(chosen, source);
}

void Program::runStep(Step step) {
  switch (step) {
    case Step::kProspective:
      prospective();
      break;
    case Step::kWipeCheck:
      // A reset called before this point makes the start wipe the data,
      // the stored configuration with it.
      if (resetCalled_) home_->configurationDefault.reset();
      break;
    case Step::kDefaults:
      if (home_->configurationDefault) defaults_ = home_->configurationDefault;
      break;
    case Step::kFill:
    case Step::kFinalFill:
      fill();
      break;
    case Step::kTCF:
      // Applied when the platform's data changed since it last was, and
      // when unchanged data's consent is not among the settings this
      // process read (another process stored it after that).
      if (platformData_ == TCFData::kNone) break;
      if (platformData_ != home_->tcfApplied) {
        home_->tcfApplied = platformData_;
        setConsent(tcfSettings(platformData_), kSourceTCF);
      } else if (!view().copies.contains(kTCFCopy)) {
        setConsent(tcfSettings(platformData_), kSourceTCF);
      }
      break;
    case Step::kDone:
      break;
  }
}

void Program::configure(Hold until) {
  load();
  configured_ = true;
  const Step stop = until == Hold::kProspective       ? Step::kProspective
                    : until == Hold::kPersonalizedAds ? Step::kFill
                    : until == Hold::kTCF             ? Step::kTCF
                                                      : Step::kDone;
  while (next_ != stop) {
    runStep(next_);
    next_ = static_cast<Step>(static_cast<int>(next_) + 1);
  }
}

void Program::finishStart() {
  while (next_ != Step::kDone) {
    runStep(next_);
    next_ = static_cast<Step>(static_cast<int>(next_) + 1);
  }
}

}  // namespace consentmodel
