/*
 * Exercises the vault against the store that StoreTest provides, and the password and masking
 * helpers without any fixture. Secrets normally go in through the vault; where a test needs a
 * record the vault's own cipher cannot open, it writes to the store directly and then reads
 * through the vault. Failures are checked by message as well as by error identity, so a change of
 * wording in the vault shows up here.
 */
#include "internal/quorlane/vault/vault.h"

#include <set>

#include "internal/quorlane/store/store_testing.h"

namespace vl::vault {
namespace {

using store::testing::StoreTest;

class VaultTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the vault would be built on a store that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    vault_.emplace(st(), cipher_);
  }
  // Vault has no default constructor, so the optional stays empty until SetUp can hand it the
  // store.
  std::optional<Vault> vault_;
};

TEST_F(VaultTest, CreateOpenReplace) {
  std::string owner = NewUser("o@example.com");
  auto id = vault_->Create(ctx_, "pg admin", "admin", "postgres", "hunter2-long", owner, "",
                           std::nullopt);
  ASSERT_TRUE(id) << id.error().Message();
  auto raw = st().GetSecretCiphertext(ctx_, *id);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->ciphertext.find("hunter2"), std::string::npos);
  // The plain value has 12 bytes and its stored form 28 more, 40 in all.
  EXPECT_EQ(raw->ciphertext.size(), std::string("hunter2-long").size() + 28);

  auto opened = vault_->Open(ctx_, *id);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->value, "hunter2-long");
  EXPECT_EQ(opened->secret.OwnerID, owner);
  // Create was given an empty database id, which must read back as absent and not as an empty
  // string.
  EXPECT_FALSE(opened->secret.DatabaseID);

  ASSERT_TRUE(vault_->Replace(ctx_, *id, "rotated-value"));
  EXPECT_EQ(vault_->Open(ctx_, *id)->value, "rotated-value");
  // A single Replace takes the new secret to version 2.
  EXPECT_EQ(vault_->Open(ctx_, *id)->secret.Version, 2);
  EXPECT_TRUE(vault_->Replace(ctx_, NewUUID(), "x").error().Is(store::ErrNotFound));
  EXPECT_TRUE(vault_->Open(ctx_, NewUUID()).error().Is(store::ErrNotFound));
}

TEST_F(VaultTest, ResolveEnv) {
  auto pw = vault_->Create(ctx_, "p", "admin", "u", "plain-password", "", "", std::nullopt);
  auto gone = vault_->Create(ctx_, "g", "token", "u", "x", "", "", std::nullopt);
  ASSERT_TRUE(pw && gone);
  // Deleting a secret that was really created leaves a well-formed id with no record behind it.
  ASSERT_TRUE(st().DeleteSecrets(ctx_, {*gone}));

  // None of these is a reference: "vault:" has no id after the prefix and "vaulted" lacks the
  // colon. The map must come back equal.
  Env plain = {{"PORT", "5432"}, {"EMPTY_REF", "vault:"}, {"TEXT", "vaulted"}};
  EXPECT_EQ(vault_->ResolveEnv(ctx_, plain).value(), plain);

  Env env = plain;
  env["DB_PASSWORD"] = Reference(*pw);
  // Two keys share one id, so both must be filled from a single fetched ciphertext.
  env["ALSO"] = Reference(*pw);
  auto out = vault_->ResolveEnv(ctx_, env);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->at("DB_PASSWORD"), "plain-password");
  EXPECT_EQ(out->at("ALSO"), "plain-password");
  EXPECT_EQ(out->at("PORT"), "5432");
  EXPECT_EQ(out->at("EMPTY_REF"), "vault:");
  EXPECT_EQ(env.at("DB_PASSWORD"), Reference(*pw));  // the input is left alone

  // ALSO still resolves, yet the call as a whole must fail and name the key at fault.
  env["DB_PASSWORD"] = Reference(*gone);
  auto missing = vault_->ResolveEnv(ctx_, env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "env DB_PASSWORD refers to a secret that no longer exists");

  // A value sealed under another key.
  auto other = crypto::NewCipher(RandomBytes(32));
  // Stored directly, because Vault::Create would seal it with the fixture's own cipher and it
  // would then open.
  auto foreign = st().CreateSecret(
      ctx_, {.Name = "f", .Kind = "token", .Ciphertext = other->Seal("x").value()});
  ASSERT_TRUE(foreign);
  env["DB_PASSWORD"] = Reference(*foreign);
  auto wrong = vault_->EnvResolver()(Context::Background(), env);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "env DB_PASSWORD: failed to decrypt secret (wrong vault key?)");
  // The "env DB_PASSWORD" prefix must not hide the cause: callers can still match on ErrDecrypt.
  EXPECT_TRUE(wrong.error().Is(crypto::ErrDecrypt));

  // The resolver runs under its own deadline, not the caller's.
  auto [done, cancel] = Context::WithCancel(Context::Background());
  cancel();
  env["DB_PASSWORD"] = Reference(*pw);
  EXPECT_TRUE(vault_->EnvResolver()(done, env));
}

