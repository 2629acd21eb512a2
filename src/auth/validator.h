// Validator holds the one shared bearer token and answers whether a presented
// token is that token. The runner builds it once at start-up and shares it by
// reference; Valid runs on every request thread at once under a read lock.
// The token lives only in memory: nothing here logs, returns or writes it.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillfen::auth {

inline const Error ErrEmptyToken = Error::New("auth: empty token");

class Validator;
using ValidatorPtr = std::shared_ptr<Validator>;

// NewValidatorFromString expects `token` stripped of surrounding white space.
Result<ValidatorPtr> NewValidatorFromString(std::string_view token);
// NewValidatorFromFile expects the first non-blank line of the file at `path`;
// a read failure comes back as the platform reports it (naming the path).
Result<ValidatorPtr> NewValidatorFromFile(const std::string& path);
// NewValidatorFromConfig prefers the token file whenever its path is not
// blank; the path itself is used exactly as given.
Result<ValidatorPtr> NewValidatorFromConfig(std::string_view token, const std::string& tokenFile);

class Validator {
 public:
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  // Valid compares the stripped `presented` token with the expected one in
  // constant time; only the expected token's length can leak through timing.
  bool Valid(std::string_view presented) const;
  // ValidHeader checks an Authorization value as admission reads it
  // (BearerFromAuthorization).
  bool ValidHeader(std::string_view authorization) const;
  // SetToken replaces the expected token; a blank token is refused and the
  // old one kept.
  Result<void> SetToken(std::string_view token);

 private:
  friend Result<ValidatorPtr> NewValidatorFromString(std::string_view token);
  explicit Validator(std::string expected) : expected_(std::move(expected)) {}

  mutable std::shared_mutex mu_;  // guards expected_
  std::string expected_;          // stripped; never empty
};

// BearerFromAuthorization extracts the token of an Authorization value: the
// value stripped of white space, then, when it starts with "Bearer " in any
// letter case, the rest stripped again. A bare token is taken as it stands.
std::string_view BearerFromAuthorization(std::string_view authorization);

}  // namespace quillfen::auth
