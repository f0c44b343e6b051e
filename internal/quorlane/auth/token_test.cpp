/*
 * Checks the token Manager from both sides: what it issues, compared as text with tokens signed
 * here through OpenSSL, and what it takes back. The helpers build header and payload as ordered
 * JSON and sign them with a chosen key and digest, so a case can change one thing and keep the
 * rest valid. The later tests turn to what can change after a token was issued: the switch for
 * local sessions and the clock.
 */
#include "internal/quorlane/auth/token.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "internal/shared/json/json.h"
#include "internal/shared/text/base64.h"

namespace vl::auth {
namespace {

using std::chrono::system_clock;

constexpr std::string_view kSecret = "test-secret";
const std::string kUser = "5b0c6a55-1d0e-4b51-9a39-6d1f3c5f0a11";

// Signs any header and payload, as another issuer (or an attacker) could.
std::string sign(const nlohmann::ordered_json& header, const nlohmann::ordered_json& payload,
                 std::string_view key, const EVP_MD* md = EVP_sha256()) {
  std::string input =
      Base64URLEncode(json::Dump(header)) + "." + Base64URLEncode(json::Dump(payload));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
  return input + "." + Base64URLEncode(std::string(reinterpret_cast<char*>(out), len));
}

nlohmann::ordered_json hs256() {
  return {{"alg", "HS256"}, {"typ", "JWT"}};
}

// Valid unless changed: exp lies exp_in seconds from the real time, so payload(-1) ran out a
// second ago. It carries neither sv nor local, and tokens made from it are still accepted below.
nlohmann::ordered_json payload(int64_t exp_in = 3600) {
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
          .count();
  return {{"uid", kUser}, {"email", "a@example.com"}, {"role", "admin"},
          {"version", 1}, {"exp", now + exp_in},      {"iat", now}};
}

TEST(Manager, IssuesCompactHS256TokensWithTheClaimsInOrder) {
  Manager m(std::string(kSecret), nullptr);
  // The extra 700 ms show that times are cut to whole seconds, not rounded: iat must be
  // 1700000000, and exp follows 86400 seconds later.
  m.SetClock([] {
    return system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
           std::chrono::milliseconds(700);
  });
  auto t = m.IssueToken(kUser, "a@example.com", "admin", 3);
  ASSERT_TRUE(t);
  auto dot = t->find('.');
  EXPECT_EQ(t->substr(0, dot), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
  auto body = Base64URLDecode(t->substr(dot + 1, t->rfind('.') - dot - 1));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "{\"uid\":\"" + kUser +
                       "\",\"email\":\"a@example.com\",\"role\":\"admin\",\"version\":1,\"sv\":3,"
                       "\"exp\":1700086400,\"iat\":1700000000}");
  // The signature is HMAC-SHA256 over header.payload with the secret's bytes.
  nlohmann::ordered_json p = nlohmann::ordered_json::parse(*body);
  // The parsed body keeps its key order, so signing it again must give the very same token.
  EXPECT_EQ(*t, sign(hs256(), p, kSecret));

  // A local token carries local, and a session version of 0 is left out.
  m.SetLocalSessionsAllowed(true);
  auto l = m.IssueLocalToken(kUser, "a@example.com", "admin", 0);
  ASSERT_TRUE(l);
  auto lbody = Base64URLDecode(l->substr(dot + 1, l->rfind('.') - dot - 1));
  // With version followed directly by exp, this also shows that sv, which would stand between
  // them, is missing.
  EXPECT_NE(lbody->find("\"role\":\"admin\",\"local\":true,\"version\":1,\"exp\""),
            std::string::npos)
      << *lbody;
  m.SetLocalSessionsAllowed(false);
  auto refused = m.IssueLocalToken(kUser, "a@example.com", "admin", 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrInvalidToken));
}

TEST(Manager, ParsesItsOwnTokensAndRefusesEverythingElse) {
  Manager m(std::string(kSecret), nullptr);
  auto good = m.IssueToken(kUser, "a@example.com", "viewer", 2);
  ASSERT_TRUE(good);
  auto c = m.ParseToken(*good);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->UserID, kUser);
  EXPECT_EQ(c->Email, "a@example.com");
  EXPECT_EQ(c->Role, "viewer");
  EXPECT_EQ(c->SessionVersion, 2);
  EXPECT_FALSE(c->Local);

  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
          .count();
  // The payload is taken by value, so the caller's stays as it was. A null value removes the
  // claim, as the row without a version needs.
  auto with = [](nlohmann::ordered_json p, const std::string& k, nlohmann::ordered_json v) {
    if (v.is_null()) {
      p.erase(k);
    } else {
      p[k] = v;
    }
    return p;
  };
  std::string tampered = *good;
  // The last of the 43 unpadded base64url characters of a 32-byte signature holds only four of its
  // bits, so the one before it is changed, where all six count. Choosing between A and B makes
  // sure it differs.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name, token;
  };
  // Every row must end in the same error and text, whichever check refused it. The RS256 row is
  // signed correctly with the server's secret, so its alg alone must rule it out. The row that
  // expires now has an exp the clock has already reached, so exp must be strictly later than the
  // present.
  for (const auto& c : std::vector<Case>{
           {"garbage", "not-a-token"},
           {"empty", ""},
           {"four parts", *good + ".x"},
           {"tampered signature", tampered},
           {"other secret", sign(hs256(), payload(), "other")},
           {"alg none", Base64URLEncode("{\"alg\":\"none\",\"typ\":\"JWT\"}") + "." +
                            Base64URLEncode(json::Dump(payload())) + "."},
           {"HS512 with another secret",
            sign({{"alg", "HS512"}, {"typ", "JWT"}}, payload(), "other", EVP_sha512())},
           {"RS256 header over an HMAC signature",
            sign({{"alg", "RS256"}, {"typ", "JWT"}}, payload(), kSecret)},
           {"HS512 header over an HS256 signature",
            sign({{"alg", "HS512"}, {"typ", "JWT"}}, payload(), kSecret)},
           {"expired", sign(hs256(), payload(-1), kSecret)},
           {"expires now", sign(hs256(), with(payload(), "exp", now), kSecret)},
           {"not yet valid", sign(hs256(), with(payload(), "nbf", now + 600), kSecret)},
           {"no version", sign(hs256(), with(payload(), "version", nullptr), kSecret)},
           {"version 2", sign(hs256(), with(payload(), "version", 2), kSecret)},
           {"uid not text", sign(hs256(), with(payload(), "uid", 5), kSecret)},
           {"local while switched off", sign(hs256(), with(payload(), "local", true), kSecret)},
       }) {
    auto r = m.ParseToken(c.token);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrInvalidToken)) << c.name;
    EXPECT_EQ(r.error().Message(), "invalid or expired token") << c.name;
  }
  // The whole HMAC family verifies under the server's secret.
  for (auto [alg, md] : {std::pair{"HS384", EVP_sha384()}, std::pair{"HS512", EVP_sha512()}}) {
    auto r = m.ParseToken(sign({{"alg", alg}, {"typ", "JWT"}}, payload(), kSecret, md));
    ASSERT_TRUE(r) << alg;
    EXPECT_EQ(r->Email, "a@example.com") << alg;
  }
  // Without exp a token stands by its signature alone.
  EXPECT_TRUE(m.ParseToken(sign(hs256(), with(payload(), "exp", nullptr), kSecret)));
}

