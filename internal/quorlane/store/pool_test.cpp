#include "internal/quorlane/store/pool.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include "internal/quorlane/store/store_testing.h"

namespace vl::store {
namespace {

using testing::StoreTest;

// The test database's URL rewritten as key/value settings, with `extra` added.
std::string keyValueForm(const std::string& url, const std::string& extra) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  EXPECT_NE(opts, nullptr);
  std::string out;
  for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
    if (!o->val || !*o->val) continue;
    std::string v;
    for (char c : std::string(o->val)) {
      if (c == '\'' || c == '\\') v += '\\';
      v += c;
    }
    out += std::string(o->keyword) + "='" + v + "' ";
  }
  PQconninfoFree(opts);
  if (err) PQfreemem(err);
  return out + extra;
}

TEST_F(StoreTest, OpensFromAKeyValueConnectionString) {
  auto kv = keyValueForm(url(), "pool_max_conns=3");
  auto opened = Store::Open(ctx_, kv);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ((*opened)->pool().MaxConns(), 3u);
  EXPECT_TRUE((*opened)->Ping(ctx_));
  // A malformed one fails before dialling, and never repeats what it was given.
  auto bad = Store::Open(ctx_, "host=127.0.0.1 password=sec ret");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid database URL: malformed key/value connection string");
}

}  // namespace
}  // namespace vl::store
