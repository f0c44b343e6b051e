// The fleet image list, inspection, pulls, removal, pruning and the update
// check, over scripted agents on real sessions and the real registry.
#include <gtest/gtest.h>

#include "internal/quorlane/api/images/image_api_testing.h"
#include "internal/shared/text/ids.h"

namespace vl::api::testing {
namespace {

using ImagesTest = ImageAPITest;

// Exercises the image routes end to end: a scripted agent receives the real command, its callback
// fills in a reply, and the test checks both the HTTP answer and what the agent was sent. Replies
// copy the request id from the command, without which the waiting handler could not match them.
// This function is the canned list reply, with one fully filled image and one dangling image that
// leaves most fields unset to show their defaults. The update check additionally pushes an image
// to a real registry.
void answerImages(const v1::ControlMessage& m, v1::AgentMessage& out) {
  if (!m.has_list_images()) return;
  auto* r = out.mutable_image_list_result();
  r->set_request_id(m.list_images().request_id());
  auto* a = r->add_images();
  a->set_id("sha256:aaa");
  a->add_repo_tags("nginx:1");
  a->add_repo_digests("nginx@sha256:111");
  a->set_size_bytes(1000);
  a->set_created_unix(1700000000);
  a->set_containers_count(2);
  auto* b = r->add_images();
  b->set_id("sha256:bbb");
  b->set_dangling(true);
}

// Three servers cover the cases: one answers, one is connected but never replies, and one has no
// agent. The request must still succeed, with rows from the first alone.
TEST_F(ImagesTest, FleetListLeavesOutSilentAndOfflineServers) {
  auto [live, agent] = Agent("live", answerImages);
  auto [silent, quiet] = Agent("silent", [](const v1::ControlMessage&, v1::AgentMessage&) {});
  std::string offline = NewServer("offline");
  ASSERT_TRUE(agent && quiet);

  auto r = Do("GET", "/api/images", viewer_);
  ASSERT_EQ(r.status, 200) << r.body;
  // Both rows come from the live server. The second shows how unset fields look to a client: lists
  // become null, numbers 0 and strings stay out of the comparison only because none are unset.
  EXPECT_EQ(JSON(r), nlohmann::json::parse(R"([
    {"serverId":")" + live + R"(","serverName":"live","id":"sha256:aaa","repoTags":["nginx:1"],
     "repoDigests":["nginx@sha256:111"],"sizeBytes":1000,"createdUnix":1700000000,
     "dangling":false,"containersCount":2},
    {"serverId":")" + live + R"(","serverName":"live","id":"sha256:bbb","repoTags":null,
     "repoDigests":null,"sizeBytes":0,"createdUnix":0,"dangling":true,"containersCount":0}])"));
  // The silent one was asked and waited for; each left-out server is logged.
  EXPECT_TRUE(quiet->WaitFor([](const v1::ControlMessage& m) { return m.has_list_images(); }));
  std::string logs = Logs();
  for (const auto& [id, why] :
       {std::pair{silent, std::string("timed out waiting for agent response")},
        std::pair{offline, std::string("not connected")}}) {
    std::string line;
    // Walks the log line by line, so that the level, the server id and the reason are checked on
    // the same line and not merely somewhere in the log.
    for (size_t at = 0, end; at < logs.size(); at = end + 1) {
      end = logs.find('\n', at);
      if (end == std::string::npos) end = logs.size();
      std::string l = logs.substr(at, end - at);
      if (l.find("server left out") != std::string::npos && l.find(id) != std::string::npos)
        line = l;
    }
    EXPECT_NE(line.find("level=WARN msg=\"server left out of fleet list\" list=images"),
              std::string::npos)
        << logs;
    EXPECT_NE(line.find(why), std::string::npos) << line;
  }

  // One server: found by id (removed ones too); an unknown one is 404.
  auto one = Do("GET", "/api/images?serverId=" + live, admin_);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(JSON(one).size(), 2u);
  // Asking for an offline server by id is not an error: the server exists, so the answer is an
  // empty array and not a 404.
  auto offOnly = Do("GET", "/api/images?serverId=" + offline, admin_);
  EXPECT_EQ(offOnly.body, "[]\n");
  // The id has the shape of a UUID but a random start, so the lookup runs and finds no server.
  auto missing = Do(
      "GET", "/api/images?serverId=" + RandomToken().substr(0, 8) + "-0000-4000-8000-000000000000",
      admin_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "server not found\n");
}

TEST_F(ImagesTest, Inspect) {
  auto [id, agent] = Agent("host-a", [](const v1::ControlMessage& m, v1::AgentMessage& out) {
    if (!m.has_inspect_image()) return;
    auto* d = out.mutable_image_detail();
    d->set_request_id(m.inspect_image().request_id());
    // An unknown image is a reply with found left false and an error text. The handler has to turn
    // that into a 404 carrying the same text.
    if (m.inspect_image().image_id() != "sha256:aaa") {
      d->set_error_message("No such image: " + m.inspect_image().image_id());
      return;
    }
    d->set_found(true);
    d->set_id("sha256:aaa");
    d->add_repo_tags("nginx:1");
    d->set_architecture("amd64");
    d->set_os("linux");
    auto* l = d->add_layers();
    l->set_digest("sha256:l1");
    l->set_size_bytes(7);
    d->add_env("PATH=/usr/bin");
    (*d->mutable_labels())["a"] = "b";
  });
  ASSERT_NE(agent, nullptr);
  auto r = Do("GET", "/api/servers/" + id + "/images/sha256:aaa/inspect", viewer_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r), nlohmann::json::parse(R"({"id":"sha256:aaa","repoTags":["nginx:1"],
    "repoDigests":null,"sizeBytes":0,"createdUnix":0,"architecture":"amd64","os":"linux",
    "layers":[{"digest":"sha256:l1","sizeBytes":7}],"env":["PATH=/usr/bin"],"labels":{"a":"b"}})"));
  auto gone = Do("GET", "/api/servers/" + id + "/images/sha256:zzz/inspect", viewer_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(JSON(gone), (nlohmann::json{{"error", "No such image: sha256:zzz"}}));
  // A server without a connection gives 409, which keeps it apart from the 404 for an image that a
  // connected agent does not have.
  auto off = Do("GET", "/api/servers/" + NewServer("off") + "/images/x/inspect", viewer_);
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(JSON(off), (nlohmann::json{{"error", "server not connected"}}));
}

// Runs as one sequence against a single agent. Policies and the registry record created early on
// affect the later pulls, and the count of received pulls depends on all steps before it, so the
// order matters.
TEST_F(ImagesTest, PullRemovePruneCarryTheirCommands) {
  auto [id, agent] = Agent("host-a", [](const v1::ControlMessage& m, v1::AgentMessage& out) {
    auto* r = out.mutable_image_op_result();
    if (m.has_pull_image()) {
      r->set_request_id(m.pull_image().request_id());
      // One chosen reference fails, so a single script serves both outcomes. The image id is set
      // in either case, which shows that an error and an id can appear together.
      r->set_success(m.pull_image().image_ref() != "nginx:broken");
      if (!r->success()) r->set_error_message("manifest unknown");
      r->set_image_id(m.pull_image().image_ref());
    } else if (m.has_remove_image()) {
      r->set_request_id(m.remove_image().request_id());
      r->set_success(true);
      r->set_image_id(m.remove_image().image_id());
    } else if (m.has_prune_images()) {
      r->set_request_id(m.prune_images().request_id());
      r->set_success(true);
      r->set_reclaimed_bytes(m.prune_images().all() ? 500 : 0);
    } else {
      // The result was already created at the top of the callback, so it has to be cleared for
      // other commands; otherwise an empty result without a request id would be sent.
      out.Clear();
    }
  });
  ASSERT_NE(agent, nullptr);
  std::string base = "/api/servers/" + id + "/images";
  auto pull = [&](const nlohmann::json& body) {
    return Do("POST", base + "/pull", admin_, body.dump());
  };

  // The policy is asked before anything is sent.
  ASSERT_EQ(Do("PATCH", "/api/image-policies/settings", admin_, R"({"enabled":true})").status, 204);
  auto refused = pull({{"imageRef", "nginx:1"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(JSON(refused), (nlohmann::json{{"error", "image not approved: nginx:1"}}));
  // An agent with no received commands proves that the refusal came before the send, not after it.
  EXPECT_TRUE(agent->Received().empty());
  // The pattern "nginx" names no tag, yet it goes on to approve both nginx:1 and nginx:broken.
  ASSERT_EQ(Do("POST", "/api/image-policies", admin_, R"({"pattern":"nginx"})").status, 201);

  auto ok = pull({{"imageRef", "nginx:1"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(JSON(ok), (nlohmann::json{{"success", true}, {"imageId", "nginx:1"}}));
  auto sent = agent->WaitFor([](const v1::ControlMessage& m) { return m.has_pull_image(); });
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->pull_image().server_id(), id);
  EXPECT_FALSE(sent->pull_image().has_auth());
  auto failed = pull({{"imageRef", "nginx:broken"}});
  // The HTTP call worked even though the pull did not, so the status is 200 and the failure shows
  // in "success" and "error".
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(JSON(failed),
            (nlohmann::json{
                {"success", false}, {"error", "manifest unknown"}, {"imageId", "nginx:broken"}}));

  // A registry's credentials go along only to its own host.
  ASSERT_EQ(Do("POST", "/api/image-policies", admin_, R"({"pattern":"*"})").status, 201);
  // The URL has a scheme and a trailing slash, while references carry only host and port. The
  // comparison has to reduce it to reg.example.com:5000.
  std::string reg = CreateRegistry("https://reg.example.com:5000/", "bob", "pw");
  auto other = pull({{"imageRef", "evil.example.com/team/app:1"}, {"registryId", reg}});
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body,
            "image \"evil.example.com/team/app:1\" is not on the registry's host "
            "\"reg.example.com:5000\"\n");
  auto own = pull({{"imageRef", "reg.example.com:5000/team/app:1"}, {"registryId", reg}});
  EXPECT_EQ(own.status, 200) << own.body;
  // Requiring has_auth skips the earlier pulls, which were sent without credentials.
  auto withAuth = agent->WaitFor(
      [](const v1::ControlMessage& m) { return m.has_pull_image() && m.pull_image().has_auth(); });
  ASSERT_TRUE(withAuth);
  EXPECT_EQ(withAuth->pull_image().auth().username(), "bob");
  EXPECT_EQ(withAuth->pull_image().auth().password(), "pw");
  size_t pulls = 0;
  for (const auto& m : agent->Received()) pulls += m.has_pull_image();
  // The three are nginx:1, nginx:broken and the pull from the registry's own host. The 403 and the
  // 400 must not have reached the agent.
  EXPECT_EQ(pulls, 3u);
  ASSERT_EQ(Do("DELETE", "/api/registries/" + reg, admin_).status, 204);
  auto deleted = pull({{"imageRef", "reg.example.com:5000/team/app:1"}, {"registryId", reg}});
  EXPECT_EQ(deleted.status, 404);
  EXPECT_EQ(deleted.body, "registry not found\n");
  // An object without the key, a body that is not an object and a value of the wrong type all end
  // in the same 400.
  for (const auto& body :
       {std::string("{}"), std::string("[1]"), std::string(R"({"imageRef":7})")}) {
    auto bad = Do("POST", base + "/pull", admin_, body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.body, "imageRef is required\n");
  }
  EXPECT_EQ(Do("POST", base + "/pull", viewer_, R"({"imageRef":"nginx"})").status, 403);

  // Remove forces only for exactly "true"; prune defaults to dangling only.
  for (const auto& [q, force] : {std::pair{"?force=true", true}, std::pair{"?force=TRUE", false},
                                 std::pair{"?force=1", false}, std::pair{"", false}}) {
    auto r = Do("DELETE", base + "/sha256:aaa" + q, admin_);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(JSON(r), (nlohmann::json{{"success", true}, {"imageId", "sha256:aaa"}}));
    // The answer was produced from the agent's reply, so the removal has arrived by now and is the
    // latest command.
    auto got = agent->Received().back();
    ASSERT_TRUE(got.has_remove_image());
    EXPECT_EQ(got.remove_image().force(), force) << q;
  }
  // No body is sent at all. The agent reports 0 reclaimed bytes for a prune without "all", which
  // is why the answer has no reclaimedBytes key.
  auto prune = Do("POST", base + "/prune", admin_);
  EXPECT_EQ(JSON(prune), (nlohmann::json{{"success", true}}));
  EXPECT_FALSE(agent->Received().back().prune_images().all());
  auto pruneAll = Do("POST", base + "/prune", admin_, R"({"all":true})");
  EXPECT_EQ(JSON(pruneAll), (nlohmann::json{{"success", true}, {"reclaimedBytes", 500}}));

  auto off = Do("POST", "/api/servers/" + NewServer("off") + "/images/prune", admin_);
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(JSON(off), (nlohmann::json{{"error", "server not connected"}}));
}

// Compares a digest pushed to a real registry with whatever the scripted agent claims to have. The
// pushed image stays the same throughout, so a changed result comes from the local digest or from
// the registry record.
TEST_F(ImagesTest, UpdateCheckAsksTheRegistryThenTheAgent) {
  VL_REQUIRE_REGISTRY(reg);
  registryclient::testing::Pusher p(reg);
  // The random suffix keeps repeated runs against the same registry from meeting each other's
  // images.
  std::string repo = "vltest/newer-" + RandomToken().substr(0, 8);
  auto img = p.Image(repo, "1", "amd64");
  ASSERT_TRUE(img) << img.error().Message();
  std::string local;  // what the agent reports
  // Guards local, which the test body writes and the agent's callback reads while serving a
  // request.
  std::mutex mu;
  auto [id, agent] = Agent("host-a", [&](const v1::ControlMessage& m, v1::AgentMessage& out) {
    if (!m.has_inspect_image()) return;
    auto* d = out.mutable_image_detail();
    d->set_request_id(m.inspect_image().request_id());
    std::lock_guard<std::mutex> g(mu);
    // An empty local makes the agent report the image as not found, so one script covers a
    // matching, an outdated and an absent image.
    d->set_found(!local.empty());
    if (!local.empty()) d->add_repo_digests(local);
  });
  ASSERT_NE(agent, nullptr);
  std::string regID = CreateRegistry("http://" + reg + "/");
  std::string ref = reg + "/" + repo + ":1";
  // Sets the digest before sending the request, so the agent's reply already reflects it. An empty
  // registry leaves registryId out of the query altogether.
  auto check = [&](const std::string& digest, const std::string& registry) {
    {
      std::lock_guard<std::mutex> g(mu);
      local = digest;
    }
    return Do("GET",
              "/api/images/newer?serverId=" + id + "&imageId=sha256:x&ref=" + ref +
                  (registry.empty() ? "" : "&registryId=" + registry),
              viewer_);
  };
  auto same = check(reg + "/" + repo + "@" + img->Digest, regID);
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(JSON(same), (nlohmann::json{{"upToDate", true},
                                        {"localDigest", reg + "/" + repo + "@" + img->Digest},
                                        {"remoteDigest", img->Digest}}));
  // A well-formed digest of 64 zeros stands for an outdated local image; it differs from the
  // pushed one, so upToDate must be false.
  auto older = check(reg + "/" + repo + "@sha256:" + std::string(64, '0'), regID);
  EXPECT_EQ(JSON(older)["upToDate"], false);
  auto absent = check("", regID);
  // The agent's "not found" does not become a 404 here: the remote digest is still reported, and
  // only localDigest is missing.
  EXPECT_EQ(JSON(absent), (nlohmann::json{{"upToDate", false}, {"remoteDigest", img->Digest}}));

  // Without a registry record a loopback registry is not reached.
  auto anon = check("", "");
  EXPECT_EQ(anon.status, 502);
  EXPECT_TRUE(anon.body.starts_with("failed to resolve remote digest: ")) << anon.body;
  EXPECT_NE(anon.body.find("is not allowed"), std::string::npos) << anon.body;
  EXPECT_NE(anon.body.find("record the registry under Registries"), std::string::npos) << anon.body;
  EXPECT_NE(Logs().find("msg=\"failed to resolve remote digest\""), std::string::npos);
  // imageId is the parameter left out; the message names all three regardless of which one is
  // absent.
  auto missing = Do("GET", "/api/images/newer?serverId=" + id + "&ref=x", viewer_);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "serverId, imageId, and ref are required\n");
  // Once the record is deleted, its id gives 404 and does not fall back to an anonymous check,
  // which would have answered 502 as above.
  ASSERT_EQ(Do("DELETE", "/api/registries/" + regID, admin_).status, 204);
  auto deleted = check("", regID);
  EXPECT_EQ(deleted.status, 404);
  EXPECT_EQ(deleted.body, "registry not found\n");
}

}  // namespace
}  // namespace vl::api::testing
