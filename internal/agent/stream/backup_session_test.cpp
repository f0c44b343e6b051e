// Backup, restore and volume-file commands over a real session, against the
// test engine, with the archives moved through a loopback archive peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/backup.h"
#include "internal/agent/docker/containers.h"
#include "internal/agent/docker/testing_volumes.h"
#include "internal/agent/stream/archive_peer.h"
#include "internal/agent/stream/runner_testing.h"
#include "internal/agent/stream/transfer.h"
#include "internal/shared/scope/scope_exit.h"
#include "internal/shared/testsupport/time_scale.h"
#include "internal/shared/text/ids.h"

namespace vl::agent::stream {
namespace {

using namespace std::chrono_literals;
using ::agent::v1::AgentMessage;
using ::agent::v1::ControlMessage;
using ::testing::HasSubstr;
using namespace testing;
namespace dt = docker::testing;

// Checks the transfer rules in two unit tests, then sends commands to a running agent and compares
// what it reports with what the volumes and containers really hold. Agent joins a fake control
// plane, a Runner whose redeploy is faked, and the RunningAgent that connects the two; commands
// are queued before it starts. An ArchivePeer stands at the far end of uploads and downloads, and
// both sides share kCred as credential. Tests wait for a status or an upload count first, and only
// then read the messages, checksums and recorded redeploys, because the handlers run beside the
// test.
const std::string kCred(64, 'c');

TEST(BackupURLTest, Rules) {
  struct Case {
    std::string url, want;
  };
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:8443/api/backups/x/upload", ""},
           {"http://127.9.9.9/x", ""},
           {"http://LOCALHOST:1/x", ""},
           {"http://[::1]:1/x", ""},
           {"HTTPS://control.example.com/x", ""},
           {"http://10.1.2.3/x", "remote backup transfer URL must use HTTPS"},
           {"http://example.com/x", "remote backup transfer URL must use HTTPS"},
           {"ftp://127.0.0.1/x", "remote backup transfer URL must use HTTPS"},
           {"https://user:pw@control.example.com/x", "invalid backup transfer URL"},
           {"not a url", "invalid backup transfer URL"},
       }) {
    // An accepted URL is mapped to the empty string, so one comparison covers both outcomes; the
    // streamed URL names the row that failed.
    auto st = validateBackupURL(c.url);
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.url;
  }
}

TEST(BackupTransferTest, RefusedAnswers) {
  ArchivePeer peer(kCred);
  peer.Store("archive");
  auto tc = backupHTTPClient("");
  ASSERT_TRUE(tc);
  std::string got;
  // Appends across calls, so got is compared right after the good download, before the refused
  // ones could add anything to it.
  auto sink = [&](std::string_view d) -> Status {
    got.append(d);
    return Ok();
  };
  ASSERT_TRUE(downloadBlob(Context::Background(), **tc, peer.URL("/dl"), kCred, sink));
  EXPECT_EQ(got, "archive");
  auto wrong = downloadBlob(Context::Background(), **tc, peer.URL("/dl"), "other", sink);
  ASSERT_FALSE(wrong);
  // The error carries the status line and then the body, which tells a refused credential apart
  // from a broken transfer.
  EXPECT_EQ(wrong.error().Message(), "download failed: 401 Unauthorized: unauthorized");
  peer.redirect = true;  // never followed
  auto moved = downloadBlob(Context::Background(), **tc, peer.URL("/dl"), kCred, sink);
  ASSERT_FALSE(moved);
  // The text ends after the colon because the redirect's body is empty; had the client followed
  // it, the error would not name 302.
  EXPECT_EQ(moved.error().Message(), "download failed: 302 Found: ");
  // The CA file is read while the client is built, so a bad path fails here, before any transfer
  // is tried.
  auto bad = backupHTTPClient("/nonexistent/ca.pem");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("read TLS CA file: "));
}

