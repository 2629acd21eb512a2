// Hashes, keyed digests, secure random bytes and the text forms they are
// shown in, all through OpenSSL. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillfen {

using Digest256 = std::array<uint8_t, 32>;

Digest256 Sha256(std::string_view data);
Digest256 HmacSha256(std::string_view key, std::string_view data);

// RandomBytes reads n bytes from the system's secure random source.
Result<std::string> RandomBytes(size_t n);
// SetRandomSourceForTest replaces the source; an empty function restores it.
void SetRandomSourceForTest(std::function<Result<std::string>(size_t n)> source);

std::string HexLower(std::string_view bytes);
std::string HexLower(const Digest256& d);
std::string_view AsBytes(const Digest256& d);
// Base64URL: the URL-safe alphabet without trailing "=".
std::string Base64URL(std::string_view bytes);
// DecodeBase64 reads the standard alphabet ("+", "/"), with or without the
// "=" padding; nullopt for any other character, a misplaced "=", or a
// length no encoding has.
std::optional<std::string> DecodeBase64(std::string_view text);

// ConstantTimeEqual compares without leaking where two equal-length texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quillfen
