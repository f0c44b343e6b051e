/*
 * Checks the environment names and takes variable groups through create, read, list, update and
 * delete. The group test looks at each record both through the queries and in the raw column,
 * because secret defaults must differ between the two. It ends by damaging a stored row, so checks
 * that need readable groups belong before that step.
 */
#include "internal/quorlane/store/env_var_groups.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/store_testing.h"
#include "internal/shared/text/base64.h"

namespace vl::store {
namespace {

using testing::StoreTest;

TEST(Environments, IsValidEnvironment) {
  for (const char* ok : {"development", "test", "staging", "production"})
    EXPECT_TRUE(IsValidEnvironment(ok)) << ok;
  // Matching is exact: other case, a short form and a trailing space are all refused.
  for (const char* bad : {"", "Production", "prod", "production ", "qa"})
    EXPECT_FALSE(IsValidEnvironment(bad)) << bad;
}

TEST_F(StoreTest, EnvVarGroups) {
  std::string user = NewUser("dev@example.com");
  // One secret and one plain variable, so sealing can be checked for the first and its absence for
  // the second.
  std::vector<Parameter> vars = {{"DB_PASSWORD", "Password", "hunter2", true},
                                 {"LOG_LEVEL", "Log level", "debug", false}};
  auto a = st().CreateEnvVarGroup(ctx_, "web", "staging", vars, user);
  ASSERT_TRUE(a) << a.error().Message();
  auto b = st().CreateEnvVarGroup(ctx_, "web", "staging", {}, "");  // names need not be unique
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_TRUE(st().CreateEnvVarGroup(ctx_, "api", "staging", {}, ""));
  ASSERT_TRUE(st().CreateEnvVarGroup(ctx_, "zeta", "development", {}, ""));

  // Secret defaults are sealed in the column and plain in the record.
  auto raw = nlohmann::json::parse(
      Sql(fmt::format("SELECT variables::text FROM env_var_groups WHERE id = '{}'", *a))[0].Text(
          0));
  EXPECT_NE(raw[0]["default"], "hunter2");
  // The column holds the sealed bytes as Base64, so decoding and then opening them must give back
  // the original text.
  EXPECT_EQ(cipher_->Open(Base64Decode(raw[0]["default"].get<std::string>()).value()).value(),
            "hunter2");
  EXPECT_EQ(raw[1]["default"], "debug");
  auto g = st().GetEnvVarGroup(ctx_, *a);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->Variables[0].Default, "hunter2");
  EXPECT_EQ(g->CreatedBy, user);
  nlohmann::json empty = *st().GetEnvVarGroup(ctx_, *b);
  // A group without variables is written as an empty array, not null or a missing key.
  EXPECT_EQ(empty["variables"], nlohmann::json::array());
  EXPECT_FALSE(empty.contains("createdBy"));

  std::vector<std::string> order;
  auto staging = st().ListEnvVarGroups(ctx_, "staging");
  for (const auto& x : *staging) order.push_back(x.Name);
  // "api" was created after both "web" groups but comes first, so the order is by name and not by
  // age.
  EXPECT_EQ(order, (std::vector<std::string>{"api", "web", "web"}));
  order.clear();
  auto all = st().ListEnvVarGroups(ctx_, "");
  for (const auto& x : *all) order.push_back(x.Environment + "/" + x.Name);
  // Environments sort alphabetically here, which puts "development" before "staging".
  EXPECT_EQ(order.front(), "development/zeta");
  EXPECT_EQ(order.size(), 4u);

  ASSERT_TRUE(st().UpdateEnvVarGroup(ctx_, *b, "web-2", "production", {{"K", "", "v", false}}));
  g = st().GetEnvVarGroup(ctx_, *b);
  EXPECT_EQ(g->Environment, "production");
  EXPECT_EQ(g->Variables.size(), 1u);
  // The update sets its time with `now()` in a later transaction than the insert, so it is
  // strictly greater.
  EXPECT_GT(g->UpdatedAt, g->CreatedAt);
  EXPECT_TRUE(st().UpdateEnvVarGroup(ctx_, NewUUID(), "x", "test", {}).error().Is(ErrNotFound));
  ASSERT_TRUE(st().DeleteEnvVarGroup(ctx_, *b));
  EXPECT_TRUE(st().DeleteEnvVarGroup(ctx_, *b).error().Is(ErrNotFound));
  EXPECT_TRUE(st().GetEnvVarGroup(ctx_, *b).error().Is(ErrNotFound));

  // A list that cannot be read fails the whole read.
  Sql(fmt::format("UPDATE env_var_groups SET variables = '{{\"not\": \"a list\"}}' WHERE id = '{}'",
                  *a));
  // The column now holds valid JSON of the wrong shape, an object. The list call fails too,
  // although the other groups are still readable.
  EXPECT_FALSE(st().GetEnvVarGroup(ctx_, *a));
  EXPECT_FALSE(st().ListEnvVarGroups(ctx_, ""));
}

}  // namespace
}  // namespace vl::store