// An agent with the test engine and a fake redeploy, in a session with a
// control plane that sends `cmds` at once.
struct Agent {
  TempDir dir;
  FakeControlPlane cp;
  LogCapture logs;
  Runner r;
  std::mutex mu;
  std::vector<::agent::v1::DeployStackCommand> redeploys;
  // Declared last so that it is destroyed first: the running agent uses the runner, the logs, the
  // control plane and, through the redeploy lambda, mu and redeploys.
  std::unique_ptr<RunningAgent> agent;

  // The order matters: commands are queued and every runner field, the fake redeploy included, is
  // set before RunningAgent is built in the last statement. Anything set later could miss the
  // first command.
  Agent(const std::string& host, const std::vector<ControlMessage>& cmds) {
    cp.AddToken("tok");
    cp.SetEnrollCredential(kCred);
    for (const auto& c : cmds) cp.SendOnConnect(c);
    baseRunner(r, cp.Addr(), logs);
    r.Token = "tok";
    r.ContainerHost = host;
    r.StatePath = dir.path + "/state.json";
    r.stagingDir = dir.path;
    // Reports the stack up, naming the command's "A" so a test can tell
    // whose reports reached the control plane.
    r.redeploy = [this](const Context& ctx, docker::Client*,
                        const ::agent::v1::DeployStackCommand& d, Replies& out) -> Status {
      {
        // Handlers call this while the test thread may be looking at redeploys, so both sides take
        // mu. The inner block ends the lock before out.Put, which therefore never runs with mu
        // held.
        std::lock_guard<std::mutex> g(mu);
        redeploys.push_back(d);
      }
      for (auto phase : {::agent::v1::DEPLOY_PHASE_RUNNING, ::agent::v1::DEPLOY_PHASE_HEALTHY}) {
        AgentMessage m;
        m.mutable_deploy_status()->set_deployment_id(d.deployment_id());
        m.mutable_deploy_status()->set_phase(phase);
        // find is used because env may lack "A"; the message is then empty rather than the lookup
        // throwing.
        auto a = d.env().find("A");
        m.mutable_deploy_status()->set_message(a == d.env().end() ? "" : "A=" + a->second);
        out.Put(ctx, std::move(m));
      }
      return Ok();
    };
    agent = std::make_unique<RunningAgent>(r);
  }
  // Messages of one kind, once `done` says the run is over.
  std::vector<AgentMessage> WaitAll(const std::function<bool(const AgentMessage&)>& done) {
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // After a timeout the failure is recorded and the messages so far are still returned.
    EXPECT_TRUE(cp.WaitFor(
        [&](const auto& all) {
          for (const auto& m : all)
            if (done(m.msg)) return true;
          return false;
        },
        90s));
    std::vector<AgentMessage> out;
    for (const auto& m : cp.Messages())
      if (!m.msg.has_heartbeat()) out.push_back(m.msg);
    return out;
  }
};

// Any phase but RUNNING counts as the end, so a failed restore stops a wait at once instead of
// using up its timeout.
bool restoreEnded(const AgentMessage& m) {
  return m.has_restore_status() && m.restore_status().phase() != ::agent::v1::TASK_PHASE_RUNNING;
}

// Changes into each volume before running md5sum, so the output holds relative names such as "d/f"
// and no deployment id. That is what lets the text for one deployment be compared with the text
// for another.
std::string md5s(dt::Volumes& v, const std::string& dep) {
  return v.Run(
      {"vl-" + dep + "-data", "vl-" + dep + "-cache"},
      "cd /v/vl-" + dep + "-data && md5sum blob d/f && cd /v/vl-" + dep + "-cache && md5sum c");
}

// The volume keys are the suffixes used for the engine volumes: "data" in deployment X is the
// volume "vl-X-data".
const char* kCompose =
    "services:\n  app:\n    image: busybox:latest\n    volumes: [data:/d, cache:/c]\n"
    "volumes:\n  data: {}\n  cache: {}\n";

