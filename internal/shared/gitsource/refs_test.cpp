// Reference listing and resolution against real Git over smart HTTP.

#include "internal/shared/gitsource/test_fixture.h"

namespace vl::gitsource {
namespace {

using ::testing::HasSubstr;

const Context kBg = Context::Background();

TEST_P(GitRemoteAuthTest, ListRefsPeelsTagsAndSorts) {
  auto refs = ListRefs(kBg, repo_);
  ASSERT_TRUE(refs) << refs.error().Message();
  std::vector<Ref> branches = {
      {"feature/x", first_}, {"main", main_}, {"other", other_}, {"release", release_}};
  EXPECT_EQ(refs->Branches, branches);
  // Descending bytewise; the annotated v1.0 carries the commit it tags, not
  // the tag object, and no "^{}" entry shows up as a tag of its own.
  std::vector<Ref> tags = {{"v1.0", first_},       {"release-9", second_}, {"release-10", second_},
                           {"release-1", second_}, {"release", first_},    {"light", first_}};
  EXPECT_EQ(refs->Tags, tags);
  EXPECT_NE(tag_object_, first_);
}

TEST_P(GitRemoteAuthTest, ResolveRef) {
  struct Case {
    std::string ref;
    std::string want;  // empty: an error
    std::string error;
  };
  const Case cases[] = {
      {"main", main_, ""},
      {"release", release_, ""},  // the branch wins over the tag of the same name
      {"v1.0", first_, ""},
      {"feature/x", first_, ""},
      {"abc1234", "abc1234", ""},  // looks like a commit: passed through unchecked
      {std::string(40, 'f'), std::string(40, 'f'), ""},
      {"ABC1234", "", "ref \"ABC1234\" not found on the remote"},
      {std::string(41, 'a'), "", "ref \"" + std::string(41, 'a') + "\" not found on the remote"},
      {"abc123", "", "ref \"abc123\" not found on the remote"},
      {"nope", "", "ref \"nope\" not found on the remote"},
  };
  for (const auto& c : cases) {
    auto got = ResolveRef(kBg, repo_, c.ref);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.ref;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got) << c.ref << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.ref;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Auth, GitRemoteAuthTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Basic" : "Anonymous"; });

class GitRemoteAuthOnlyTest : public GitRemoteTest {
 protected:
  void SetUp() override { Start(true); }
};

TEST_F(GitRemoteAuthOnlyTest, CredentialsAreChecked) {
  Repo wrong = repo_;
  wrong.Token = "wrong";
  auto r = ListRefs(kBg, wrong);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              HasSubstr("failed to list remote refs: authentication failed (HTTP 401)"));

  // A user name without a token means no authentication at all.
  Repo none = repo_;
  none.Token.clear();
  none.Username = "oauth2";
  r = ListRefs(kBg, none);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("requires authentication (HTTP 401)"));

  // The token's user name comes from the provider when none is set.
  Repo bitbucket = repo_;
  bitbucket.Provider = "bitbucket";
  EXPECT_FALSE(ListRefs(kBg, bitbucket));
  bitbucket.Username = "oauth2";
  EXPECT_TRUE(ListRefs(kBg, bitbucket));
}

TEST_F(GitRemoteTest, ListRefsFailures) {
  ASSERT_TRUE(testsupport::Git(root_, {"init", "-q", "--bare", "empty.git"}));
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {host_->URL("empty.git"), "failed to list remote refs: remote repository is empty"},
      {host_->URL("missing.git"), "failed to list remote refs: repository not found (HTTP 404)"},
  };
  for (const auto& c : cases) {
    Repo r = repo_;
    r.URL = c.url;
    auto got = ListRefs(kBg, r);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace vl::gitsource