TEST(Manager, LocalTokensFollowTheSwitch) {
  Manager m(std::string(kSecret), nullptr);
  m.SetLocalSessionsAllowed(true);
  auto t = m.IssueLocalToken(kUser, "a@example.com", "admin", 1);
  ASSERT_TRUE(t);
  EXPECT_TRUE(m.ParseToken(*t));
  m.SetLocalSessionsAllowed(false);
  // The same bytes passed a moment ago, so the switch has to be consulted on each parse, not only
  // when the signature is first verified.
  EXPECT_FALSE(m.ParseToken(*t));
  m.SetLocalSessionsAllowed(true);
  auto again = m.ParseToken(*t);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Local);
}

// A token verified once is remembered by its bytes: the time checks still run
// every time, and another manager (another secret) verifies it afresh.
TEST(Manager, ARememberedTokenStillExpiresAndBelongsToItsManager) {
  Manager m(std::string(kSecret), nullptr);
  auto now = system_clock::now();
  // The clock reads the variable by reference, so adding to it below moves the manager's time.
  m.SetClock([&] { return now; });
  auto t = m.IssueToken(kUser, "a@example.com", "admin", 1);
  ASSERT_TRUE(t);
  ASSERT_TRUE(m.ParseToken(*t));
  ASSERT_TRUE(m.ParseToken(*t));
  Manager other("another secret", nullptr);
  EXPECT_FALSE(other.ParseToken(*t));
  // Exactly one lifetime later the clock reaches exp, which already counts as expired.
  now += kTokenLifetime;
  EXPECT_FALSE(m.ParseToken(*t));
}

}  // namespace
}  // namespace vl::auth