// Backs up one deployment with a first agent, then restores the archive into a second deployment
// with another agent, twice: once plainly and once with a password sync that has to fail.
TEST(BackupSessionTest, BackupThenRestoreIntoAnotherDeployment) {
  REQUIRE_DOCKER_HOST(host);
  auto engine = *docker::NewClientForRuntime("docker", host);
  dt::Volumes vols(*engine);
  const std::string src = vl::RandomHex(6), dst = vl::RandomHex(6);
  for (const auto& k : {"data", "cache"}) {
    vols.Create("vl-" + src + "-" + k, {{"vantorelwick.deployment_id", src}});
    // The destination volumes are only tracked, not created or filled here, so matching checksums
    // at the end can come only from the restore.
    vols.Track("vl-" + dst + "-" + k);
  }
  // Random bytes do not compress, so the stored archive must be larger than the 200000-byte blob
  // however it is packed. The nested file d/f shows that directories survive the trip.
  vols.Run({"vl-" + src + "-data", "vl-" + src + "-cache"},
           "head -c 200000 /dev/urandom > /v/vl-" + src + "-data/blob && mkdir /v/vl-" + src +
               "-data/d && printf x > /v/vl-" + src + "-data/d/f && printf y > /v/vl-" + src +
               "-cache/c");
  const std::string before = md5s(vols, src);
  ArchivePeer peer(kCred);

  ControlMessage b;
  b.mutable_backup()->set_backup_id("b1");
  b.mutable_backup()->set_deployment_id(src);
  b.mutable_backup()->set_upload_url(peer.URL("/api/backups/b1/upload"));
  {
    Agent a(host, {b});
    // Looks at the peer and ignores the messages: a backup that succeeds reports nothing beyond
    // its RUNNING statuses, so the finished upload is the only sign of completion. The surrounding
    // block then ends this agent before the restores begin.
    ASSERT_TRUE(a.cp.WaitFor([&](const auto&) { return peer.Uploads() == 1; }, 60s));
    auto msgs = a.WaitAll([](const AgentMessage& m) {
      return m.has_backup_status() && m.backup_status().message() == "snapshotting volumes";
    });
    for (const auto& m : msgs) {
      if (m.has_backup_status()) {
        EXPECT_EQ(m.backup_status().phase(), ::agent::v1::TASK_PHASE_RUNNING);  // never completed
      }
    }
  }
  ASSERT_GT(peer.Stored().size(), 200000u);

  ControlMessage r;
  auto* rc = r.mutable_restore();
  rc->set_backup_id("b1");
  rc->set_deployment_id(dst);
  rc->set_source_deployment_id(src);
  rc->set_download_url(peer.URL("/api/backups/b1/download"));
  rc->set_stack_name("shop");
  rc->set_compose_yaml(kCompose);
  (*rc->mutable_env())["A"] = "1";
  // The same restore asking for a password sync, without "DB_PASSWORD": it
  // fails at that step, after its redeploy, whose reports of the stack being
  // up never go out (it runs with the source's credentials).
  ControlMessage r2 = r;
  // Only r2 changes from here on, since it is a full copy of r. The different "A" value is what
  // later separates the reports of the two redeploys.
  r2.mutable_restore()->set_backup_id("b1-sync");
  (*r2.mutable_restore()->mutable_env())["A"] = "2";
  r2.mutable_restore()->set_sync_postgres_password(true);
  r2.mutable_restore()->set_postgres_username("app");
  r2.mutable_restore()->set_postgres_database("shop");
  // Both restores target the same deployment and arrive together. The checks below rely on the
  // first one being redeployed first.
  Agent a(host, {r, r2});
  auto ended = [](const std::vector<AgentMessage>& all, const std::string& id) {
    for (const auto& m : all)
      if (restoreEnded(m) && m.restore_status().backup_id() == id) return true;
    return false;
  };
  std::vector<AgentMessage> msgs;
  // Both restores must have ended, in success or failure, before the messages are read; waiting
  // for one alone could miss the reports of the other.
  ASSERT_TRUE(a.cp.WaitFor(
      [&](const auto& all) {
        std::vector<AgentMessage> v;
        for (const auto& m : all) v.push_back(m.msg);
        return ended(v, "b1") && ended(v, "b1-sync");
      },
      90s));
  for (const auto& m : a.cp.Messages()) msgs.push_back(m.msg);
  // Each restore's reports with its redeploy's, in the order sent.
  std::map<std::string, std::vector<std::string>> texts;
  // Each report becomes "<phase number> <message>", so a finished restore with no message reads "2
  // ". A deploy status has no backup id and is assigned by its "A=1" text; anything else lands
  // under b1-sync, where a leaked report would break the exact match.
  for (const auto& m : msgs) {
    if (m.has_restore_status())
      texts[m.restore_status().backup_id()].push_back(std::to_string(m.restore_status().phase()) +
                                                      " " + m.restore_status().message());
    if (m.has_deploy_status())
      texts[m.deploy_status().message() == "A=1" ? "b1" : "b1-sync"].push_back(
          "deploy " + std::to_string(m.deploy_status().phase()));
  }
  // "deploy 4" and "deploy 7" are the RUNNING and HEALTHY reports of the fake redeploy. They must
  // come before the final status, so the stack is known to be up when the restore is called
  // complete.
  EXPECT_THAT(texts["b1"], ::testing::ElementsAre("1 downloading and extracting backup", "deploy 4",
                                                  "deploy 7", "2 "));
  EXPECT_THAT(texts["b1-sync"],
              ::testing::ElementsAre("1 downloading and extracting backup",
                                     "3 database restored but target password could not be "
                                     "synchronized: invalid PostgreSQL refresh credential"));
  EXPECT_EQ(md5s(vols, dst), before);
  std::lock_guard<std::mutex> g(a.mu);
  // Two entries although only one redeploy was reported: the redeploy of b1-sync did run, and only
  // its reports were held back.
  ASSERT_EQ(a.redeploys.size(), 2u);
  EXPECT_EQ(a.redeploys[0].deployment_id(), dst);
  EXPECT_EQ(a.redeploys[0].stack_name(), "shop");
  EXPECT_EQ(a.redeploys[0].compose_yaml(), kCompose);
  EXPECT_EQ(a.redeploys[0].env().at("A"), "1");
  EXPECT_EQ(a.redeploys[0].revision(), 0);
}

