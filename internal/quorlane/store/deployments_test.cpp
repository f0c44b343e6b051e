/*
 * Exercises the deployment queries against a PostgreSQL schema, with rows made by the fixture's
 * helpers. The tests go through `st()` for the calls under test and use raw SQL for states those
 * calls do not produce here, such as revisions, requests, hidden Compose files and older creation
 * times. Results are checked by reading the record back, and in places by its JSON form, where
 * unset fields must be missing. Within a test the order matters, because later steps build on rows
 * and updates of earlier ones.
 */
#include "internal/quorlane/store/deployments.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/store_testing.h"

namespace vl::store {
namespace {

using testing::StoreTest;

// The helpers return values, so they check with EXPECT: gtest's ASSERT macros only work in
// functions returning void. After a failure they return an empty id or list and the test runs on,
// already marked as failed.
class DeploymentsTest : public StoreTest {
 protected:
  std::string NewComposeFile(const std::string& name, const std::string& content = "services: {}") {
    auto c = Raw();
    auto r = c.Exec(ctx_, "INSERT INTO compose_files (name, content) VALUES ($1, $2) RETURNING id",
                    name, content);
    // The streamed `r.error()` is evaluated only when the check fails, so it is not reached on a
    // result that holds a value.
    EXPECT_TRUE(r) << r.error().Message();
    return r ? (*r)[0].Text(0) : "";
  }
  // The type is qualified because plain `NewDeployment` names the helper that the tests below call
  // with a server id.
  std::string Insert(const store::NewDeployment& d) {
    auto id = st().InsertDeployment(ctx_, d);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  // Keeps the order of the list, so comparing ids checks the filter and the sorting at once.
  std::vector<std::string> Ids(const DeploymentFilter& f) {
    auto list = st().ListDeployments(ctx_, f);
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> out;
    for (const auto& d : list.value_or(std::vector<DeploymentSummary>{})) out.push_back(d.ID);
    return out;
  }
};

TEST_F(DeploymentsTest, InsertReadAndUpdate) {
  std::string server = NewServer("web-1");
  std::string file = NewComposeFile("app");
  // Phase and UpdateStrategy stay empty here, so the "pending" and "recreate" expected below come
  // from the defaults for empty texts.
  std::string id = Insert({.ComposeFileID = file, .ServerID = server, .Env = {{"A", "1"}}});
  auto d = st().GetDeployment(ctx_, id);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Phase, "pending");
  EXPECT_EQ(d->UpdateStrategy, "recreate");
  EXPECT_EQ(d->HealthStatus, "unknown");
  EXPECT_EQ(d->CurrentRevision, 0);
  EXPECT_EQ(d->Env.at("A"), "1");
  EXPECT_FALSE(d->CreatedBy);
  nlohmann::json j = *d;
  // Scales is written even when empty, as an object and not null; the fields in the next loop are
  // left out when unset.
  EXPECT_EQ(j["scales"], nlohmann::json::object());
  for (const char* omitted : {"stackId", "tags", "changeRequest", "gitRef", "healthCheckedAt",
                              "createdBy", "deployEnvironment", "promotedFrom"})
    EXPECT_FALSE(j.contains(omitted)) << omitted;
  EXPECT_EQ(j["composeFileId"], file);

