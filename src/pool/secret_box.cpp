/*
 * Seals account secrets into text for the stores and opens them again, using OpenSSL's
 * AES-256-GCM. LoadSecretBox reads and checks the keys once and builds a SecretBox, which is
 * constant from then on. Seal encrypts under the current key; Open takes clear text as it is,
 * tries the current key first and then the previous one, and reports whether the text is stale.
 * Both bind the value to its field and account through the same associated data. SealSecret and
 * OpenSecret wrap them and add the account and field to any error.
 */
#include "pool/secret_box.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace zg::pool {

namespace {

// These two sizes fix where nonce, ciphertext and tag lie in a sealed value. Changing either makes
// the values already stored unreadable.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Versions the authenticated data with the stored form, so that a later format cannot be fed
// to this one's reader.
constexpr std::string_view kContext = "zg-secret-v1";

// Lets unique_ptr free the context on every way out, including a step that fails halfway.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The context, the field and the account id, each but the last closed by a NUL: the first two
// never hold one, so no two (field, id) pairs give the same bytes.
std::string associatedData(SecretField field, std::string_view accountID) {
  // For the access token of account "7" this gives zg-secret-v1, NUL, access_token, NUL, 7: 12 + 1
  // + 12 + 1 + 1 = 27 bytes. Seal and Open must build the same bytes, or the tag does not match.
  std::string ad(kContext);
  ad.push_back('\0');
  ad.append(SecretFieldName(field));
  ad.push_back('\0');
  ad.append(accountID);
  return ad;
}

// Gives 0 to 63, or -1 for a character outside the alphabet. '=' is outside too, so padding
// anywhere but at the end is refused.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding; nothing for any other text.
std::optional<std::string> decodeBase64(std::string_view text) {
  // Empty text passes this test and decodes to an empty string; callers check the length they
  // need.
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' count as padding. In "A===" the third is left in the text and refused as a
  // character.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string out;
  // Enough for the largest result, so the string does not grow in the loop. Growing would leave a
  // copy of decoded key bytes behind that the caller could not wipe.
  out.reserve(text.size() / 4 * 3);
  // "TQ==" traced: T is 19 and Q is 16, so bits becomes 19 * 64 + 16 = 1232 with 12 bits held. The
  // top 8 give 77, 'M', and the 4 left over are zero. "TR==" leaves 1233, whose low 4 bits are 1,
  // and is refused below.
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int v = base64Value(text[i]);
    if (v < 0) return std::nullopt;
    // Old bits may run off the top of the 32: at most 12 low bits are still needed at any time.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  // The bits a padded group leaves over must be zero, so that each value has one spelling.
  if (held > 0 && (bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

std::string encodeBase64(const unsigned char* bytes, std::size_t n) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte, which the resize below cuts
  // off. 32 bytes need 4 * 11 + 1 = 45, of which 44 are kept.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // Once a first non-blank is found there is also a last one, so the second search cannot give
  // npos.
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// The key a text gives, or an error naming `where`.
Result<SecretBox::Key> parseKey(std::string_view text, const std::string& where) {
  std::optional<std::string> bytes = decodeBase64(trimmed(text));
  // Valid base64 of another length fails here: 24 characters that decode to 16 bytes are no key.
  const bool fits = bytes && bytes->size() == kSecretKeyBytes;
  SecretBox::Key key{};
  if (fits) std::memcpy(key.data(), bytes->data(), kSecretKeyBytes);
  // Done before the length error is returned, so that a key of the wrong size is wiped as well.
  if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
  if (!fits) {
    return Error(where + ": expected the base64 of " + std::to_string(kSecretKeyBytes) +
                 " bytes (openssl rand -base64 32)");
  }
  return key;
}

Result<std::string> readKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("secrets.keyFile: read " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  // An empty file sets the fail bit on text, not on in, so it comes back as an empty string and
  // parseKey then refuses it.
  text << in.rdbuf();
  if (in.bad()) return Error("secrets.keyFile: read " + path + ": " + std::strerror(errno));
  return text.str();
}

// Decrypts `sealed` (nonce | ciphertext | tag) under `key`; nothing when it does not open.
std::optional<std::string> openWith(const SecretBox::Key& key, const std::string& sealed,
                                    const std::string& ad) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  // The sizes are unsigned, so a value shorter than 28 bytes would wrap around to a huge length.
  // Open checks that before it calls.
  const std::size_t textBytes = sealed.size() - kNonceBytes - kTagBytes;
  CipherContext ctx(EVP_CIPHER_CTX_new());
  std::string plain(textBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int n = 0;
  int last = 0;
  // The order matters: cipher, nonce length, key and nonce, associated data (null output),
  // ciphertext, tag, final. Only the final call compares the tag, so the text in plain must not be
  // used before it returns 1.
  const bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(ad.data()),
                        static_cast<int>(ad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &n, bytes + kNonceBytes, static_cast<int>(textBytes)) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes,
                          const_cast<unsigned char*>(bytes + kNonceBytes + textBytes)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + n, &last) == 1;
  if (!opened) {
    // The buffer may hold decrypted text that failed its check, so it is wiped and not handed on.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace

// These names go into the authenticated data as well as into error texts. Changing one makes the
// values already sealed for that field fail to open.
std::string_view SecretFieldName(SecretField field) {
  switch (field) {
    case SecretField::kRefreshToken:
      return "refresh_token";
    case SecretField::kAccessToken:
      return "access_token";
    case SecretField::kProxyURL:
      return "proxy_url";
  }
  return "secret";
}

Error SecretError(std::string_view accountID, SecretField field, const Error& cause) {
  std::string context = "secrets: account ";
  context.append(accountID).append(" ").append(SecretFieldName(field));
  return cause.Wrap(context);
}

// A previous key alone would have no effect, since Open gives up on sealed text without a current
// key. LoadSecretBox refuses that combination.
SecretBox::SecretBox(std::optional<Key> current, std::optional<Key> previous)
    : current_(current), previous_(previous) {}

SecretBox::~SecretBox() {
  // OPENSSL_cleanse and not memset, which a compiler may drop for memory that is about to go away.
  if (current_) OPENSSL_cleanse(current_->data(), current_->size());
  if (previous_) OPENSSL_cleanse(previous_->data(), previous_->size());
}

Result<std::string> SecretBox::Seal(std::string_view value, SecretField field,
                                    std::string_view accountID) const {
  if (!current_ || value.empty()) return std::string(value);
  // The OpenSSL calls take int lengths. Half of INT_MAX also leaves room for nonce, tag and the
  // growth by a third in base64.
  if (value.size() > INT_MAX / 2) return Error("seal secret: value too long");
  const std::string ad = associatedData(field, accountID);
  // GCM ciphertext is as long as the value, so the tag starts at text + value.size(). A 5-byte
  // value makes 12 + 5 + 16 = 33 bytes, 44 characters of base64, and 51 with the prefix.
  std::vector<unsigned char> sealed(kNonceBytes + value.size() + kTagBytes);
  unsigned char* nonce = sealed.data();
  unsigned char* text = nonce + kNonceBytes;
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int last = 0;
  // The nonce is drawn first, and a failure there stops the chain: a nonce repeated under one key
  // breaks GCM's protection. The tag can be fetched only after the final call.
  const bool done =
      ctx && RAND_bytes(nonce, kNonceBytes) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, current_->data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(ad.data()),
                        static_cast<int>(ad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), text, &n, reinterpret_cast<const unsigned char*>(value.data()),
                        static_cast<int>(value.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), text + n, &last) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, text + value.size()) == 1;
  if (!done) return Error("seal secret: encryption failed");
  return std::string(kSealedPrefix) + encodeBase64(sealed.data(), sealed.size());
}

Result<OpenedSecret> SecretBox::Open(std::string_view stored, SecretField field,
                                     std::string_view accountID) const {
  if (!stored.starts_with(kSealedPrefix)) {
    // With a key set, clear text is stale so that the store seals it. Empty text is not, because
    // Seal would leave it empty anyway.
    return OpenedSecret{std::string(stored), current_.has_value() && !stored.empty()};
  }
  if (!current_) {
    return Error(
        "sealed, and no key is set (" + std::string(kSecretKeyVariable) + " or secrets.keyFile)",
        ErrorKind::kLocalConfig);
  }
  std::optional<std::string> sealed = decodeBase64(stored.substr(kSealedPrefix.size()));
  // 28 bytes is the least a sealed value can have, and openWith relies on it for its subtraction.
  if (!sealed || sealed->size() < kNonceBytes + kTagBytes) {
    return Error("sealed text is malformed", ErrorKind::kLocalConfig);
  }
  const std::string ad = associatedData(field, accountID);
  // A wrong key shows as a failed tag check, not as garbled text, which is what makes trying one
  // key after the other work.
  if (auto plain = openWith(*current_, *sealed, ad)) return OpenedSecret{std::move(*plain), false};
  if (previous_) {
    if (auto plain = openWith(*previous_, *sealed, ad))
      return OpenedSecret{std::move(*plain), true};
  }
  // The failed check does not tell which of these causes applies, so the message lists them all.
  return Error(std::string("cannot be decrypted with ") + kSecretKeyVariable +
                   (previous_ ? std::string(" or ") + kPreviousSecretKeyVariable : std::string()) +
                   " (another key, or a value altered or moved)",
               ErrorKind::kLocalConfig);
}

Result<std::string> SealSecret(const SecretBox& box, std::string_view value, SecretField field,
                               std::string_view accountID) {
  Result<std::string> sealed = box.Seal(value, field, accountID);
  if (!sealed) return SecretError(accountID, field, sealed.error());
  return sealed;
}

Result<std::string> OpenSecret(const SecretBox& box, std::string_view stored, SecretField field,
                               std::string_view accountID) {
  Result<OpenedSecret> opened = box.Open(stored, field, accountID);
  if (!opened) return SecretError(accountID, field, opened.error());
  // The stale flag is dropped here; a caller that rewrites old values needs Open itself.
  return std::move(opened->value);
}

Result<std::shared_ptr<const SecretBox>> LoadSecretBox(std::string_view keyFile,
                                                       const SecretEnv& env) {
  std::optional<SecretBox::Key> current;
  std::optional<SecretBox::Key> previous;
  // The variable wins outright: when it is set but malformed the load fails, and the key file is
  // not tried instead.
  if (std::optional<std::string> text = env(kSecretKeyVariable)) {
    auto key = parseKey(*text, kSecretKeyVariable);
    // Wiped before the result is looked at, so both the good and the failing path clear the text.
    OPENSSL_cleanse(text->data(), text->size());
    if (!key) return key.error();
    current = *key;
  } else if (!keyFile.empty()) {
    const std::string path(keyFile);
    Result<std::string> read = readKeyFile(path);
    if (!read) return read.error();
    auto key = parseKey(*read, "secrets.keyFile " + path);
    OPENSSL_cleanse(read->data(), read->size());
    if (!key) return key.error();
    current = *key;
  }
  if (std::optional<std::string> text = env(kPreviousSecretKeyVariable)) {
    auto key = parseKey(*text, kPreviousSecretKeyVariable);
    OPENSSL_cleanse(text->data(), text->size());
    if (!key) return key.error();
    if (!current) {
      return Error(std::string(kPreviousSecretKeyVariable) + " is set without a current key (" +
                   kSecretKeyVariable + " or secrets.keyFile)");
    }
    previous = *key;
  }
  auto box = std::make_shared<const SecretBox>(current, previous);
  // The box holds its own copies by now, so these locals can be cleared.
  if (current) OPENSSL_cleanse(current->data(), current->size());
  if (previous) OPENSSL_cleanse(previous->data(), previous->size());
  return std::shared_ptr<const SecretBox>(std::move(box));
}

}  // namespace zg::pool