// Two restores that cannot get a whole archive, one cut off midway and one refused by its URL,
// must leave volumes, container and stack as they were.
TEST(BackupSessionTest, BrokenDownloadLeavesTheDeploymentAlone) {
  REQUIRE_DOCKER_HOST(host);
  auto engine = *docker::NewClientForRuntime("docker", host);
  dt::Volumes vols(*engine);
  const std::string dep = vl::RandomHex(6);
  for (const auto& k : {"data", "cache"})
    vols.Create("vl-" + dep + "-" + k, {{"vantorelwick.deployment_id", dep}});
  vols.Run({"vl-" + dep + "-data", "vl-" + dep + "-cache"},
           "head -c 100000 /dev/urandom > /v/vl-" + dep + "-data/blob && mkdir /v/vl-" + dep +
               "-data/d && printf x > /v/vl-" + dep + "-data/d/f && printf y > /v/vl-" + dep +
               "-cache/c");
  const std::string before = md5s(vols, dep);
  dt::Containers cs(engine);
  std::string app = cs.Create("vl-" + dep + "-app", {"sleep", "600"},
                              {{"vantorelwick.deployment_id", dep}}, false);

  // A real archive of other content, cut short in transfer; then one that is
  // refused outright.
  auto stream = docker::BackupVolumes(Context::Background(), *engine, dep);
  ASSERT_TRUE(stream);
  std::string archive;
  char buf[65536];
  // Reads until a read returns 0 bytes, which marks the end; an error fails the test instead of
  // passing for a short archive. Only the *n bytes just read are appended, as buf may hold older
  // data behind them.
  for (;;) {
    auto n = (*stream)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    archive.append(buf, *n);
  }
  (void)(*stream)->Close();
  ArchivePeer peer(kCred);
  peer.Store(archive);
  // The random blob alone is 100000 bytes, so half of the archive is still a good amount of real
  // data. The download thus breaks after content has begun to arrive, not at its start.
  peer.cutAfter = static_cast<long>(archive.size() / 2);
  ControlMessage r;
  r.mutable_restore()->set_backup_id("b2");
  r.mutable_restore()->set_deployment_id(dep);
  r.mutable_restore()->set_download_url(peer.URL("/dl"));
  r.mutable_restore()->set_compose_yaml(kCompose);
  ControlMessage r2 = r;
  r2.mutable_restore()->set_backup_id("b3");
  // A plain HTTP URL with a remote host fails validation, so b3 ends with the validation text
  // behind the usual download prefix.
  r2.mutable_restore()->set_download_url("http://10.0.0.1/dl");
  Agent a(host, {r, r2});
  auto msgs = a.WaitAll([](const AgentMessage& m) {
    return m.has_restore_status() && m.restore_status().backup_id() == "b3" &&
           m.restore_status().phase() == ::agent::v1::TASK_PHASE_FAILED;
  });
  std::map<std::string, std::string> failed;
  for (const auto& m : msgs)
    if (m.has_restore_status() && m.restore_status().phase() == ::agent::v1::TASK_PHASE_FAILED)
      failed[m.restore_status().backup_id()] = m.restore_status().message();
  // The wait above ended on b3 alone. This one covers b2, so the test does not depend on which
  // failure is reported first, and the loop after it reads the messages again to pick up a b2
  // status missing from the first list.
  ASSERT_TRUE(a.cp.WaitFor(
      [&](const auto& all) {
        for (const auto& m : all)
          if (m.msg.has_restore_status() && m.msg.restore_status().backup_id() == "b2" &&
              m.msg.restore_status().phase() == ::agent::v1::TASK_PHASE_FAILED)
            return true;
        return false;
      },
      60s));
  for (const auto& m : a.cp.Messages())
    if (m.msg.has_restore_status() &&
        m.msg.restore_status().phase() == ::agent::v1::TASK_PHASE_FAILED)
      failed[m.msg.restore_status().backup_id()] = m.msg.restore_status().message();
  EXPECT_THAT(failed["b2"], HasSubstr("failed to download backup: "));
  EXPECT_EQ(failed["b3"], "failed to download backup: remote backup transfer URL must use HTTPS");
  EXPECT_EQ(md5s(vols, dep), before);
  // A container that is still found shows the restore failed before it removed anything from the
  // deployment.
  EXPECT_TRUE(docker::InspectContainer(Context::Background(), *engine, app).Found);
  std::lock_guard<std::mutex> g(a.mu);
  EXPECT_TRUE(a.redeploys.empty());
}

