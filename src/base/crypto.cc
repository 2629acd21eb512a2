/*
 * Gets digests, HMACs and random bytes from OpenSSL and builds the hex and base64 text forms by
 * hand. Digests are fixed 32-byte arrays, which AsBytes views as text so that one hex encoder
 * serves both forms. What lasts between calls is the fetched algorithm, a digest context per
 * thread and the replaceable random source behind sourceMu.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <mutex>

namespace quillfen {
namespace {

std::mutex sourceMu;                                    // guards testSource
std::function<Result<std::string>(size_t)> testSource;  // empty: OpenSSL

}  // namespace

Digest256 Sha256(std::string_view data) {
  // The one-shot SHA256() looks the algorithm up by name on every call,
  // which costs several times the hash of a short text; it is looked up
  // once, and each thread keeps its own context.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(
      EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Digest256 out{};
  unsigned int len = 0;
  // Init resets the context that the thread's last call left finished. If the fetch, the
  // allocation or a step fails, the one-shot call hashes the data from the start and overwrites
  // out.
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1)
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

Digest256 HmacSha256(std::string_view key, std::string_view data) {
  Digest256 out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  {
    std::lock_guard lock(sourceMu);
    // The source runs with sourceMu held, so it must not call RandomBytes or
    // SetRandomSourceForTest itself: the mutex is not recursive.
    if (testSource) return testSource(n);
  }
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Fail(std::string("crypto: secure random source failed: ") + buf);
  }
  return out;
}

void SetRandomSourceForTest(std::function<Result<std::string>(size_t n)> source) {
  std::lock_guard lock(sourceMu);
  testSource = std::move(source);
}

std::string HexLower(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 0xf];
  }
  return out;
}

// The view borrows d's storage and must not outlive it.
std::string_view AsBytes(const Digest256& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

std::string HexLower(const Digest256& d) { return HexLower(AsBytes(d)); }

std::string Base64URL(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // Going through unsigned char keeps a byte of 0x80 or more from sign-extending over its
  // neighbours in v.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One byte fills two characters, the second ending in four zero bits: 0xff gives 63 and 48,
  // "_w".
  if (rest == 1) {
    const uint32_t v = at(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
  } else if (rest == 2) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // Padding is dropped only when it completes a multiple of four; an "=" left over fails in
  // sextet.
  if (text.size() % 4 == 0 && text.ends_with("==")) text.remove_suffix(2);
  else if (text.size() % 4 == 0 && text.ends_with("=")) text.remove_suffix(1);
  // A lone last character holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  const auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // "-" and "_" land here too, so Base64URL output that holds them does not decode.
    return -1;
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    // Used bits are not cleared: they shift out at the top, and only the low ones are read. For
    // "TWE", 19 and 22 make 1238, and 1238 >> 4 is 77, "M"; the 4 then yields "a" and leaves two
    // zero bits.
    bits = bits << 6 | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>(bits >> held & 0xff);
    }
  }
  // The bits left over pad the last byte and must be zero, so each text
  // decodes from exactly one encoding.
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillfen
