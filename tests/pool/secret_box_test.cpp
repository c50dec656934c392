#include "pool/secret_box.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zg::pool {
namespace {

SecretBox::Key keyOf(unsigned char fill) {
  SecretBox::Key key;
  key.fill(fill);
  return key;
}

// Flips one bit of the byte at `at` of a sealed text's decoded bytes, by way of its base64: the
// character there and the next stand for those bits.
std::string flipped(std::string sealed, std::size_t at) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t pos = kSealedPrefix.size() + at * 4 / 3;
  const std::size_t v = alphabet.find(sealed[pos]);
  sealed[pos] = alphabet[v ^ 1];
  return sealed;
}

TEST(SecretBoxTest, SealedValuesOpenOnlyAsTheyWereSealed) {
  const SecretBox box(keyOf(1), std::nullopt);
  const SecretBox rotated(keyOf(2), keyOf(1));
  const SecretBox other(keyOf(3), std::nullopt);
  const SecretBox clear;
  const std::string value = "rt-0123456789;rotate=+";
  Result<std::string> sealed = box.Seal(value, SecretField::kRefreshToken, "acct-0");
  ASSERT_TRUE(sealed) << sealed.error().text;
  ASSERT_TRUE(sealed->starts_with(kSealedPrefix)) << *sealed;
  EXPECT_EQ(sealed->find("0123456789"), std::string::npos);

  struct Case {
    const char* name;
    const SecretBox& box;
    std::string stored;
    SecretField field;
    std::string account;
    std::optional<std::string> want;  // nothing: it must not open
    bool stale;
  } cases[] = {
      {"round trip", box, *sealed, SecretField::kRefreshToken, "acct-0", value, false},
      {"the previous key opens it, to be sealed again", rotated, *sealed,
       SecretField::kRefreshToken, "acct-0", value, true},
      {"another key", other, *sealed, SecretField::kRefreshToken, "acct-0", {}, false},
      {"no key", clear, *sealed, SecretField::kRefreshToken, "acct-0", {}, false},
      // The authenticated data: a value moved to another account or another field.
      {"another account", box, *sealed, SecretField::kRefreshToken, "acct-1", {}, false},
      {"an account whose id it begins",
       box,
       *sealed,
       SecretField::kRefreshToken,
       "acct-",
       {},
       false},
      {"another field", box, *sealed, SecretField::kAccessToken, "acct-0", {}, false},
      // Tampering anywhere: nonce, ciphertext, tag, or the text cut short.
      {"nonce altered", box, flipped(*sealed, 0), SecretField::kRefreshToken, "acct-0", {}, false},
      {"ciphertext altered",
       box,
       flipped(*sealed, 14),
       SecretField::kRefreshToken,
       "acct-0",
       {},
       false},
      {"tag altered",
       box,
       flipped(*sealed, 12 + value.size() + 8),
       SecretField::kRefreshToken,
       "acct-0",
       {},
       false},
      {"cut short",
       box,
       sealed->substr(0, sealed->size() - 4),
       SecretField::kRefreshToken,
       "acct-0",
       {},
       false},
      {"shorter than nonce and tag",
       box,
       std::string(kSealedPrefix) + "AAAA",
       SecretField::kRefreshToken,
       "acct-0",
       {},
       false},
      {"not base64",
       box,
       std::string(kSealedPrefix) + "!!!!",
       SecretField::kRefreshToken,
       "acct-0",
       {},
       false},
      // Values stored before a key was set are taken as they are, and marked for sealing.
      {"clear text with a key", box, "rt-plain", SecretField::kRefreshToken, "acct-0", "rt-plain",
       true},
      {"clear text without a key", clear, "rt-plain", SecretField::kRefreshToken, "acct-0",
       "rt-plain", false},
      {"empty", box, "", SecretField::kProxyURL, "acct-0", "", false},
  };
  for (const Case& c : cases) {
    Result<OpenedSecret> opened = c.box.Open(c.stored, c.field, c.account);
    if (!c.want) {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error().kind, ErrorKind::kLocalConfig) << c.name;
      continue;
    }
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().text;
    EXPECT_EQ(opened->value, *c.want) << c.name;
    EXPECT_EQ(opened->stale, c.stale) << c.name;
  }
}

