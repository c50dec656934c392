#include "keys/key_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

#include "common/hex.h"
#include "common/log.h"

namespace zg::keys {

namespace {

bool base64urlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

KeyRecord Patched(KeyRecord record, const KeyPatch& patch) {
  if (patch.Name) record.Name = *patch.Name;
  if (patch.Models) record.Models = *patch.Models;
  if (patch.ExpiresAt) record.ExpiresAt = *patch.ExpiresAt;
  if (patch.Disabled) record.Disabled = *patch.Disabled;
  if (patch.RequestsPerMinute) record.Limits.RequestsPerMinute = *patch.RequestsPerMinute;
  if (patch.TokensPerMinute) record.Limits.TokensPerMinute = *patch.TokensPerMinute;
  if (patch.TokensPerDay) record.Limits.TokensPerDay = *patch.TokensPerDay;
  if (patch.MaxInflight) record.Limits.MaxInflight = *patch.MaxInflight;
  return record;
}

Result<std::string> NewSecret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error("make key: no random bytes");
  unsigned char encoded[45];  // 44 characters and the terminator
  EVP_EncodeBlock(encoded, bytes, sizeof bytes);
  std::string secret(kSecretScheme);
  for (int i = 0; i < 43; ++i) {
    char c = static_cast<char>(encoded[i]);
    secret.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return secret;
}

Result<std::string> NewKeyID() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error("make key: no random bytes");
  return "key-" + HexOf(bytes, sizeof bytes);
}

Result<KeyRecord> NewKeyRecord(NewKey asked, std::string_view secret, TimePoint now) {
  auto id = NewKeyID();
  if (!id) return id.error();
  KeyRecord r;
  r.ID = std::move(*id);
  r.Name = std::move(asked.Name);
  r.Prefix = std::string(secret.substr(0, kPrefixLength));
  r.CreatedAt = FromMillis(ToMillis(now));
  r.ExpiresAt = asked.ExpiresAt;
  r.Models = std::move(asked.Models);
  r.Limits = asked.Limits;
  return r;
}

std::string SecretDigest(std::string_view secret) {
  // Every request of a managed key is hashed: SHA256() would look the algorithm up by name and
  // make a new context each time, which cost more than the hash itself. Both are kept instead:
  // the algorithm for the process, a context for each thread.
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha256(
      EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                                 EVP_MD_CTX_free);
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  auto* out = reinterpret_cast<unsigned char*>(digest.data());
  if (sha256 == nullptr || ctx == nullptr ||
      EVP_DigestInit_ex2(ctx.get(), sha256.get(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), secret.data(), secret.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, nullptr) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), out);
  }
  return digest;
}

std::string SecretDigestHex(std::string_view secret) {
  std::string digest = SecretDigest(secret);
  return HexOf(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

bool LooksLikeSecret(std::string_view presented) {
  return presented.size() == kSecretLength && presented.starts_with(kSecretScheme) &&
         std::all_of(presented.begin() + kSecretScheme.size(), presented.end(), base64urlChar);
}

Error KeyNotFound(std::string_view id) {
  return Error("key " + std::string(id) + " not found", ErrorKind::kNotFound);
}

Error NameInUse(std::string_view name) {
  return Error("key name " + std::string(name) + " is in use", ErrorKind::kConflict);
}

std::int64_t ToMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint FromMillis(std::int64_t ms) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

std::string ConfiguredKeyLabel(std::string_view key) {
  return "apikey-" + SecretDigestHex(key).substr(0, 8);
}

std::int64_t HourOf(TimePoint t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s - ((s % 3600) + 3600) % 3600;
}

boost::asio::awaitable<void> KeyStore::Close() {
  Stop();
  if (Result<void> flushed = co_await FlushUsage(); !flushed) {
    LogLine("keys: " + flushed.error().text);
  }
}

}  // namespace zg::keys