// Runs four commands in one session: a logical backup whose dump fails, an unknown and a valid
// volume-file operation, and a logical restore. The fake pg_restore only copies its input to a
// file and succeeds, which lets the restore complete.
TEST(BackupSessionTest, FailingDumpAbortsTheUploadAndVolumeFileOperations) {
  REQUIRE_DOCKER_HOST(host);
  auto engine = *docker::NewClientForRuntime("docker", host);
  dt::Volumes vols(*engine);
  const std::string dep = vl::RandomHex(6);
  // pg_dump writes some bytes, then fails.
  nlohmann::json body = {
      {"Image", "busybox:latest"},
      {"Cmd",
       {"sh", "-c",
        "printf '#!/bin/sh\\nhead -c 300000 /dev/zero\\nexit 1\\n' > /bin/pg_dump && chmod +x "
        "/bin/pg_dump && printf '#!/bin/sh\\ncat > /tmp/restored\\n' > /bin/pg_restore && "
        "chmod +x /bin/pg_restore && touch /tmp/ready && exec sleep 600"}},
      {"HostConfig", {{"NetworkMode", "none"}}}};
  docker::Request cr;
  cr.method = "POST";
  cr.path = "/containers/create";
  // The container has no labels, so this name is all that ties it to the deployment.
  cr.query = {{"name", "vl-" + dep + "-db"}};
  cr.body = body.dump();
  cr.content_type = "application/json";
  auto created = engine->Do(Context::Background(), cr);
  ASSERT_TRUE(created && created->status == 201);
  std::string db = nlohmann::json::parse(created->body)["Id"];
  // Registered right after creation, so a failing ASSERT further down still removes the container.
  // It refers to the engine, which is declared earlier and so outlives it.
  ScopeExit rm([&e = *engine, db] { docker::removeContainerQuietly(e, db); });
  ASSERT_TRUE(docker::startContainer(Context::Background(), *engine, db));
  // The scripts are written as it starts; the marker comes last.
  ASSERT_TRUE(testsupport::WaitFor(30s, [&] {
    // The engine's archive endpoint answers 200 only once the path exists. The start command joins
    // its steps with &&, so the marker appears only if both scripts were written and made
    // executable.
    docker::Request probe;
    probe.path = "/containers/" + db + "/archive";
    probe.query = {{"path", "/tmp/ready"}};
    auto r = engine->Do(Context::Background(), probe);
    return r && r->status == 200;
  }));

  std::string vol = vols.Create(dt::UniqueName("vl-bs-vol"));
  ArchivePeer peer(kCred);
  ControlMessage b;
  b.mutable_backup()->set_backup_id("pg");
  b.mutable_backup()->set_deployment_id(dep);
  b.mutable_backup()->set_upload_url(peer.URL("/up"));
  b.mutable_backup()->set_postgres_logical(true);
  b.mutable_backup()->set_postgres_username("app");
  b.mutable_backup()->set_postgres_database("shop");
  ControlMessage bad;
  bad.mutable_volume_file()->set_request_id("vf1");
  bad.mutable_volume_file()->set_volume_name(vol);
  // Operation names are matched by case: "write" below works, while the capital letter here makes
  // this one unknown.
  bad.mutable_volume_file()->set_operation("List");
  ControlMessage w;
  w.mutable_volume_file()->set_request_id("vf2");
  w.mutable_volume_file()->set_volume_name(vol);
  w.mutable_volume_file()->set_operation("write");
  // The volume is new and empty, so the write has to create the conf directory as well.
  w.mutable_volume_file()->set_path("conf/app.ini");
  w.mutable_volume_file()->set_content("k=v");
  // A peer of its own for the download, so the upload count of the first peer speaks for the
  // backup alone.
  ArchivePeer dumps(kCred);
  dumps.Store("PGDMP-logical");
  ControlMessage lr;
  lr.mutable_restore()->set_backup_id("logical");
  lr.mutable_restore()->set_deployment_id(dep);
  lr.mutable_restore()->set_download_url(dumps.URL("/dl"));
  lr.mutable_restore()->set_postgres_logical(true);
  lr.mutable_restore()->set_postgres_username("app");
  lr.mutable_restore()->set_postgres_database("shop");
  Agent a(host, {b, bad, w, lr});
  auto msgs = a.WaitAll([](const AgentMessage& m) {
    return m.has_backup_status() && m.backup_status().phase() == ::agent::v1::TASK_PHASE_FAILED;
  });
  // The commands may finish in any order, so the volume-file results get their own wait. Adding
  // the bool counts one for each message that holds a result, and both must be there.
  ASSERT_TRUE(a.cp.WaitFor(
      [](const auto& all) {
        int n = 0;
        for (const auto& m : all) n += m.msg.has_volume_file_result();
        return n == 2;
      },
      60s));
  std::string failText;
  std::map<std::string, ::agent::v1::VolumeFileResult> vf;
  for (const auto& m : a.cp.Messages()) {
    if (m.msg.has_backup_status() &&
        m.msg.backup_status().phase() == ::agent::v1::TASK_PHASE_FAILED)
      failText = m.msg.backup_status().message();
    if (m.msg.has_volume_file_result())
      vf[m.msg.volume_file_result().request_id()] = m.msg.volume_file_result();
  }
  // The dump writes 300000 bytes before it exits with 1, so the failure shows up when data is
  // already flowing. The exit status has to reach the uploader and abort the request rather than
  // look like a normal end of input.
  EXPECT_EQ(failText, "failed to upload backup: pg_dump exited with status 1");
  EXPECT_EQ(peer.Uploads(), 0);  // never a complete, shorter archive
  EXPECT_FALSE(vf["vf1"].success());
  EXPECT_EQ(vf["vf1"].error_message(), "unknown volume file operation");
  EXPECT_TRUE(vf["vf2"].success()) << vf["vf2"].error_message();
  EXPECT_EQ(vols.Run({vol}, "cat /v/" + vol + "/conf/app.ini"), "k=v");

  // The logical restore ends completed, without a redeploy.
  ASSERT_TRUE(a.cp.WaitFor(
      [](const auto& all) {
        for (const auto& m : all)
          if (m.msg.has_restore_status() &&
              m.msg.restore_status().phase() != ::agent::v1::TASK_PHASE_RUNNING)
            return true;
        return false;
      },
      60s));
  std::string last;
  // The last restore message wins, which is the final one after the wait above. The deploy check
  // runs over the whole session, because none of its commands may redeploy.
  for (const auto& m : a.cp.Messages()) {
    if (m.msg.has_restore_status()) last = m.msg.restore_status().message();
    EXPECT_FALSE(m.msg.has_deploy_status());
  }
  EXPECT_EQ(last, "PostgreSQL logical migration completed");
  std::lock_guard<std::mutex> g(a.mu);
  EXPECT_TRUE(a.redeploys.empty());
}

