// The secrets the account stores keep at rest (refresh tokens, cached access tokens, proxy URLs,
// which may hold a password), sealed with AES-256-GCM under the operator's 32-byte key, so that a
// backup, a volume snapshot or a Redis dump holds none of them in the clear.
//
// A sealed value is "enc:v1:" and the base64 of nonce (12 bytes) | ciphertext | tag (16 bytes),
// with a fresh random nonce for every seal. Its authenticated data names the field and the account
// id, so a value copied to another field or another account's row fails to open instead of serving
// as that account's secret. An empty value stays empty (it holds nothing, and the stores' scripts
// test for it); without a key every value is kept as it is.
//
// Thread safety: a SecretBox does not change once made; any thread may call it.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zg::pool {

inline constexpr std::string_view kSealedPrefix = "enc:v1:";
inline constexpr std::size_t kSecretKeyBytes = 32;
// Where the key comes from: the environment first, else the file secrets.keyFile names.
inline constexpr const char* kSecretKeyVariable = "ZG_SECRET_KEY";
// A key the values may still be sealed under; they open, and are sealed again under the current
// key at the next start.
inline constexpr const char* kPreviousSecretKeyVariable = "ZG_SECRET_KEY_PREVIOUS";

// What a stored secret is. Its name is part of the authenticated data, the same in both stores.
enum class SecretField { kRefreshToken, kAccessToken, kProxyURL };
std::string_view SecretFieldName(SecretField field);

// "secrets: account <id> <field>: <cause>", the cause's kind kept.
Error SecretError(std::string_view accountID, SecretField field, const Error& cause);

// A value read back.
struct OpenedSecret {
  std::string value;
  // Not sealed under the current key (kept in the clear, or sealed under the previous key): the
  // store should write it again.
  bool stale = false;
};

class SecretBox {
 public:
  using Key = std::array<unsigned char, kSecretKeyBytes>;
  SecretBox() = default;  // no key: values are kept in the clear
  SecretBox(std::optional<Key> current, std::optional<Key> previous);
  ~SecretBox();  // the keys are wiped from memory
  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;

  // Whether values are sealed (a current key is set).
  bool Sealing() const { return current_.has_value(); }

  // The text to store for `value`, the `field` of account `accountID`.
  Result<std::string> Seal(std::string_view value, SecretField field,
                           std::string_view accountID) const;
  // The value a stored text holds. Clear text is taken as it is (stale when a key is set); a
  // sealed one must open under the current or the previous key with the same field and account,
  // else an error of kind kLocalConfig (a key to mend, not the account's fault).
  Result<OpenedSecret> Open(std::string_view stored, SecretField field,
                            std::string_view accountID) const;

 private:
  std::optional<Key> current_;
  std::optional<Key> previous_;
};

// Seal and Open for a store that needs the text or the value alone, their errors as SecretError
// names them.
Result<std::string> SealSecret(const SecretBox& box, std::string_view value, SecretField field,
                               std::string_view accountID);
Result<std::string> OpenSecret(const SecretBox& box, std::string_view stored, SecretField field,
                               std::string_view accountID);

// An environment variable's value; nothing when unset or empty.
using SecretEnv = std::function<std::optional<std::string>(const char* name)>;

// The box of the configured keys: ZG_SECRET_KEY, else the file `keyFile` names (when not empty),
// each the base64 of 32 bytes (white space around it ignored); and ZG_SECRET_KEY_PREVIOUS. A box
// without keys when none is set. An error, naming the variable or the file but never the value,
// when a key is not the base64 of 32 bytes, the file cannot be read, or a previous key is set
// without a current one.
Result<std::shared_ptr<const SecretBox>> LoadSecretBox(std::string_view keyFile,
                                                       const SecretEnv& env);

}  // namespace zg::pool
