/*
 * Exercises the stack catalog against a database through the store's own methods, and goes round
 * them with raw SQL where the stored form matters. The tests cover ordering and JSON output, the
 * sealing of secret parameter defaults, and what happens without a cipher.
 */
#include "internal/quorlane/store/stacks.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/store_testing.h"
#include "internal/shared/text/base64.h"

namespace vl::store {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, StackCatalog) {
  EXPECT_EQ(st().CountStacks(ctx_).value(), 0);
  auto plain = st().CreateStack(ctx_, "Redis", "cache", "databases", "services: {}", {}, {});
  ASSERT_TRUE(plain) << plain.error().Message();
  ASSERT_TRUE(st().CreateStack(ctx_, "Nginx", "web", "web", "y", {{"PORT", "80"}}, {}));
  ASSERT_TRUE(st().CreateStack(ctx_, "Postgres", "db", "databases", "y", {}, {}));
  // A second stack with the same name and category has to be accepted; names are not unique.
  ASSERT_TRUE(st().CreateStack(ctx_, "Postgres", "same name", "databases", "y", {}, {}));
  EXPECT_EQ(st().CountStacks(ctx_).value(), 4);

  auto list = st().ListStacks(ctx_);
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (const auto& s : *list) order.push_back(s.Category + "/" + s.Name);
  EXPECT_EQ(order, (std::vector<std::string>{"databases/Postgres", "databases/Postgres",
                                             "databases/Redis", "web/Nginx"}));
  // Index 3 is Nginx, since "web" sorts after "databases"; its variable has made the trip through
  // the JSON column.
  EXPECT_EQ((*list)[3].DefaultEnv.at("PORT"), "80");

  auto got = st().GetStack(ctx_, *plain);
  ASSERT_TRUE(got);
  nlohmann::json j = *got;
  EXPECT_EQ(j["defaultEnv"], nlohmann::json::object());
  EXPECT_EQ(j["parameters"], nlohmann::json::array());
  EXPECT_EQ(j["composeYaml"], "services: {}");
  // A freshly made id is well formed but matches no row, so the error comes from the empty result.
  EXPECT_TRUE(st().GetStack(ctx_, NewUUID()).error().Is(ErrNotFound));
}

TEST_F(StoreTest, SecretParameterDefaultsAreSealedAtRest) {
  // One secret, one plain value and one empty secret: only the first should be stored sealed.
  std::vector<Parameter> params = {{"DB_PASSWORD", "Password", "s3cret-value", true},
                                   {"DB_USER", "User", "app", false},
                                   {"EMPTY", "Empty secret", "", true}};
  auto id = st().CreateStack(ctx_, "pg", "", "databases", "y", {}, params);
  ASSERT_TRUE(id) << id.error().Message();

  auto raw = Sql(fmt::format("SELECT parameters::text FROM stacks WHERE id = '{}'", *id));
  auto stored = nlohmann::json::parse(raw[0].Text(0));
  std::string sealedText = stored[0]["default"];
  // Searches the whole column text, so the secret would be noticed in any field, not just in the
  // default.
  EXPECT_EQ(raw[0].Text(0).find("s3cret-value"), std::string::npos);
  auto sealed = Base64Decode(sealedText);
  ASSERT_TRUE(sealed);
  // Sealing adds 28 bytes: the 12 of the plain text become 40 once the base64 is undone.
  EXPECT_EQ(sealed->size(), std::string("s3cret-value").size() + 28);
  EXPECT_EQ(cipher_->Open(*sealed).value(), "s3cret-value");
  EXPECT_EQ(stored[1]["default"], "app");
  // An empty secret stays empty, because sealCredential returns empty text unchanged.
  EXPECT_EQ(stored[2]["default"], "");

  auto back = st().GetStack(ctx_, *id);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->Parameters.size(), 3u);
  EXPECT_EQ(back->Parameters[0].Default, "s3cret-value");
  EXPECT_EQ(back->Parameters[1].Default, "app");

  // A damaged or foreign value is an error, never returned as text.
  std::string flipped = sealedText;
  // Swaps one base64 letter for a different one, so the text still decodes and the damage only
  // shows on decryption. The other bad value already fails at decoding.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {flipped, std::string("%%%not-base64")}) {
    stored[0]["default"] = bad;
    auto c = Raw();
    ASSERT_TRUE(
        c.Exec(ctx_, "UPDATE stacks SET parameters = $2::jsonb WHERE id = $1", *id, stored.dump()));
    EXPECT_FALSE(st().GetStack(ctx_, *id)) << bad;
    EXPECT_FALSE(st().ListStacks(ctx_)) << bad;
  }
  auto wrongKey = crypto::NewCipher(RandomBytes(32));
  store_->SetCipher(std::make_shared<const crypto::Cipher>(std::move(*wrongKey)));
  // Puts the undamaged value back, so that the changed key is the only reason left for the read to
  // fail.
  stored[0]["default"] = sealedText;
  auto c = Raw();
  ASSERT_TRUE(
      c.Exec(ctx_, "UPDATE stacks SET parameters = $2::jsonb WHERE id = $1", *id, stored.dump()));
  auto wrong = st().GetStack(ctx_, *id);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(crypto::ErrDecrypt));
}

TEST_F(StoreTest, SealedColumnsNeedTheCipher) {
  store_->SetCipher(nullptr);
  auto id = st().CreateStack(ctx_, "pg", "", "databases", "y", {}, {{"P", "", "x", true}});
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Is(ErrNoCipher));
  // The count shows that sealing failed before anything was inserted.
  EXPECT_EQ(st().CountStacks(ctx_).value(), 0);
  // Values that need no sealing still work.
  EXPECT_TRUE(st().CreateStack(ctx_, "pg", "", "databases", "y", {}, {{"P", "", "x", false}}));
}

}  // namespace
}  // namespace vl::store