TEST_F(VaultTest, ServerSecretsSkipWhatDoesNotOpen) {
  std::string server = NewServer();
  std::string dep = NewDeployment(server);
  auto c = Raw();
  // ServerSecrets finds secrets through the server's databases, so the test needs a database row
  // that ties this server to the secrets below.
  auto db = c.Exec(ctx_,
                   "INSERT INTO database_instances (name, engine, version, deployment_id, "
                   "server_id, primary_service, "
                   "port, access, profile) VALUES ('d', 'postgres', '16', $1, $2, 'db', 5432, "
                   "'local', 'development') "
                   "RETURNING id",
                   dep, server);
  ASSERT_TRUE(db) << db.error().Message();
  std::string dbID = (*db)[0].Text(0);
  ASSERT_TRUE(vault_->Create(ctx_, "a", "admin", "u", "admin-secret", "", dbID, std::nullopt));
  // These bytes were never sealed, so opening them fails. The list must still come back, holding
  // the other secret alone.
  ASSERT_TRUE(st().CreateSecret(
      ctx_, {.Name = "b", .Kind = "token", .Ciphertext = "garbage", .DatabaseID = dbID}));
  auto values = vault_->ServerSecrets(ctx_, server);
  ASSERT_TRUE(values) << values.error().Message();
  EXPECT_EQ(*values, std::vector<std::string>{"admin-secret"});
}

TEST(PasswordTest, GeneratePassword) {
  const std::string all = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  // A request for 8 is raised to the minimum of 16.
  EXPECT_EQ(GeneratePassword(8)->size(), 16u);
  std::set<std::string> seen;
  // The output is random, so one sample proves little. If all 32 characters came from the full
  // alphabet, about 0.8% of passwords, (49/57)^32, would lack a digit, and 200 rounds would show
  // that roughly four times in five.
  for (int i = 0; i < 200; ++i) {
    auto p = GeneratePassword(32);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 32u);
    EXPECT_EQ(p->find_first_not_of(all), std::string::npos) << *p;
    EXPECT_NE(p->find_first_of("abcdefghijkmnopqrstuvwxyz"), std::string::npos) << *p;
    EXPECT_NE(p->find_first_of("ABCDEFGHJKLMNPQRSTUVWXYZ"), std::string::npos) << *p;
    EXPECT_NE(p->find_first_of("23456789"), std::string::npos) << *p;
    seen.insert(*p);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RedactTest, MasksKnownValues) {
  const std::string mask(kMask);
  // Each bullet takes 3 bytes in UTF-8, so eight take 24.
  EXPECT_EQ(mask.size(), 24u);
  struct Case {
    std::string text;
    std::vector<std::string> values;
    std::string want;
  };
  // In the first case "admin" has 5 bytes and stays, while both copies of the longer value are
  // masked. In the second, masking "abcdef" leaves only "gh" of the text, so "cdefgh" no longer
  // matches.
  const Case cases[] = {
      {"user=admin pass=s3cr3tvalue again s3cr3tvalue",
       {"admin", "s3cr3tvalue"},
       "user=admin pass=" + mask + " again " + mask},
      {"abcdefgh", {"abcdef", "cdefgh"}, mask + "gh"},
      {"nothing here", {"secret-value"}, "nothing here"},
      {"", {"secret-value"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.text, c.values), c.want) << c.text;
}

}  // namespace
}  // namespace vl::vault
