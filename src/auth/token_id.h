// Non-secret labels of a presented bearer token, so logs and the audit trail
// can tell callers apart without recording the token. Both take the raw
// Authorization value. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillfen::auth {

// Token kinds, tried in this order: a token of a known kind reads
// <prefix><identifier>.<secret>.
inline constexpr std::string_view FamilyTokenPrefix = "quillfen_";
inline constexpr std::string_view AgentTokenPrefix = "tok_";

// TokenID is the kind prefix and identifier part of a token of a known kind,
// never anything after the first dot; empty for other tokens.
std::string TokenID(std::string_view authorization);

// TokenFingerprint is the first 12 lowercase hex digits of the token's
// SHA-256; empty when there is no token.
std::string TokenFingerprint(std::string_view authorization);

}  // namespace quillfen::auth
