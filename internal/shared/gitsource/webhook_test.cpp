// Push webhooks of GitHub, GitLab, Bitbucket and Azure DevOps.

#include "internal/shared/gitsource/webhook.h"

#include <gtest/gtest.h>

#include "internal/shared/text/base64.h"

namespace vl::gitsource {
namespace {

// GitHub's published example: this secret signs this body with this HMAC-SHA256.
const std::string kSecret = "It's a Secret to Everybody";
const std::string kBody = "Hello, World!";
// Lower-case digits, as hmacHex writes them; the comparison is exact, so their case matters.
const std::string kSig = "sha256=757107ea0eb2509fc211221cce984b8a37570b6d7586c22c46f4379c8b043e17";

WebhookRequest req(std::vector<std::pair<std::string, std::string>> headers,
                   std::string query = "") {
  return WebhookRequest{std::move(headers), std::move(query)};
}

// Callers pass only the digits after "sha256=": an upper-cased prefix would not be recognised, and
// the failure would be a missing signature instead of a mismatch.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every row of the table runs against the same body and secret, so only headers and query decide.
// The rows cover the accepted forms, right and wrong, and their order: a good signature passes
// despite a wrong query secret, and a bad one fails despite a right token.
TEST(VerifyWebhook, Table) {
  // basicPassword drops everything up to the first colon, so any user name without one will do.
  const std::string basicOk = "Basic " + Base64Encode("anyone:" + kSecret);
  const std::string basicBad = "Basic " + Base64Encode("anyone:wrong");
  // kSecret in query encoding, with "+" for spaces and %27 for the apostrophe, so its row passes
  // only if queryUnescape handles both.
  const std::string secretQuery = "secret=It%27s+a+Secret+to+Everybody";
  struct Case {
    std::string name;
    WebhookRequest r;
    std::string error;  // empty: accepted
  };
  // An sha1 value counts as no signature at all, and an empty `secret=` as no secret; both end in
  // the "missing" message, not in a mismatch.
  const Case cases[] = {
      {"signature", req({{"X-Hub-Signature-256", kSig}}), ""},
      {"header names ignore case", req({{"x-hub-signature-256", kSig}}), ""},
      {"older header with sha256", req({{"X-Hub-Signature", kSig}}), ""},
      {"signature wins over a wrong query secret",
       req({{"X-Hub-Signature-256", kSig}}, "secret=wrong"), ""},
      {"wrong signature, right token",
       req({{"X-Hub-Signature-256", "sha256=00"}, {"X-Gitlab-Token", kSecret}}),
       "webhook signature mismatch"},
      {"upper-case hex", req({{"X-Hub-Signature-256", "sha256=" + upper(kSig.substr(7))}}),
       "webhook signature mismatch"},
      {"sha1 only", req({{"X-Hub-Signature", "sha1=0123456789abcdef0123456789abcdef01234567"}}),
       "webhook is missing a signature or secret"},
      {"gitlab token", req({{"X-Gitlab-Token", kSecret}}), ""},
      {"gitlab token wrong", req({{"X-Gitlab-Token", kSecret + "x"}}), "webhook secret mismatch"},
      {"basic auth", req({{"Authorization", basicOk}}), ""},
      {"basic auth wrong", req({{"Authorization", basicBad}}), "webhook secret mismatch"},
      {"query secret", req({}, "a=1&" + secretQuery), ""},
      {"query secret wrong", req({}, "secret=nope"), "webhook secret mismatch"},
      {"query secret empty", req({}, "secret="), "webhook is missing a signature or secret"},
      {"nothing", req({{"X-GitHub-Event", "push"}}), "webhook is missing a signature or secret"},
  };
  for (const auto& c : cases) {
    auto st = VerifyWebhook(c.r, kBody, kSecret);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      // ASSERT stops the test here because the next line reads the error, which an accepted
      // request does not have.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
  // The table fixes the secret, so the empty one is tried apart. The signature is right for
  // kSecret, yet the secret is checked before any header is read.
  auto st = VerifyWebhook(req({{"X-Hub-Signature-256", kSig}}), kBody, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "repository has no webhook secret");
  // The signature covers the body exactly.
  EXPECT_FALSE(VerifyWebhook(req({{"X-Hub-Signature-256", kSig}}), kBody + "\n", kSecret));
}

TEST(VerifyWebhook, ConstantTimeCheck) {
  EXPECT_TRUE(constantTimeCheck("", ""));
  EXPECT_TRUE(constantTimeCheck("abc", "abc"));
  EXPECT_FALSE(constantTimeCheck("abc", "abd"));
  // A common start is not enough: the lengths 3 and 4 differ, so the answer comes before any byte
  // is compared.
  EXPECT_FALSE(constantTimeCheck("abc", "abcd"));
  EXPECT_EQ(shortRef("refs/heads/main"), "main");
  EXPECT_EQ(shortRef("refs/tags/v1"), "v1");
  // Both prefixes go in turn: the 11 characters of "refs/heads/", then the 10 of "refs/tags/".
  EXPECT_EQ(shortRef("refs/heads/refs/tags/x"), "x");
  EXPECT_EQ(shortRef("main"), "main");
}

// Each row pairs the headers that select a branch of ParsePushEvent with a payload in that
// service's layout. Deletions and other events must succeed with an empty list, not an error.
TEST(ParsePushEvent, Providers) {
  const std::string zero(40, '0');
  struct Case {
    std::string name;
    WebhookRequest r;
    std::string body;
    // Compared in order and by both name and commit, so the payload's sequence must be kept.
    std::vector<PushedRef> want;
  };
  // The GitHub ping and Bitbucket pull request rows send a body that is not JSON, which shows that
  // the header alone turns those events away. The last row shows absent members giving an empty
  // name and commit.
  const Case cases[] = {
      {"github push",
       req({{"X-GitHub-Event", "push"}}),
       R"({"ref":"refs/heads/main","after":"abc","before":"x"})",
       {{"main", "abc"}}},
      {"github tag push",
       req({{"X-GitHub-Event", "push"}}),
       R"({"ref":"refs/tags/v2","after":"def"})",
       {{"v2", "def"}}},
      {"github deletion",
       req({{"X-GitHub-Event", "push"}}),
       R"({"ref":"refs/heads/main","after":")" + zero + R"("})",
       {}},
      {"github ping", req({{"X-GitHub-Event", "ping"}}), "not json", {}},
      {"gitlab push",
       req({{"X-Gitlab-Event", "Push Hook"}}),
       R"({"object_kind":"push","ref":"refs/heads/dev","after":"a1","checkout_sha":"c1"})",
       {{"dev", "c1"}}},
      {"gitlab tag push",
       req({{"X-Gitlab-Event", "Tag Push Hook"}}),
       R"({"object_kind":"tag_push","ref":"refs/tags/release-2","after":"a2","checkout_sha":"c2"})",
       {{"release-2", "c2"}}},
      {"gitlab push without checkout_sha",
       req({{"X-Gitlab-Event", "Push Hook"}}),
       R"({"object_kind":"push","ref":"refs/heads/dev","after":"a3"})",
       {{"dev", "a3"}}},
      {"gitlab deletion",
       req({{"X-Gitlab-Event", "Push Hook"}}),
       R"({"object_kind":"push","ref":"refs/heads/dev","after":")" + zero +
           R"(","checkout_sha":null})",
       {}},
      {"gitlab merge request",
       req({{"X-Gitlab-Event", "Merge Request Hook"}}),
       R"({"object_kind":"merge_request"})",
       {}},
      {"bitbucket push",
       req({{"X-Event-Key", "repo:push"}}),
       R"({"push":{"changes":[{"new":{"name":"main","target":{"hash":"b1"}}},{"new":null,"old":{"name":"gone"}},
           {"new":{"name":"v3","type":"tag","target":{"hash":"b2"}}}]}})",
       {{"main", "b1"}, {"v3", "b2"}}},
      {"bitbucket pull request", req({{"X-Event-Key", "pullrequest:created"}}), "not json", {}},
      {"azure push",
       req({}),
       R"({"eventType":"git.push","resource":{"refUpdates":[{"name":"refs/heads/main","newObjectId":"z1"},
           {"name":"refs/heads/old","newObjectId":")" +
           zero + R"("}]}})",
       {{"main", "z1"}}},
      {"azure other event", req({}), R"({"eventType":"git.pullrequest.created"})", {}},
      {"missing members read as empty", req({{"X-GitHub-Event", "push"}}), "{}", {{"", ""}}},
  };
  for (const auto& c : cases) {
    auto got = ParsePushEvent(c.r, c.body);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // One request for each way into the parser: no header, then GitHub, GitLab and Bitbucket. All of
  // them need the body read, so bad JSON must surface as an error.
  for (const auto& r :
       {req({}), req({{"X-GitHub-Event", "push"}}), req({{"X-Gitlab-Event", "Push Hook"}}),
        req({{"X-Event-Key", "repo:push"}})}) {
    auto bad = ParsePushEvent(r, "not json");
    EXPECT_FALSE(bad);
  }
}

}  // namespace
}  // namespace vl::gitsource
