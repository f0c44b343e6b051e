/*
 * Exercises secret records and grants against the store that StoreTest provides: round trips of
 * sealed bytes, the one-time download, revocation, expiry limits, links to databases and per-user
 * access. The fixture helpers insert a database instance or a secret with fixed filler values, so
 * each test names just what it depends on. Times that are compared are cut to microseconds and
 * probed one microsecond either side of a limit. Short sleeps in the database separate two
 * timestamps where a test has to tell a kept time from a renewed one.
 */
#include "internal/quorlane/store/secrets.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/quorlane/store/store_testing.h"

namespace vl::store {
namespace {

using testing::StoreTest;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

class SecretsTest : public StoreTest {
 protected:
  // Inserts the instance with plain SQL on a raw connection. The row names a deployment, so one is
  // created on the same server first.
  std::string NewDatabase(const std::string& server) {
    std::string dep = NewDeployment(server);
    auto c = Raw();
    auto r =
        c.Exec(ctx_,
               "INSERT INTO database_instances (name, engine, version, deployment_id, server_id, "
               "primary_service, port, access, profile) VALUES ('db', 'postgres', '16', $1, $2, "
               "'db', 5432, "
               "'local', 'development') RETURNING id",
               dep, server);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? (*r)[0].Text(0) : "";
  }
  // Creates a secret without an owner. The default empty `database` is stored as no link, and
  // without `expires` the secret does not expire.
  std::string NewSecretRow(const std::string& kind, const std::string& sealed,
                           const std::string& database = "",
                           std::optional<SysClock::time_point> expires = std::nullopt) {
    auto id = st().CreateSecret(ctx_, {.Name = kind + "-secret",
                                       .Kind = kind,
                                       .Username = "u",
                                       .Ciphertext = sealed,
                                       .DatabaseID = database,
                                       .ExpiresAt = expires});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
};

TEST_F(SecretsTest, RecordsAndLifecycle) {
  std::string owner = NewUser("o@example.com");
  // The explicit length of 10 is needed because the first byte is zero, where a string built from
  // the bare literal would end. Zero and non-text bytes show that the value is stored as binary.
  std::string bytes("\x00\x01\xff sealed", 10);
  auto id = st().CreateSecret(
      ctx_,
      {.Name = "n", .Kind = "admin", .Username = "root", .Ciphertext = bytes, .OwnerID = owner});
  ASSERT_TRUE(id) << id.error().Message();
  auto rec = st().GetSecretCiphertext(ctx_, *id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ciphertext, bytes);
  EXPECT_EQ(rec->secret.Version, 1);
  EXPECT_EQ(rec->secret.OwnerID, owner);
  EXPECT_FALSE(rec->secret.DatabaseID);
  EXPECT_FALSE(rec->secret.ExpiresAt);

  // One download, until the value is replaced.
  EXPECT_TRUE(st().ClaimSecretDownload(ctx_, *id).value());
  EXPECT_FALSE(st().ClaimSecretDownload(ctx_, *id).value());
  ASSERT_TRUE(st().ReplaceSecretValue(ctx_, *id, "new"));
  auto replaced = st().GetSecretCiphertext(ctx_, *id);
  EXPECT_EQ(replaced->secret.Version, 2);
  EXPECT_TRUE(replaced->secret.RotatedAt);
  EXPECT_FALSE(replaced->secret.DownloadedAt);
  EXPECT_EQ(replaced->ciphertext, "new");
  // Replacing the value cleared the download mark, so a claim succeeds a second time.
  EXPECT_TRUE(st().ClaimSecretDownload(ctx_, *id).value());

  ASSERT_TRUE(st().RevokeSecret(ctx_, *id));
  auto first = st().GetSecret(ctx_, *id)->RevokedAt;
  ASSERT_TRUE(first);
  // Lets the clock move on, so that a second revocation that overwrote the time would show up as a
  // difference in the comparison below.
  Sql("SELECT pg_sleep(0.01)");
  ASSERT_TRUE(st().RevokeSecret(ctx_, *id));
  EXPECT_EQ(st().GetSecret(ctx_, *id)->RevokedAt, first);
  EXPECT_FALSE(st().GetSecret(ctx_, *id)->Active(SysClock::now()));

  EXPECT_TRUE(st().GetSecret(ctx_, NewUUID()).error().Is(ErrNotFound));
  EXPECT_TRUE(st().ReplaceSecretValue(ctx_, NewUUID(), "x").error().Is(ErrNotFound));
  // Revoking an unknown id is no error, whereas replacing its value, just above, is.
  EXPECT_TRUE(st().RevokeSecret(ctx_, NewUUID()));
  EXPECT_FALSE(st().CreateSecret(ctx_, {.Name = "n", .Kind = "other", .Ciphertext = "x"}));

  auto map = st().SecretCiphertexts(ctx_, {*id, NewUUID()});
  ASSERT_TRUE(map);
  // The unknown id is left out without an error, but malformed id text fails the entire call.
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(map->at(*id), "new");
  EXPECT_FALSE(st().SecretCiphertexts(ctx_, {"not-a-uuid"}));

  ASSERT_TRUE(st().DeleteSecrets(ctx_, {*id, NewUUID()}));
  EXPECT_TRUE(st().GetSecret(ctx_, *id).error().Is(ErrNotFound));
}

// Twenty threads claim the same download and revoke the same secret at once. Each call must
// succeed, yet just one claim may return true, and the revocations must not disturb that.
TEST_F(SecretsTest, ConcurrentClaimsAndRevocations) {
  std::string id = NewSecretRow("token", "x");
  constexpr int kN = 20;
  std::atomic<int> claimed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    ts.emplace_back([&] {
      auto r = st().ClaimSecretDownload(ctx_, id);
      EXPECT_TRUE(r);
      if (r && *r) ++claimed;
      EXPECT_TRUE(st().RevokeSecret(ctx_, id));
    });
  }
  // All threads have to finish before the count is read and before `ts` is destroyed, since
  // destroying a joinable thread ends the program.
  for (auto& t : ts) t.join();
  EXPECT_EQ(claimed, 1);
  EXPECT_TRUE(st().GetSecret(ctx_, id)->RevokedAt);
}

TEST_F(SecretsTest, ExpiryEdges) {
  auto at = std::chrono::floor<std::chrono::microseconds>(SysClock::now()) + 1h;
  std::string tmp = NewSecretRow("temporary", "x", "", at);
  auto s = st().GetSecret(ctx_, tmp);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ExpiresAt, at);
  // Both sides of the limit: one microsecond before `at` the secret is active and not listed as
  // expired; at `at` itself both answers flip together.
  EXPECT_TRUE(s->Active(at - 1us));
  EXPECT_FALSE(s->Active(at));
  EXPECT_TRUE(st().ExpiredTemporarySecrets(ctx_, at - 1us)->empty());
  EXPECT_EQ(st().ExpiredTemporarySecrets(ctx_, at)->size(), 1u);
  NewSecretRow("token", "x", "", at - 2h);  // expired, but not temporary
  EXPECT_EQ(st().ExpiredTemporarySecrets(ctx_, at)->size(), 1u);
  // Once revoked, an expired temporary secret needs no more handling and leaves the list.
  ASSERT_TRUE(st().RevokeSecret(ctx_, tmp));
  EXPECT_TRUE(st().ExpiredTemporarySecrets(ctx_, at)->empty());
}

TEST_F(SecretsTest, DatabaseSecrets) {
  std::string server = NewServer(), other = NewServer();
  std::string db = NewDatabase(server), otherDb = NewDatabase(other);
  std::string token = NewSecretRow("token", "tok", db);
  std::string managed = NewSecretRow("managed", "man", db);
  // Created without a database, so that LinkSecretsToDatabase below is what brings it into the
  // list.
  std::string admin = NewSecretRow("admin", "adm");
  std::string revoked = NewSecretRow("temporary", "rev", db);
  NewSecretRow("admin", "elsewhere", otherDb);
  // Makes the admin secrets the oldest. By age alone the linked one would come last, so its first
  // place in the list proves the ranking by kind.
  Sql("UPDATE secrets SET created_at = now() - interval '1 day' WHERE kind = 'admin'");
  ASSERT_TRUE(st().LinkSecretsToDatabase(ctx_, db, {admin}));
  ASSERT_TRUE(st().RevokeSecret(ctx_, revoked));

  auto list = st().ListSecretsForDatabase(ctx_, db);
  ASSERT_TRUE(list);
  std::vector<std::string> kinds;
  for (const auto& s : *list) kinds.push_back(s.Kind);
  // The old admin credential first, then tokens, then the rest newest first.
  EXPECT_EQ(kinds, (std::vector<std::string>{"admin", "token", "temporary", "managed"}));

  auto values = st().ServerSecretCiphertexts(ctx_, server);
  ASSERT_TRUE(values);
  std::sort(values->begin(), values->end());
  // "rev" is missing because it was revoked, "elsewhere" because its database belongs to the other
  // server.
  EXPECT_EQ(*values, (std::vector<std::string>{"adm", "man", "tok"}));

  // Removing the instance removes its secrets.
  Sql(fmt::format("DELETE FROM database_instances WHERE id = '{}'", db));
  EXPECT_TRUE(st().GetSecret(ctx_, token).error().Is(ErrNotFound));
  EXPECT_TRUE(st().GetSecret(ctx_, managed).error().Is(ErrNotFound));
}

TEST_F(SecretsTest, Grants) {
  std::string secret = NewSecretRow("admin", "x");
  std::string bob = NewUser("bob@example.com"), amy = NewUser("amy@example.com"),
              admin = NewUser("root@example.com");
  auto at = std::chrono::floor<std::chrono::microseconds>(SysClock::now()) + 1h;
  ASSERT_TRUE(st().UpsertSecretGrant(ctx_, secret, bob, admin, at));
  // An empty granter is stored as none, which the check on amy's grant below relies on.
  ASSERT_TRUE(st().UpsertSecretGrant(ctx_, secret, amy, "", std::nullopt));
  EXPECT_TRUE(st().HasActiveSecretGrant(ctx_, secret, bob, at - 1us).value());
  EXPECT_FALSE(st().HasActiveSecretGrant(ctx_, secret, bob, at).value());
  EXPECT_TRUE(st().HasActiveSecretGrant(ctx_, secret, amy, at + 1000h).value());
  // Having given a grant to someone else does not count as holding one.
  EXPECT_FALSE(st().HasActiveSecretGrant(ctx_, secret, admin, at).value());

  auto grants = st().ListSecretGrants(ctx_, secret);
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 2u);
  // Bob was granted first, so amy in front shows the order by e-mail, not by time.
  EXPECT_EQ((*grants)[0].Email, "amy@example.com");
  EXPECT_FALSE((*grants)[0].GrantedBy);
  EXPECT_EQ((*grants)[1].GrantedBy, admin);
  auto firstCreated = (*grants)[1].CreatedAt;

  // Re-granting without expiry makes the grant permanent and renews its time.
  Sql("SELECT pg_sleep(0.01)");
  ASSERT_TRUE(st().UpsertSecretGrant(ctx_, secret, bob, "", std::nullopt));
  auto again = st().ListSecretGrants(ctx_, secret);
  EXPECT_FALSE((*again)[1].ExpiresAt);
  EXPECT_GT((*again)[1].CreatedAt, firstCreated);
  EXPECT_TRUE(st().HasActiveSecretGrant(ctx_, secret, bob, at + 1000h).value());

  ASSERT_TRUE(st().DeleteSecretGrant(ctx_, secret, bob));
  // Deleting the same grant again succeeds, and amy's grant is left alone.
  ASSERT_TRUE(st().DeleteSecretGrant(ctx_, secret, bob));
  EXPECT_EQ(st().ListSecretGrants(ctx_, secret)->size(), 1u);
  // A grant has to name an existing user; a random id is refused.
  EXPECT_FALSE(st().UpsertSecretGrant(ctx_, secret, NewUUID(), "", std::nullopt));
}

}  // namespace
}  // namespace vl::store