// With quiesce set, the backup stops the deployment's containers first. They must be started again
// even though the upload is refused.
TEST(BackupSessionTest, QuiescedBackupRestartsContainersWhenTheUploadFails) {
  REQUIRE_DOCKER_HOST(host);
  auto engine = *docker::NewClientForRuntime("docker", host);
  dt::Volumes vols(*engine);
  const std::string dep = vl::RandomHex(6);
  vols.Create("vl-" + dep + "-data", {{"vantorelwick.deployment_id", dep}});
  dt::Containers cs(engine);
  // The shell is the container's first process, which gets no default action for TERM, so without
  // the trap a stop would run into its timeout. sleep goes to the background because a shell runs
  // a trap only after its foreground command ends, whereas wait is interrupted at once.
  std::string app =
      cs.Create("vl-" + dep + "-app", {"sh", "-c", "trap 'exit 0' TERM; sleep 600 & wait"},
                {{"vantorelwick.deployment_id", dep}}, true);
  ArchivePeer peer(kCred);
  peer.putStatus = 200;  // only 204 counts
  ControlMessage b;
  b.mutable_backup()->set_backup_id("q");
  b.mutable_backup()->set_deployment_id(dep);
  b.mutable_backup()->set_upload_url(peer.URL("/up"));
  b.mutable_backup()->set_quiesce(true);
  Agent a(host, {b});
  auto msgs = a.WaitAll([](const AgentMessage& m) {
    return m.has_backup_status() && m.backup_status().phase() == ::agent::v1::TASK_PHASE_FAILED;
  });
  std::vector<std::string> texts;
  for (const auto& m : msgs)
    if (m.has_backup_status()) texts.push_back(m.backup_status().message());
  // The exact order shows that the containers are stopped before the snapshot starts, and that the
  // refused upload is the last thing reported.
  EXPECT_THAT(texts, ::testing::ElementsAre("stopping containers for a consistent snapshot",
                                            "snapshotting volumes",
                                            "failed to upload backup: upload failed: 200 OK: "));
  // The stopped container runs again, and the lock is free for the next command.
  // Taking the lock waits for the handler to finish; by then it has restarted.
  auto unlock = a.r.lockDeployment(dep);
  unlock();
  auto j = docker::GetJSON(Context::Background(), *engine, "/containers/" + app + "/json");
  ASSERT_TRUE(j);
  // The default of false makes a missing "Running" key fail the check.
  EXPECT_TRUE((*j)["State"].value("Running", false));
}

}  // namespace
}  // namespace vl::agent::stream
