/*
 * Creates the first administrator when the user store counts no users. The work runs in the order
 * count, hash, password file, user, so a password that cannot be hashed is refused before anything
 * is written. The file is used only when the caller passes an empty password and one is generated
 * here.
 */
#include "internal/quorlane/auth/seed.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "internal/quorlane/auth/passwords.h"
#include "internal/shared/files/create.h"

namespace vl::auth {

namespace {

// 15 random bytes in Base32 without padding: 24 characters of A-Z and 2-7.
Result<std::string> randomPassword() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned char buf[15];
  if (RAND_bytes(buf, sizeof buf) != 1) return Failf("crypto/rand: failed to read random bytes");
  std::string out;
  out.reserve(24);
  // Each 5-byte group is 40 bits, read big-endian and cut into eight 5-bit indexes, highest first
  // (shifts 35 down to 0); three groups give 24 characters.
  for (size_t i = 0; i < sizeof buf; i += 5) {
    uint64_t v = 0;
    for (size_t j = 0; j < 5; ++j) v = (v << 8) | buf[i + j];
    for (int k = 7; k >= 0; --k) out += kAlphabet[(v >> (k * 5)) & 31];
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

}  // namespace

std::string AdminPasswordFilePath(std::string_view vault_key_file) {
  auto slash = vault_key_file.rfind('/');
  std::string dir =
      slash == std::string_view::npos ? "." : std::string(vault_key_file.substr(0, slash));
  // "/vault.key" has its only slash at 0, which leaves an empty folder that must become the root.
  if (dir.empty()) dir = "/";
  if (dir.back() != '/') dir += '/';
  return dir + std::string(kAdminPasswordFileName);
}

Status SeedAdmin(const Context& ctx, const log::Logger& logger, UserStore& users,
                 std::string_view email, std::string_view password,
                 const std::string& password_file) {
  auto count = users.CountUsers(ctx);
  if (!count) return Fail(count.error());
  if (*count > 0) return Ok();

  const bool generated = password.empty();
  std::string pw(password);
  if (generated) {
    auto r = randomPassword();
    if (!r) return Fail(r.error());
    pw = std::move(*r);
  }
  auto hash = HashPassword(pw);
  if (!hash) {
    OPENSSL_cleanse(pw.data(), pw.size());
    return Fail(hash.error());
  }
  const std::string addr = email.empty() ? std::string(kDefaultAdminEmail) : std::string(email);

  if (generated) {
    auto slash = password_file.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto st = files::MakeDirs(password_file.substr(0, slash)); !st) return st;
    }
    // Written before the user is created: in the other order a failed write would leave an admin
    // whose password nobody knows, and the next start would count one user and return early.
    auto st = files::CreateFileAtomic(password_file, pw + "\n", 0600);
    OPENSSL_cleanse(pw.data(), pw.size());
    if (!st) return st;
  }

  auto id = users.CreateUser(ctx, addr, *hash, "admin");
  if (!id) {
    // A leftover file would block the next attempt, since an existing one is not overwritten.
    if (generated) ::unlink(password_file.c_str());
    return Fail(id.error());
  }
  if (generated) {
    logger.Warn(
        "seeded initial admin user with a generated password; read it from the file and change it",
        {{"email", addr}, {"file", password_file}});
  } else {
    logger.Info("seeded initial admin user", {{"email", addr}});
  }
  return Ok();
}

}  // namespace vl::auth
