#include "auth/token_id.h"

#include "base/crypto.h"
#include "base/text.h"

namespace quillfen::auth {
namespace {

// labelToken drops the scheme word only when spelled exactly "Bearer "; in any
// other spelling it stays part of the labelled text.
std::string_view labelToken(std::string_view authorization) {
  constexpr std::string_view scheme = "Bearer ";
  if (authorization.starts_with(scheme)) authorization.remove_prefix(scheme.size());
  return TrimSpace(authorization);
}

}  // namespace

std::string TokenID(std::string_view authorization) {
  const std::string_view token = labelToken(authorization);
  for (const std::string_view prefix : {FamilyTokenPrefix, AgentTokenPrefix}) {
    if (!token.starts_with(prefix)) continue;
    const std::string_view rest = token.substr(prefix.size());
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(prefix) + std::string(rest.substr(0, dot));
  }
  return {};
}

std::string TokenFingerprint(std::string_view authorization) {
  const std::string_view token = labelToken(authorization);
  if (token.empty()) return {};
  return HexLower(Sha256(token)).substr(0, 12);
}

}  // namespace quillfen::auth
