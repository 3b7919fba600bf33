/*
 * Keeps the first error reported: each set overload writes only when no error is held yet, while
 * replace always overwrites, and the two is checks match both code and domain.
 */
#include "measurement/config/runtime/QZMPError.h"

#include <utility>

void QZMPError::set(QZMPGlintErrorCode code) {
  if (!error_) error_.emplace(kQZMPGlintErrorDomain, code, std::string());
}

void QZMPError::set(QZMPEditingErrorCode code) {
  if (!error_) error_.emplace(kQZMPEditingErrorDomain, code, std::string());
}

void QZMPError::set(foundation::Error error) {
  if (!error_) error_ = std::move(error);
}

void QZMPError::replace(QZMPGlintErrorCode code) { error_.emplace(kQZMPGlintErrorDomain, code, std::string()); }

// The domain is compared as well as the code, because both domains use the same numbers from 2
// upward.
bool QZMPError::is(QZMPGlintErrorCode code) const {
  return error_ && error_->code == code && error_->domain == kQZMPGlintErrorDomain;
}

bool QZMPError::is(QZMPEditingErrorCode code) const {
  return error_ && error_->code == code && error_->domain == kQZMPEditingErrorDomain;
}
