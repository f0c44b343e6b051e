#include "internal/quorlane/store/git_repositories.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/store_testing.h"
#include "internal/shared/text/base64.h"

namespace vl::store {
namespace {

using testing::StoreTest;

TEST(GitURLs, CredentialsInTheURL) {
  struct Case {
    const char* url;
    bool refused;
  };
  const Case cases[] = {
      {"https://github.com/org/repo.git", false},
      {"https://user:token@github.com/org/repo.git", true},
      {"HTTPS://x-access-token@github.com/org/repo.git", true},
      {"http://user@git.local/repo", true},
      {"ssh://git@github.com/org/repo.git", false},
      {"ssh://git:secret@github.com/org/repo.git", true},
      {"git@github.com:org/repo.git", false},
      {"https://github.com/org/repo@v1.git", false},  // '@' in the path
      {"https://host/path?ref=a@b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GitURLHasCredentials(c.url), c.refused) << c.url;
}

class GitRepositoriesTest : public StoreTest {
 protected:
  GitRepository Repo(const std::string& name, const std::string& token = "") {
    return GitRepository{.Name = name,
                         .Provider = "github",
                         .URL = "https://github.com/org/" + name + ".git",
                         .Token = token,
                         .DefaultBranch = "main",
                         .WebhookSecret = "whsec-" + name};
  }
  std::string Column(const std::string& id, const char* col) {
    return Sql(fmt::format("SELECT {} FROM git_repositories WHERE id = '{}'", col, id))[0].Text(0);
  }
};

TEST_F(GitRepositoriesTest, SealedCredentialsAndNames) {
  std::string user = NewUser("git@example.com");
  auto plain = st().CreateGitRepository(ctx_, Repo("infra"), user);
  ASSERT_TRUE(plain) << plain.error().Message();
  auto withToken = st().CreateGitRepository(ctx_, Repo("apps", "ghp_secret"), "");
  ASSERT_TRUE(withToken) << withToken.error().Message();
  EXPECT_TRUE(
      st().CreateGitRepository(ctx_, Repo("infra"), "").error().Is(ErrGitRepositoryNameTaken));
  auto bad = Repo("leaky");
  bad.URL = "https://me:ghp_secret@github.com/org/leaky.git";
  EXPECT_TRUE(st().CreateGitRepository(ctx_, bad, "").error().Is(ErrGitURLHasCredentials));

  auto r = st().GetGitRepository(ctx_, *plain);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->HasToken);
  EXPECT_EQ(r->Token, "");
  EXPECT_EQ(Column(*plain, "token"), "");
  EXPECT_EQ(r->WebhookSecret, "whsec-infra");
  EXPECT_EQ(r->CreatedBy, user);

  // The columns hold sealed values; the record the plain ones.
  r = st().GetGitRepository(ctx_, *withToken);
  EXPECT_TRUE(r->HasToken);
  EXPECT_EQ(r->Token, "ghp_secret");
  std::string stored = Column(*withToken, "token");
  EXPECT_EQ(stored.find("ghp_secret"), std::string::npos);
  EXPECT_EQ(cipher_->Open(Base64Decode(stored).value()).value(), "ghp_secret");
  EXPECT_EQ(Column(*withToken, "webhook_secret").find("whsec"), std::string::npos);
  nlohmann::json j = *r;
  EXPECT_EQ(j["hasToken"], true);
  EXPECT_FALSE(j.contains("token"));
  EXPECT_FALSE(j.contains("webhookSecret"));
  EXPECT_FALSE(j.contains("username"));
  EXPECT_EQ(j.dump().find("ghp_secret"), std::string::npos);

  auto list = st().ListGitRepositories(ctx_);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "apps");

  // A value that does not open is an error, never text.
  Sql(fmt::format("UPDATE git_repositories SET token = 'AAAA' WHERE id = '{}'", *withToken));
  EXPECT_FALSE(st().GetGitRepository(ctx_, *withToken));
  EXPECT_FALSE(st().ListGitRepositories(ctx_));
}

TEST_F(GitRepositoriesTest, UpdateRotateDelete) {
  std::string id = st().CreateGitRepository(ctx_, Repo("apps", "tok-1"), "").value();
  ASSERT_TRUE(st().CreateGitRepository(ctx_, Repo("other"), ""));
  auto r = st().GetGitRepository(ctx_, id).value();

  // Without the flag the stored token stays, even when the record's is empty.
  r.Token = "";
  r.DefaultBranch = "develop";
  ASSERT_TRUE(st().UpdateGitRepository(ctx_, r, false));
  auto got = st().GetGitRepository(ctx_, id);
  EXPECT_EQ(got->Token, "tok-1");
  EXPECT_EQ(got->DefaultBranch, "develop");
  r.Token = "tok-2";
  ASSERT_TRUE(st().UpdateGitRepository(ctx_, r, true));
  EXPECT_EQ(st().GetGitRepository(ctx_, id)->Token, "tok-2");
  r.Token = "";
  ASSERT_TRUE(st().UpdateGitRepository(ctx_, r, true));
  got = st().GetGitRepository(ctx_, id);
  EXPECT_FALSE(got->HasToken);
  EXPECT_EQ(got->WebhookSecret, "whsec-apps");  // left alone

  ASSERT_TRUE(st().UpdateGitRepository(ctx_, r, false));  // its own name
  r.Name = "other";
  EXPECT_TRUE(st().UpdateGitRepository(ctx_, r, false).error().Is(ErrGitRepositoryNameTaken));
  r.Name = "apps";
  r.URL = "https://u:p@github.com/org/apps.git";
  EXPECT_TRUE(st().UpdateGitRepository(ctx_, r, false).error().Is(ErrGitURLHasCredentials));
  r.ID = NewUUID();
  r.URL = "https://github.com/org/apps.git";
  EXPECT_TRUE(st().UpdateGitRepository(ctx_, r, false).error().Is(ErrNotFound));

  ASSERT_TRUE(st().RotateGitWebhookSecret(ctx_, id, "whsec-new"));
  EXPECT_EQ(st().GetGitRepository(ctx_, id)->WebhookSecret, "whsec-new");
  EXPECT_TRUE(st().RotateGitWebhookSecret(ctx_, NewUUID(), "x").error().Is(ErrNotFound));

  // Deleting leaves linked Compose files, unlinked.
  auto file = st().CreateComposeFile(ctx_, "linked", "x", "");
  ASSERT_TRUE(st().SetComposeFileGitLink(ctx_, *file, id, "main", "c.yml"));
  ASSERT_TRUE(st().DeleteGitRepository(ctx_, id));
  EXPECT_TRUE(st().DeleteGitRepository(ctx_, id).error().Is(ErrNotFound));
  EXPECT_TRUE(st().ListComposeFilesByGitRepository(ctx_, id)->empty());
  auto f = st().GetComposeFile(ctx_, *file);
  EXPECT_FALSE(f->GitRepositoryID);
  EXPECT_EQ(f->GitPath, "c.yml");

  store_->SetCipher(nullptr);
  EXPECT_TRUE(st().CreateGitRepository(ctx_, Repo("x"), "").error().Is(ErrNoCipher));
  EXPECT_TRUE(st().ListGitRepositories(ctx_).error().Is(ErrNoCipher));
}

}  // namespace
}  // namespace vl::store
