/*
 * The three factories end in NewValidatorFromString, so a blank token yields an error, not a
 * validator. Checks reduce the presented value to a stripped token and compare it under the shared
 * lock, while SetToken swaps under the exclusive one.
 */
#include "auth/validator.h"

#include <mutex>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text.h"

namespace quillfen::auth {

Result<ValidatorPtr> NewValidatorFromString(std::string_view token) {
  const std::string_view stripped = TrimSpace(token);
  if (stripped.empty()) return Fail(ErrEmptyToken);
  // The constructor is private and open to this friend, which std::make_shared could not use.
  return ValidatorPtr(new Validator(std::string(stripped)));
}

Result<ValidatorPtr> NewValidatorFromFile(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return Fail(content.error());
  std::string_view token = TrimSpace(*content);
  // Stripping first makes this the first non-blank line.
  if (const size_t lf = token.find('\n'); lf != std::string_view::npos) token = token.substr(0, lf);
  // The cut can leave white space before the line feed: "\nabc \nxyz" gives "abc ", then "abc".
  return NewValidatorFromString(TrimSpace(token));
}

Result<ValidatorPtr> NewValidatorFromConfig(std::string_view token, const std::string& tokenFile) {
  // A failure to read the file is returned, with no fallback to `token`.
  if (!TrimSpace(tokenFile).empty()) return NewValidatorFromFile(tokenFile);
  return NewValidatorFromString(token);
}

bool Validator::Valid(std::string_view presented) const {
  presented = TrimSpace(presented);
  if (presented.empty()) return false;
  // Held through the comparison, since SetToken may free the buffer being read.
  std::shared_lock lock(mu_);
  if (expected_.empty()) return false;
  return ConstantTimeEqual(expected_, presented);
}

bool Validator::ValidHeader(std::string_view authorization) const {
  return Valid(BearerFromAuthorization(authorization));
}

Result<void> Validator::SetToken(std::string_view token) {
  const std::string_view stripped = TrimSpace(token);
  if (stripped.empty()) return Fail(ErrEmptyToken);
  std::unique_lock lock(mu_);
  expected_ = std::string(stripped);
  return {};
}

std::string_view BearerFromAuthorization(std::string_view authorization) {
  constexpr std::string_view scheme = "Bearer ";
  const std::string_view v = TrimSpace(authorization);
  // The space belongs to the match: "bearer abc" gives "abc", but "Bearerabc" stays whole.
  if (v.size() >= scheme.size() && EqualFoldASCII(v.substr(0, scheme.size()), scheme))
    return TrimSpace(v.substr(scheme.size()));
  return v;
}

}  // namespace quillfen::auth
