/*
 * Exercises sealing and key loading against real OpenSSL calls and real files in a temporary
 * folder. The cipher test checks round trips, then damages, shortens and re-keys a sealed value.
 * The key tests create a key file, load it again, rewrite it by hand and try malformed input,
 * checking sizes, modes and messages on the way.
 */
#include "internal/shared/crypto/cipher.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include "internal/shared/testsupport/tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/shared/text/base64.h"
#include "internal/shared/text/ids.h"

namespace vl::crypto {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  testsupport::TempDir dir{"vault"};
  fs::path path{dir.path()};
};

// Replaces any existing content, since an ofstream truncates by default; binary mode keeps "\r\n"
// as written.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}
// The mask drops the file type bits. When stat fails the zeroed struct gives mode 0, which matches
// none of the expected modes.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(CipherTest, SealOpenAndTamper) {
  EXPECT_EQ(NewCipher("short").error().Message(), "vault key must be 32 bytes, got 5");
  auto c = NewCipher(RandomBytes(32));
  ASSERT_TRUE(c);
  // Covers empty text, text with an embedded NUL (hence the explicit length 9) and a longer run of
  // 5000 bytes.
  for (std::string text : {std::string(), std::string("p@ss\0word", 9), std::string(5000, 'x')}) {
    auto a = c->Seal(text), b = c->Seal(text);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), text.size() + 28);
    EXPECT_NE(*a, *b);  // fresh nonce each time
    EXPECT_EQ(c->Open(*a).value(), text);
    EXPECT_EQ(c->Open(*b).value(), text);
  }
  auto sealed = c->Seal("secret").value();
  // "secret" seals to 34 bytes: nonce at 0 to 11, ciphertext at 12 to 17, tag at 18 to 33.
  // Flipping one bit anywhere must be refused, so the nonce is covered as well.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string bad = sealed;
    bad[i] ^= 0x01;
    auto r = c->Open(bad);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().Message(), "failed to decrypt secret (wrong vault key?)");
  }
  EXPECT_TRUE(c->Open(sealed.substr(0, 11)).error().Is(ErrSealedTooShort));
  // 20 bytes hold the nonce but fall short of the 28 needed with a tag, which counts as a
  // decryption failure.
  EXPECT_TRUE(c->Open(sealed.substr(0, 20)).error().Is(ErrDecrypt));
  EXPECT_TRUE(NewCipher(RandomBytes(32))->Open(sealed).error().Is(ErrDecrypt));
}

TEST(LoadKeyTest, KeyFileLifeCycle) {
  TempDir tmp;
  const fs::path file = tmp.path / "a" / "b" / "vault.key";
  auto first = LoadKey("", file.string());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->key.size(), 32u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(tmp.path / "a"), 0700u);
  EXPECT_EQ(modeOf(tmp.path / "a" / "b"), 0700u);
  // 32 bytes become 44 Base64 characters, plus the newline.
  EXPECT_EQ(fs::file_size(file), 45u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // The second load must read back the stored key; making another would lose access to earlier
  // values.
  auto second = LoadKey("", file.string());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->key, first->key);

  // Surrounding white space and CRLF are fine.
  const std::string text = Base64Encode(first->key);
  for (const std::string& content : {text + "\r\n", "  " + text + " \n\n"}) {
    writeFile(file, content);
    auto k = LoadKey("", file.string());
    ASSERT_TRUE(k) << k.error().Message();
    EXPECT_EQ(k->key, first->key);
  }

  // VAULT_KEY wins over the file, untrimmed.
  const std::string other = RandomBytes(32);
  EXPECT_EQ(LoadKey(Base64Encode(other), file.string())->key, other);
  auto bad = LoadKey("not base64!", file.string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("VAULT_KEY: not valid base64: "))
      << bad.error().Message();
}

// An existing but empty file counts as a bad key, not as a missing one, so no new key is made.
TEST(LoadKeyTest, MalformedKeysAreRefused) {
  TempDir tmp;
  const fs::path file = tmp.path / "vault.key";
  writeFile(file, "");
  auto empty = LoadKey("", file.string());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), file.string() + ": must decode to 32 bytes, got 0");
  EXPECT_EQ(fs::file_size(file), 0u);  // never overwritten

  // The empty path goes unnoticed here because key text is decoded before the path is looked at.
  EXPECT_EQ(LoadKey(Base64Encode(RandomBytes(16)), "").error().Message(),
            "VAULT_KEY: must decode to 32 bytes, got 16");
  EXPECT_EQ(LoadKey("", "").error().Message(), "either VAULT_KEY or a vault key file is required");
  // A folder can be opened for reading but not read as a file, so loading fails without creating a
  // key.
  auto dir = LoadKey("", tmp.path.string());
  EXPECT_FALSE(dir);
}

}  // namespace
}  // namespace vl::crypto
