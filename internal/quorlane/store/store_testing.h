/*
 * SetUp fills db_, store_ and cipher_ in that order, and TearDown empties the store before the
 * database it was opened on. NewUser and NewServer go through the store under test, while Raw, Sql
 * and NewDeployment use a connection of their own. The value-returning helpers report failures
 * with EXPECT, so a test carries on after one and sees an empty result.
 */
#pragma once
// Test fixture: each test gets a database of its own, cloned from a migrated
// template, and a Store on it with a fresh vault cipher.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/quorlane/store/store.h"
#include "internal/schema/testdb.h"
#include "internal/shared/crypto/cipher.h"
#include "internal/shared/pg/pg.h"
#include "internal/shared/text/ids.h"

namespace vl::store::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_REQUIRE_TEST_DATABASE(admin);
    auto db = schema::TestDatabase::CreateMigrated(admin);
    ASSERT_TRUE(db) << db.error().Message();
    db_.emplace(std::move(*db));
    auto st = Store::Open(ctx_, db_->URL(), Options());
    ASSERT_TRUE(st) << st.error().Message();
    store_ = std::move(*st);
    auto c = crypto::NewCipher(RandomBytes(32));
    ASSERT_TRUE(c);
    cipher_ = std::make_shared<const crypto::Cipher>(std::move(*c));
    store_->SetCipher(cipher_);
  }
  void TearDown() override {
    // Teardown also runs after a failed SetUp, when either pointer may still be empty; reset then
    // does nothing.
    store_.reset();
    db_.reset();
  }

  // Called from SetUp, not from a constructor, so a derived fixture's override takes effect before
  // the store opens.
  virtual PoolOptions Options() const { return {}; }

  Store& st() { return *store_; }
  const std::string& url() const { return db_->URL(); }

  // A connection of the test's own, outside the store, for raw checks.
  pg::Conn Raw() {
    auto c = pg::Conn::Connect(ctx_, url());
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }
  // Each call connects anew, so an open transaction or session setting does not carry over to the
  // next call.
  pg::Rows Sql(std::string_view q) {
    auto c = Raw();
    auto r = c.SimpleQuery(ctx_, q);
    EXPECT_TRUE(r) << q << ": " << r.error().Message();
    return r ? std::move(*r) : pg::Rows();
  }

  // The role defaults to admin: a test that needs a database without admins must pass "viewer".
  std::string NewUser(const std::string& email, const std::string& role = "admin") {
    auto id = st().CreateUser(ctx_, email, "hash", role);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  std::string NewServer(const std::string& host = "host") {
    auto id = st().CreateServer(ctx_, host, "linux", "amd64", "1.0", "digest", std::nullopt);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  // A catalog deployment on the server (deployments need a stack or a Compose file).
  std::string NewDeployment(const std::string& server, const std::string& creator = "",
                            const std::string& environment = "", const std::string& tags = "{}") {
    auto c = Raw();
    auto stack =
        c.Exec(ctx_, "INSERT INTO stacks (name, compose_yaml) VALUES ('s', 'x') RETURNING id");
    EXPECT_TRUE(stack);
    // An empty creator or environment is passed as a default pg::Param, not as an empty string.
    // The tags are a PostgreSQL array literal: "{}" is no tags, "{a,b}" is two.
    auto d = c.Exec(
        ctx_,
        "INSERT INTO deployments (stack_id, server_id, created_by, deploy_environment, tags) "
        "VALUES ($1, $2, $3, $4, $5::text[]) RETURNING id",
        (*stack)[0].Text(0), server, creator.empty() ? pg::Param() : pg::Param(creator),
        environment.empty() ? pg::Param() : pg::Param(environment), tags);
    EXPECT_TRUE(d) << d.error().Message();
    return d ? (*d)[0].Text(0) : "";
  }

  Context ctx_ = Context::Background();
  std::optional<schema::TestDatabase> db_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<const crypto::Cipher> cipher_;
};

}  // namespace vl::store::testing