  ASSERT_TRUE(st().UpdateDeploymentScales(ctx_, id, {{"web", 3}}));
  EXPECT_EQ(st().GetDeployment(ctx_, id)->Scales.at("web"), 3);
  // An update replaces the whole map: the empty one drops "web" and does not merge with it.
  ASSERT_TRUE(st().UpdateDeploymentScales(ctx_, id, {}));
  EXPECT_TRUE(st().GetDeployment(ctx_, id)->Scales.empty());
  ASSERT_TRUE(st().UpdateDeploymentHealth(ctx_, id, "healthy", "ok"));
  // UpdateStrategy is left empty again, so the update must also store "recreate". The tag "b c"
  // shows that a space does not split a tag in two.
  ASSERT_TRUE(st().UpdateDeploymentMetadata(
      ctx_, id, {.Environment = "staging", .Tags = {"a", "b c"}, .ChangeRequest = "CR-1"}));
  ASSERT_TRUE(st().UpdateDeploymentPhase(ctx_, id, "running"));
  // One read after three different updates: the health written first must survive the metadata and
  // phase updates that follow it.
  d = st().GetDeployment(ctx_, id);
  EXPECT_EQ(d->HealthStatus, "healthy");
  EXPECT_TRUE(d->HealthCheckedAt);
  EXPECT_EQ(d->DeployEnvironment, "staging");
  EXPECT_EQ(d->Tags, (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(d->UpdateStrategy, "recreate");
  EXPECT_EQ(d->Phase, "running");

  // Unknown ids: lookups fail with ErrNotFound, updates change nothing and succeed.
  EXPECT_TRUE(st().GetDeployment(ctx_, NewUUID()).error().Is(ErrNotFound));
  EXPECT_TRUE(st().UpdateDeploymentPhase(ctx_, NewUUID(), "running"));
  // A malformed id is an error of its own, which callers can tell from a well-formed id that
  // matches nothing.
  auto bad = st().GetDeployment(ctx_, "not-a-uuid");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(ErrNotFound));
  // Both or neither source breaks the table's rule.
  EXPECT_FALSE(st().InsertDeployment(ctx_, {.ServerID = server}));
  // A deployment on another server is the value false, not an error, so `.value()` must work in
  // both calls.
  EXPECT_TRUE(st().DeploymentOnServer(ctx_, id, server).value());
  EXPECT_FALSE(st().DeploymentOnServer(ctx_, id, NewServer()).value());
  EXPECT_FALSE(st().DeploymentOnServer(ctx_, "garbage", server));  // the database refuses it
}

TEST_F(DeploymentsTest, ListFiltersAndLimits) {
  std::string server = NewServer("host-a");
  std::string user = NewUser("dev@example.com");
  std::string billing = NewComposeFile("Billing-API");
  std::string other = NewComposeFile("frontend");
  // `a` matches "billing" through its file name, while `b` matches only through its change request
  // and in capitals. `removed` shares the file of `b`, so only its phase can keep it out of a
  // result.
  std::string a = Insert({.ComposeFileID = billing,
                          .ServerID = server,
                          .CreatedBy = user,
                          .Environment = "production"});
  std::string b =
      Insert({.ComposeFileID = other, .ServerID = server, .ChangeRequest = "FIX BILLING"});
  std::string removed = Insert({.ComposeFileID = other, .ServerID = server, .Phase = "removed"});
  // Puts `a` an hour back, so newest first gives removed, b, a, although `a` was inserted first.
  Sql(fmt::format("UPDATE deployments SET created_at = now() - interval '1 hour' WHERE id = '{}'",
                  a));
  // Of these three requests the one awaiting approval and the scheduled one count as pending; the
  // rejected one does not. That makes the 2 expected in PendingRequests.
  Sql(
      fmt::format("INSERT INTO deployment_requests (deployment_id, action, status) VALUES "
                  "('{0}', 'deploy', 'pending_approval'), ('{0}', 'deploy', 'scheduled'), "
                  "('{0}', 'deploy', 'rejected')",
                  a));

  EXPECT_EQ(Ids({}), (std::vector<std::string>{b, a}));
  EXPECT_EQ(Ids({.IncludeRemoved = true}), (std::vector<std::string>{removed, b, a}));
  // Asking for the phase "removed" does not lift the default exclusion; IncludeRemoved has to be
  // set as well.
  EXPECT_TRUE(Ids({.Phase = "removed"}).empty());
  EXPECT_EQ(Ids({.Search = "billing"}), (std::vector<std::string>{b, a}));
  EXPECT_EQ(Ids({.Environment = "production"}), (std::vector<std::string>{a}));
  EXPECT_EQ(Ids({.ComposeFileID = other}), (std::vector<std::string>{b}));
  EXPECT_TRUE(Ids({.ServerID = NewUUID()}).empty());

  auto list = st().ListDeployments(ctx_, {.Environment = "production"});
  ASSERT_TRUE(list);
  const auto& s = (*list)[0];
  EXPECT_EQ(s.ServerName, "host-a");
  EXPECT_EQ(s.SourceName, "Billing-API");
  EXPECT_EQ(s.CreatedByEmail, "dev@example.com");
  EXPECT_EQ(s.PendingRequests, 2);
  nlohmann::json j = s;
  // There is no current revision yet, so both revision keys are missing and not empty.
  EXPECT_FALSE(j.contains("latestGitCommit"));
  EXPECT_FALSE(j.contains("latestRevisionAt"));
  EXPECT_EQ(j["serverId"], server);  // the deployment's keys sit at the same level

  // The current revision's commit and time.
  Sql(
      fmt::format("INSERT INTO deployment_revisions (deployment_id, revision, action, "
                  "compose_content, git_commit) VALUES ('{0}', 1, 'deploy', 'x', 'abc123'); "
                  "UPDATE deployments SET current_revision = 1 WHERE id = '{0}'",
                  a));
  list = st().ListDeployments(ctx_, {.Environment = "production"});
  EXPECT_EQ((*list)[0].LatestGitCommit, "abc123");
  EXPECT_TRUE((*list)[0].LatestRevisionAt);

  // A hidden file still names its deployments.
  Sql(fmt::format("UPDATE compose_files SET deleted_at = now() WHERE id = '{}'", other));
  // Setting deleted_at hides the file, yet the list must still find its name;
  // ResolveDeploymentSource treats such a file as not found.
  EXPECT_EQ(st().ListDeployments(ctx_, {.ComposeFileID = other}).value()[0].SourceName, "frontend");

  // 510 more rows exceed the largest limit of 500, so every case below is cut by its limit and not
  // by running out of rows.
  Sql(
      fmt::format("INSERT INTO deployments (compose_file_id, server_id) SELECT '{}', '{}' FROM "
                  "generate_series(1, 510)",
                  billing, server));
  struct Case {
    int limit;
    size_t want;
  };
  // A limit outside 1..500 falls back to 200 and is not clamped: 501 yields 200 rows, not 500.
  for (Case c : {Case{0, 200}, Case{-1, 200}, Case{501, 200}, Case{500, 500}, Case{3, 3}})
    EXPECT_EQ(Ids({.Limit = c.limit}).size(), c.want) << c.limit;
}

TEST_F(DeploymentsTest, ResolveSource) {
  std::string server = NewServer();
  std::string file = NewComposeFile("app", "current text");
  std::string id = Insert({.ComposeFileID = file, .ServerID = server});
  // Loads the deployment again on every call, because the SQL between the calls moves
  // current_revision and the source is resolved from the record passed in.
  auto resolve = [&](const std::string& dep) {
    auto d = st().GetDeployment(ctx_, dep);
    EXPECT_TRUE(d);
    return st().ResolveDeploymentSource(ctx_, *d);
  };
  auto src = resolve(id);
  ASSERT_TRUE(src) << src.error().Message();
  EXPECT_EQ(src->Name, "app");
  EXPECT_EQ(src->Compose, "current text");

  // A plain revision runs the file's current text; a pinned one its own.
  Sql(
      fmt::format("INSERT INTO deployment_revisions (deployment_id, revision, action, "
                  "compose_content) VALUES ('{0}', 1, 'deploy', 'old'); "
                  "UPDATE deployments SET current_revision = 1 WHERE id = '{0}'",
                  id));
  // Revision 1 has no source_content, so its compose_content "old" is ignored in favour of the
  // file's text.
  EXPECT_EQ(resolve(id)->Compose, "current text");
  Sql(
      fmt::format("INSERT INTO deployment_revisions (deployment_id, revision, action, "
                  "compose_content, source_content) VALUES ('{0}', 2, 'deploy', 'pinned', "
                  "'as written'); UPDATE deployments SET current_revision = 2 WHERE id = '{0}'",
                  id));
  // A set source_content marks revision 2 as pinned, but the text that runs is its
  // compose_content, not "as written".
  EXPECT_EQ(resolve(id)->Compose, "pinned");

  std::string catalog = NewDeployment(server);
  EXPECT_EQ(resolve(catalog)->Name, "s");

  // The current revision is still the pinned one, so this also shows that having its own text does
  // not save a deployment whose file is hidden.
  Sql(fmt::format("UPDATE compose_files SET deleted_at = now() WHERE id = '{}'", file));
  EXPECT_TRUE(resolve(id).error().Is(ErrNotFound));
  // The stored row does have a Compose file, but the record passed in names no source. The error
  // shows that the record's fields decide, without a fresh lookup by id.
  auto none = st().ResolveDeploymentSource(ctx_, Deployment{.ID = id});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "deployment has no source (neither stack_id nor compose_file_id is set)");
}

TEST_F(DeploymentsTest, Events) {
  std::string user = NewUser("ops@example.com");
  std::string id = NewDeployment(NewServer());
  auto first = st().AddDeploymentEvent(ctx_, id, "pending", "queued", "");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->TriggeredBy);
  EXPECT_EQ(first->Message, "queued");
  auto second = st().AddDeploymentEvent(ctx_, id, "running", "redeploy", user);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->TriggeredBy, user);
  // Ids grow in insertion order, which gives events a definite sequence even when their times are
  // close.
  EXPECT_GT(second->ID, first->ID);
  auto svc = st().AddServiceDeploymentEvent(ctx_, id, "web", "failed", "exit 1");
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->Service, "web");
  EXPECT_FALSE(svc->TriggeredBy);

  auto list = st().ListDeploymentEvents(ctx_, id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // The email comes from the user's row and is filled only when listing; the event returned by the
  // insert carries just the user id.
  EXPECT_EQ((*list)[1].TriggeredByEmail, "ops@example.com");
  EXPECT_EQ((*list)[2].Service, "web");
  nlohmann::json j = (*list)[0];
  EXPECT_FALSE(j.contains("service"));
  EXPECT_FALSE(j.contains("triggeredBy"));
  // A limit keeps the newest events, still oldest first.
  auto newest = st().ListDeploymentEvents(ctx_, id, 2);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 2u);
  // Limit 2 of three events drops the first and keeps redeploy, then the service failure.
  EXPECT_EQ((*newest)[0].ID, second->ID);
  EXPECT_EQ((*newest)[1].ID, svc->ID);
  // Listing an unknown deployment gives an empty list, while adding an event to one fails.
  EXPECT_TRUE(st().ListDeploymentEvents(ctx_, NewUUID())->empty());
  EXPECT_FALSE(st().AddDeploymentEvent(ctx_, NewUUID(), "x", "y", ""));
}

}  // namespace
}  // namespace vl::store
