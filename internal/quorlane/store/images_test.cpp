/*
 * Checks registries, approved images with the policy switch, and image scans against a PostgreSQL
 * database through the StoreTest fixture. Values go in through the store's own methods; direct SQL
 * is used where a test has to see the stored form, spoil it, or count rows.
 */
#include "internal/quorlane/store/images.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/store_testing.h"
#include "internal/shared/text/base64.h"

namespace vl::store {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, RegistriesSealPasswords) {
  auto a = st().CreateRegistry(ctx_, "zeta", "https://z.example", "bot", "s3cret");
  auto b = st().CreateRegistry(ctx_, "alpha", "https://a.example", "", "");
  ASSERT_TRUE(a && b);

  // Ordered by name, so row 0 is alpha, which has no password, and row 1 is zeta.
  auto stored = Sql("SELECT name, password FROM registries ORDER BY name");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Text(1), "");  // empty stays empty
  std::string sealed = stored[1].Text(1);
  // The sealed text is not compared with a fixed value; the checks are that it is not blank, does
  // not contain the plain password and decodes as Base64.
  EXPECT_NE(sealed.find_first_not_of(" "), std::string::npos);
  EXPECT_EQ(sealed.find("s3cret"), std::string::npos);
  EXPECT_TRUE(Base64Decode(sealed));

  auto list = st().ListRegistries(ctx_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "alpha");
  EXPECT_EQ((*list)[1].Password, "s3cret");
  auto j = nlohmann::json((*list)[1]);
  EXPECT_FALSE(j.contains("password"));
  EXPECT_EQ(j["username"], "bot");

  auto got = st().GetRegistry(ctx_, *a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Password, "s3cret");
  EXPECT_TRUE(st().GetRegistry(ctx_, NewUUID()).error().Is(ErrNotFound));

  // A value that does not open is an error, never passed on.
  Sql("UPDATE registries SET password = 'bm61HXVoBMeeNU==' WHERE name = 'zeta'");
  EXPECT_FALSE(st().GetRegistry(ctx_, *a));
  // One spoiled row is enough to fail the list, although alpha is still intact.
  EXPECT_FALSE(st().ListRegistries(ctx_));

  ASSERT_TRUE(st().DeleteRegistry(ctx_, *a));
  // The second delete finds no row and must still succeed.
  ASSERT_TRUE(st().DeleteRegistry(ctx_, *a));
  EXPECT_EQ(st().ListRegistries(ctx_)->size(), 1u);
}

TEST_F(StoreTest, RegistryWithoutCipherWritesNothing) {
  store_->SetCipher(nullptr);
  // Creation stops at the sealing step, before the INSERT, which the empty list below confirms.
  EXPECT_TRUE(st().CreateRegistry(ctx_, "r", "u", "x", "pw").error().Is(ErrNoCipher));
  EXPECT_TRUE(st().ListRegistries(ctx_)->empty());
}

TEST_F(StoreTest, ApprovedImagesAndPolicy) {
  std::string user = NewUser("a@example.com");
  // Reading a value here also needs the settings row to exist already, with the switch off.
  EXPECT_FALSE(st().GetImagePolicyEnabled(ctx_).value());
  ASSERT_TRUE(st().SetImagePolicyEnabled(ctx_, true));
  EXPECT_TRUE(st().GetImagePolicyEnabled(ctx_).value());

  EXPECT_FALSE(st().IsImageApproved(ctx_, "nginx").value());
  auto id = st().CreateApprovedImage(ctx_, " nginx ", "web", user);
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_TRUE(st().CreateApprovedImage(ctx_, "ghcr.io/team/", "", ""));
  auto list = st().ListApprovedImages(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Pattern, " nginx ");  // stored as given, trimmed at match time
  EXPECT_EQ((*list)[0].CreatedBy, user);
  EXPECT_FALSE((*list)[1].CreatedBy);
  // The empty creator went in as NULL, came back as an empty optional and so has no key in the
  // JSON.
  EXPECT_FALSE(nlohmann::json((*list)[1]).contains("createdBy"));

  EXPECT_TRUE(st().IsImageApproved(ctx_, "nginx:1.25").value());
  // A pattern ending in a slash covers deeper paths too: ghcr.io/team/ approves
  // ghcr.io/team/a/b:1.
  EXPECT_TRUE(st().IsImageApproved(ctx_, "ghcr.io/team/a/b:1").value());
  // The bare pattern nginx does not reach into another namespace, and ghcr.io/team/ needs its
  // registry host.
  EXPECT_FALSE(st().IsImageApproved(ctx_, "team/nginx").value());

  ASSERT_TRUE(st().DeleteApprovedImage(ctx_, *id));
  ASSERT_TRUE(st().DeleteApprovedImage(ctx_, *id));
  // The pattern ghcr.io/team/ is still stored, but it does not match nginx.
  EXPECT_FALSE(st().IsImageApproved(ctx_, "nginx").value());

  EXPECT_TRUE(ValidateImagePattern("nginx:*"));
  EXPECT_EQ(ValidateImagePattern("").error().Message(), "pattern is required");

  // A failed load is an error, never an answer.
  auto [cancelled, cancel] = Context::WithCancel(ctx_);
  cancel();
  // This tests the Result itself, not the bool inside it: the call must fail, where a plain "not
  // approved" would be a success holding false.
  EXPECT_FALSE(st().IsImageApproved(cancelled, "nginx"));
}

TEST_F(StoreTest, ImageScansOnePerReference) {
  EXPECT_TRUE(st().GetImageScan(ctx_, "nginx:1").error().Is(ErrNotFound));
  // Fields not named here keep their defaults, so the other counts are 0 and the error is empty.
  ASSERT_TRUE(st().UpsertImageScan(ctx_, {.ImageRef = "nginx:1",
                                          .CriticalCount = 2,
                                          .LowCount = 5,
                                          .RawResult = R"({"Results": []})"}));
  auto first = st().GetImageScan(ctx_, "nginx:1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->CriticalCount, 2);
  auto j = nlohmann::json(*first);
  EXPECT_EQ(j["rawResult"], nlohmann::json::parse(R"({"Results": []})"));
  EXPECT_FALSE(j.contains("error"));

  // Puts a gap between the two now() values, so that the strict comparison of scan times below can
  // hold.
  Sql("SELECT pg_sleep(0.01)");
  ASSERT_TRUE(st().UpsertImageScan(ctx_, {.ImageRef = "nginx:1", .HighCount = 1, .Error = "x"}));
  auto second = st().GetImageScan(ctx_, "nginx:1");
  ASSERT_TRUE(second);
  // The same id shows that the row was updated in place, not deleted and inserted again.
  EXPECT_EQ(second->ID, first->ID);
  // The first scan had 2 critical findings and the second named none, so the count falls to 0:
  // scans replace and never add up.
  EXPECT_EQ(second->CriticalCount, 0);
  EXPECT_EQ(second->HighCount, 1);
  EXPECT_EQ(second->Error, "x");
  EXPECT_TRUE(second->RawResult.empty());
  EXPECT_GT(second->ScannedAt, first->ScannedAt);
  EXPECT_FALSE(nlohmann::json(*second).contains("rawResult"));
  EXPECT_EQ(Sql("SELECT count(*) FROM image_scans")[0].Int(0), 1);
  EXPECT_TRUE(st().GetImageScan(ctx_, "nginx").error().Is(ErrNotFound));
}

}  // namespace
}  // namespace vl::store