TEST(SecretBoxTest, EachSealHasItsOwnNonceAndNoKeyKeepsValuesAsTheyAre) {
  const SecretBox box(keyOf(1), std::nullopt);
  Result<std::string> first = box.Seal("same", SecretField::kAccessToken, "a");
  Result<std::string> second = box.Seal("same", SecretField::kAccessToken, "a");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(*box.Seal("", SecretField::kAccessToken, "a"), "") << "the scripts test for empty";
  EXPECT_EQ(*SecretBox().Seal("same", SecretField::kAccessToken, "a"), "same");
  EXPECT_FALSE(SecretBox().Sealing());
  EXPECT_TRUE(box.Sealing());
}

TEST(SecretBoxTest, KeysComeFromTheEnvironmentOrTheKeyFile) {
  const std::string dir = ::testing::TempDir() + "zg-secret-box-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string good = dir + "/good.key";
  const std::string bad = dir + "/bad.key";
  // openssl rand -base64 32 writes the key and a newline.
  const std::string key1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";  // 32 bytes of 1
  const std::string key2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";  // 32 bytes of 2
  std::ofstream(good) << key1 << "\n";
  std::ofstream(bad) << "AQEBAQ==\n";
  const SecretBox one(keyOf(1), std::nullopt);
  const std::string sealedByOne = *one.Seal("v", SecretField::kRefreshToken, "a");

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string keyFile;
    std::string error;  // empty: loads
    bool sealing = false;
    bool opensOne = false;  // opens what key 1 sealed
  } cases[] = {
      {"nothing set", {}, "", "", false, false},
      {"the environment", {{"ZG_SECRET_KEY", key1}}, "", "", true, true},
      {"the file", {}, good, "", true, true},
      {"the environment over the file", {{"ZG_SECRET_KEY", key2}}, good, "", true, false},
      {"the previous key",
       {{"ZG_SECRET_KEY", key2}, {"ZG_SECRET_KEY_PREVIOUS", key1}},
       "",
       "",
       true,
       true},
      {"not base64",
       {{"ZG_SECRET_KEY", "not a key"}},
       "",
       "ZG_SECRET_KEY: expected the base64 of 32 bytes (openssl rand -base64 32)"},
      {"too short",
       {{"ZG_SECRET_KEY", "AQEBAQ=="}},
       "",
       "ZG_SECRET_KEY: expected the base64 of 32 bytes (openssl rand -base64 32)"},
      {"a bit past the end",
       {{"ZG_SECRET_KEY", key1.substr(0, 42) + "F="}},
       "",
       "ZG_SECRET_KEY: expected the base64 of 32 bytes (openssl rand -base64 32)"},
      {"a file too short",
       {},
       bad,
       "secrets.keyFile " + bad + ": expected the base64 of 32 bytes (openssl rand -base64 32)"},
      {"a file that is not there",
       {},
       dir + "/missing",
       "secrets.keyFile: read " + dir + "/missing: No such file or directory"},
      {"a previous key alone",
       {{"ZG_SECRET_KEY_PREVIOUS", key1}},
       "",
       "ZG_SECRET_KEY_PREVIOUS is set without a current key (ZG_SECRET_KEY or secrets.keyFile)"},
      {"a previous key malformed",
       {{"ZG_SECRET_KEY", key1}, {"ZG_SECRET_KEY_PREVIOUS", "x"}},
       "",
       "ZG_SECRET_KEY_PREVIOUS: expected the base64 of 32 bytes (openssl rand -base64 32)"},
  };
  for (const Case& c : cases) {
    auto env = [&c](const char* name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    auto loaded = LoadSecretBox(c.keyFile, env);
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().text, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().text;
    EXPECT_EQ((*loaded)->Sealing(), c.sealing) << c.name;
    EXPECT_EQ(bool((*loaded)->Open(sealedByOne, SecretField::kRefreshToken, "a")), c.opensOne)
        << c.name;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zg::pool
