/*
 * Tests name mapping and the PostgreSQL identifier rules on plain strings, and backup, restore,
 * quiescing and database dumps against a real container engine. The engine tests share a fixture
 * that skips them unless VL_TEST_DOCKER_HOST is set. Each of them works on random deployment ids,
 * so runs do not meet each other's containers and volumes. Archives are held as strings: readAll
 * collects a stream and stringReader plays it back. For the database tests, scripts in a busybox
 * container take the place of the PostgreSQL programs and note what they were given.
 */
#include "internal/agent/docker/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/docker/containers.h"
#include "internal/agent/docker/testing_volumes.h"
#include "internal/shared/scope/scope_exit.h"
#include "internal/shared/tar/tar.h"
#include "internal/shared/testsupport/skip.h"
#include "internal/shared/text/ids.h"

namespace vl::agent::docker {
namespace {

using ::testing::HasSubstr;
namespace dt = docker::testing;

// One static context, so the returned reference stays valid for the whole run.
const Context& bg() {
  static Context c = Context::Background();
  return c;
}

// Returns the bytes read up to the end or the first error. `err` receives that error and is
// otherwise untouched, so an empty message means a clean end.
std::string readAll(ArchiveStream& s, Error* err = nullptr) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    if (!n) {
      if (err) *err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Keeps a reference to `s`, which must outlive the reader. The position is shared among copies of
// the function, so a copy goes on where the first one stopped.
ReadFunc stringReader(const std::string& s) {
  auto pos = std::make_shared<size_t>(0);
  return [&s, pos](char* b, size_t n) -> Result<size_t> {
    // At the end of the string this is 0, which readers take as the end of the stream.
    size_t k = std::min(n, s.size() - *pos);
    std::copy_n(s.data() + *pos, k, b);
    *pos += k;
    return k;
  };
}

TEST(RemapBackupTest, Paths) {
  const std::string src = "s1", dst = "t2";
  struct Case {
    std::string in, want;
  };
  // Covers the mount root itself, both spellings of the prefix, an id that merely begins like the
  // source ("s10"), a foreign volume and a path outside "backup".
  for (const auto& c : std::vector<Case>{
           {"backup", "backup"},
           {"backup/", "backup/"},
           {"backup/vl-s1-data", "backup/vl-t2-data"},
           {"backup/vl-s1-data/a/b.txt", "backup/vl-t2-data/a/b.txt"},
           {"./backup/vl-s1-cache/x", "./backup/vl-t2-cache/x"},
           {"backup/vl-s10-data/x", "backup/vl-s10-data/x"},
           {"backup/other/x", "backup/other/x"},
           {"data/vl-s1-data/x", "data/vl-s1-data/x"},
       })
    EXPECT_EQ(remapBackupPath(c.in, src, dst), c.want) << c.in;
  EXPECT_EQ(remapBackupPath("backup/vl-s1-data/x", src, src), "backup/vl-s1-data/x");

  // Hard-link targets are mapped too, and content is copied unchanged.
  std::string in;
  tar::Writer w([&](std::string_view d) -> Status {
    in.append(d);
    return Ok();
  });
  // The second entry is a hard link to the first and has no content of its own.
  ASSERT_TRUE(w.WriteHeader({.Name = "backup/vl-s1-data/f", .Size = 3}));
  ASSERT_TRUE(w.Write("abc"));
  ASSERT_TRUE(w.WriteHeader({.Name = "backup/vl-s1-data/h",
                             .Linkname = "backup/vl-s1-data/f",
                             .Typeflag = tar::kTypeLink}));
  ASSERT_TRUE(w.Close());
  std::string out;
  ASSERT_TRUE(remapBackupVolumeNames(
      stringReader(in),
      [&](std::string_view d) -> Status {
        out.append(d);
        return Ok();
      },
      src, dst));
  tar::Reader r(stringReader(out));
  auto h = r.Next();
  ASSERT_TRUE(h && *h);
  EXPECT_EQ((*h)->Name, "backup/vl-t2-data/f");
  char buf[8];
  // The header is not the only thing to survive: the content has to follow its renamed entry.
  auto n = r.Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");
  h = r.Next();
  ASSERT_TRUE(h && *h);
  EXPECT_EQ((*h)->Linkname, "backup/vl-t2-data/f");
}

TEST(PostgresIdentifierTest, Rules) {
  EXPECT_TRUE(validPostgresIdentifier("app_user"));
  // 2 + 61 characters make 63, the longest identifier PostgreSQL keeps whole; the next line has
  // 64.
  EXPECT_TRUE(validPostgresIdentifier("_x" + std::string(61, 'a')));
  EXPECT_FALSE(validPostgresIdentifier("_x" + std::string(62, 'a')));
  EXPECT_FALSE(validPostgresIdentifier(""));
  EXPECT_FALSE(validPostgresIdentifier("app-user"));
  EXPECT_FALSE(validPostgresIdentifier("1app"));
  EXPECT_EQ(passwordStatement("app", "it's"), "ALTER ROLE \"app\" WITH PASSWORD 'it''s'");
}

struct BackupEngineTest : ::testing::Test {
  std::shared_ptr<Client> c;
  std::unique_ptr<dt::Volumes> vols;
  void SetUp() override {
    // A variable that is set but empty skips the tests just like a missing one.
    const char* h = std::getenv("VL_TEST_DOCKER_HOST");
    VL_SKIP_UNLESS(h && *h, "VL_TEST_DOCKER_HOST is not set; no container engine to test with");
    c = *NewClientForRuntime("docker", h);
    vols = std::make_unique<dt::Volumes>(*c);
  }
  // Helpers are labelled with the deployment: none may be left.
  void expectNoHelpers(const std::string& dep) {
    auto list = deploymentContainers(bg(), *c, dep);
    ASSERT_TRUE(list);
    EXPECT_THAT(*list, ::testing::IsEmpty());
  }
};

// Backs up two volumes, restores them under another id and compares checksums on both sides.
TEST_F(BackupEngineTest, BackupRestoreRoundTripIntoAnotherDeployment) {
  const std::string src = vl::RandomHex(6), dst = vl::RandomHex(6);
  const std::string data = "vl-" + src + "-data", cache = "vl-" + src + "-cache";
  // BackupVolumes finds volumes by this label, so the name alone would not be enough.
  vols->Create(data, {{"vantorelwick.deployment_id", src}});
  vols->Create(cache, {{"vantorelwick.deployment_id", src}});
  // These two are made by the restore and not through `vols`, so they are made known here by name.
  vols->Track("vl-" + dst + "-data");
  vols->Track("vl-" + dst + "-cache");
  // 300000 random bytes need many reads of readAll's 8192-byte buffer, and d/e/f adds nested
  // folders.
  vols->Run({data, cache}, "cd /v/" + data +
                               " && head -c 300000 /dev/urandom > blob && mkdir -p d/e && printf x "
                               "> d/e/f && cd /v/" +
                               cache + " && printf cached > c");
  // Changes into each volume first, so md5sum prints relative names and the output of both
  // deployments can be compared as text.
  auto sumsOf = [&](const std::string& dep) {
    std::string s =
        "cd /v/vl-" + dep + "-data && md5sum blob d/e/f && cd /v/vl-" + dep + "-cache && md5sum c";
    return vols->Run({"vl-" + dep + "-data", "vl-" + dep + "-cache"}, s);
  };
  const std::string before = sumsOf(src);
  ASSERT_THAT(before, HasSubstr("blob"));

  auto stream = BackupVolumes(bg(), *c, src);
  ASSERT_TRUE(stream) << stream.error().Message();
  Error err;
  std::string archive = readAll(**stream, &err);
  ASSERT_TRUE(err.Message().empty()) << err.Message();
  // Close removes the helper, so it has to come before expectNoHelpers below.
  ASSERT_TRUE((*stream)->Close());
  std::set<std::string> tops;
  tar::Reader r(stringReader(archive));
  for (;;) {
    auto h = r.Next();
    ASSERT_TRUE(h) << h.error().Message();
    if (!*h) break;
    auto parts = (*h)->Name;
    // 7 is the length of "backup/": "backup/vl-x-data/blob" yields "vl-x-data". Without a further
    // slash the count is huge and substr takes the rest.
    if (parts.starts_with("backup/") && parts.size() > 7)
      tops.insert(parts.substr(7, parts.find('/', 7) - 7));
  }
  EXPECT_EQ(tops, (std::set<std::string>{data, cache}));
  expectNoHelpers(src);

  ::agent::v1::RestoreCommand cmd;
  cmd.set_deployment_id(dst);
  cmd.set_stack_name("Shop");
  // Differs from the target id, which sends the archive through the renaming thread.
  cmd.set_source_deployment_id(src);
  cmd.set_compose_yaml(
      "services:\n  app:\n    image: busybox:latest\n    volumes: [data:/d, cache:/c]\n"
      "volumes:\n  data: {}\n  cache: {}\n");
  // A leftover file in an existing target volume goes with the clean restore.
  vols->Create("vl-" + dst + "-data");
  // Must be gone afterwards; the listing further down shows just "blob" and "d".
  vols->Run({"vl-" + dst + "-data"}, "touch /v/vl-" + dst + "-data/stale");
  auto st = RestoreVolumes(bg(), *c, cmd, stringReader(archive));
  ASSERT_TRUE(st) << st.error().Message();
  std::string after = sumsOf(dst);
  EXPECT_EQ(after, before);
  EXPECT_EQ(vols->Run({"vl-" + dst + "-data"}, "ls /v/vl-" + dst + "-data"), "blob\nd\n");
  auto insp = InspectVolume(bg(), *c, "vl-" + dst + "-data");
  // The label holds the stack name as given, not the lower-case project name. It also proves that
  // the volume was made anew, since the one above had no labels.
  EXPECT_EQ(insp.Volume.Labels["vantorelwick.stack"], "Shop");
  expectNoHelpers(dst);
}

TEST_F(BackupEngineTest, EmptyBackupAndRestoreWithoutVolumes) {
  const std::string dep = vl::RandomHex(6);
  auto stream = BackupVolumes(bg(), *c, dep);
  ASSERT_TRUE(stream);
  // Two zero blocks of 512 bytes, the end mark of a tar.
  EXPECT_EQ(readAll(**stream), std::string(1024, '\0'));
  ::agent::v1::RestoreCommand cmd;
  cmd.set_deployment_id(dep);
  cmd.set_compose_yaml("services:\n  app:\n    image: busybox:latest\n");
  // Not a tar at all. It passes because a restore without volumes reads the stream without parsing
  // it.
  const std::string big(200000, 'z');
  EXPECT_TRUE(RestoreVolumes(bg(), *c, cmd, stringReader(big)));
  // Broken Compose text is refused before the engine is asked for anything.
  cmd.set_compose_yaml("services: [");
  auto bad = RestoreVolumes(bg(), *c, cmd, stringReader(big));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("failed to parse compose file: "));
}

// Guards the order of steps in RestoreVolumes: the image is pulled before containers and volumes
// are touched.
TEST_F(BackupEngineTest, RestoreWhoseHelperImageCannotBePulledLeavesTheDeploymentAsItWas) {
  const std::string dep = vl::RandomHex(6);
  const std::string data = "vl-" + dep + "-data";
  vols->Create(data, {{"vantorelwick.deployment_id", dep}});
  vols->Run({data}, "printf kept > /v/" + data + "/keep");
  dt::Containers cs(c);
  std::string app = cs.Create("vl-" + dep + "-app", {"sleep", "600"},
                              {{"vantorelwick.deployment_id", dep}}, true);
  ::agent::v1::RestoreCommand cmd;
  cmd.set_deployment_id(dep);
  cmd.set_stack_name("Shop");
  cmd.set_compose_yaml(
      "services:\n  app:\n    image: busybox:latest\n    volumes: [data:/d]\n"
      "volumes:\n  data: {}\n");
  // Nothing listens on loopback port 1: every pull attempt is refused at once.
  auto st = RestoreVolumes(bg(), *c, cmd, stringReader(std::string(1024, '\0')),
                           "127.0.0.1:1/vl-missing/helper:" + dep);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("failed to pull backup helper image"));
  // The container must not just exist but still run, and the file in its volume must be unchanged.
  auto j = GetJSON(bg(), *c, "/containers/" + app + "/json");
  ASSERT_TRUE(j) << "the deployment's container was removed";
  EXPECT_TRUE((*j)["State"].value("Running", false));
  EXPECT_EQ(vols->Run({data}, "cat /v/" + data + "/keep"), "kept");
}

// Three containers: one running, one running under a "-prev" name, and one that was never started.
TEST_F(BackupEngineTest, QuiesceStopsRunningContainersAndRestartsThem) {
  const std::string dep = vl::RandomHex(6);
  dt::Containers cs(c);
  std::map<std::string, std::string> labels = {{"vantorelwick.deployment_id", dep}};
  // Ends on SIGTERM at once (sleep as PID 1 would wait out the grace time).
  const std::vector<std::string> cmd = {"sh", "-c", "trap 'exit 0' TERM; sleep 600 & wait"};
  std::string a = cs.Create("vl-" + dep + "-a", cmd, labels, true);
  std::string prev = cs.Create("vl-" + dep + "-b-prev", cmd, labels, true);
  std::string idle = cs.Create("vl-" + dep + "-c", {"sleep", "600"}, labels, false);
  auto [restart, st] = QuiesceDeployment(bg(), *c, dep);
  ASSERT_TRUE(st) << st.error().Message();
  // Also false when the engine cannot be asked, so the checks for true carry the stronger proof.
  auto state = [&](const std::string& id) {
    auto j = GetJSON(bg(), *c, "/containers/" + id + "/json");
    return j ? (*j)["State"].value("Running", false) : false;
  };
  EXPECT_FALSE(state(a));
  // A "-prev" container does not count as live and is left running.
  EXPECT_TRUE(state(prev));
  EXPECT_FALSE(state(idle));
  ASSERT_TRUE(restart(bg()));
  EXPECT_TRUE(state(a));
  // The restart starts what was stopped by the quiescing; a container that was idle before stays
  // idle.
  EXPECT_FALSE(state(idle));
}

// A database container whose pg_dump, pg_restore and psql are scripts: they
// record what they got and exit with the status in PG_STATUS.
std::string scriptedDB(Client& c, dt::Containers& cs, const std::string& dep, int status) {
  // The inner printf turns each \n into a line break, while the single quotes keep $@ and
  // $PG_STATUS for the time the script runs. The final exec sleep keeps the container up for the
  // exec calls.
  const std::string script =
      "mkdir -p /usr/local/bin && cd /usr/local/bin"
      " && printf '#!/bin/sh\\necho \"$@\" > /tmp/dump_args\\nprintf PGDMP-archive-bytes\\n"
      "echo noise >&2\\nexit $PG_STATUS\\n' > pg_dump"
      " && printf '#!/bin/sh\\necho \"$@\" > /tmp/restore_args\\ncat > /tmp/restored\\n"
      "exit $PG_STATUS\\n' > pg_restore"
      " && printf '#!/bin/sh\\necho \"$@\" > /tmp/psql_args\\ncat > /tmp/psql_input\\n"
      "echo ALTER ROLE\\nexit $PG_STATUS\\n' > psql"
      " && chmod +x pg_dump pg_restore psql && exec sleep 600";
  nlohmann::json body = {{"Image", "busybox:latest"},
                         {"Cmd", {"sh", "-c", script}},
                         {"Env", {"PG_STATUS=" + std::to_string(status)}},
                         {"Labels", {{"vantorelwick.deployment_id", dep}}},
                         {"HostConfig", {{"NetworkMode", "none"}}}};
  Request r;
  r.method = "POST";
  r.path = "/containers/create";
  // The functions under test find the database by this name, "vl-<deployment>-db".
  r.query = {{"name", "vl-" + dep + "-db"}};
  r.body = body.dump();
  r.content_type = "application/json";
  auto resp = c.Do(bg(), r);
  EXPECT_TRUE(resp && resp->status == 201);
  std::string id = nlohmann::json::parse(resp->body)["Id"];
  (void)cs;
  EXPECT_TRUE(startContainer(bg(), c, id));
  // Ready once the scripts are in place.
  for (int i = 0; i < 200; ++i) {
    auto ex = attachExec(bg(), c, id, {"test", "-x", "/usr/local/bin/psql"}, false, true, true);
    if (ex) {
      char buf[64];
      // Reads the output to its end first, because the exit code is settled when the command has
      // finished.
      while (true) {
        auto n = ex->Conn->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
      }
      auto s = finishedExec(bg(), c, ex->ID);
      if (s && s->ExitCode == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return id;
}

// Returns what `cat` prints for a file in the container, or "" when the command cannot be started.
std::string fileIn(Client& c, const std::string& id, const std::string& path) {
  auto ex = attachExec(bg(), c, id, {"cat", path}, false, true, false);
  if (!ex) return "";
  std::string out;
  // Without a terminal the engine sends output in frames with headers; the demuxer strips these,
  // and the stream number is ignored.
  FrameDemuxer d([&](int, std::string_view s) -> Status {
    out.append(s);
    return Ok();
  });
  char buf[4096];
  for (;;) {
    auto n = ex->Conn->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    (void)d.Feed(std::string_view(buf, *n));
  }
  return out;
}

TEST_F(BackupEngineTest, PostgresDumpRestoreAndPasswordSync) {
  // The first round has programs that succeed, the second has the same programs do their work and
  // then exit with 1.
  for (int status : {0, 1}) {
    const std::string dep = vl::RandomHex(6);
    // Works by name and is set up before the container exists, so it is also removed when an
    // ASSERT leaves the test early.
    ScopeExit rm([&e = *c, name = "vl-" + dep + "-db"] { removeContainerQuietly(e, name); });
    dt::Containers cs(c);
    std::string id = scriptedDB(*c, cs, dep, status);

    auto dump = DumpPostgres(bg(), *c, dep, "app", "shop");
    // Starting the dump succeeds in both rounds. The exit status shows up later, as a read error
    // after the last bytes, which is why the content is the same for both.
    ASSERT_TRUE(dump) << dump.error().Message();
    Error err;
    std::string got = readAll(**dump, &err);
    EXPECT_EQ(got, "PGDMP-archive-bytes");  // standard error is left out
    EXPECT_EQ(err.Message(), status ? "pg_dump exited with status 1" : "") << status;
    ASSERT_TRUE((*dump)->Close());
    EXPECT_EQ(fileIn(*c, id, "/tmp/dump_args"), "-Fc --no-owner --no-acl -U app -d shop\n");

    // Large enough to need many writes to the program's standard input; the size of the received
    // file shows that nothing was lost.
    const std::string archive(500000, 'a');
    auto rst = RestorePostgresLogical(bg(), *c, dep, "app", "shop", stringReader(archive));
    if (status == 0) {
      ASSERT_TRUE(rst) << rst.error().Message();
      EXPECT_EQ(fileIn(*c, id, "/tmp/restored").size(), archive.size());
    } else {
      ASSERT_FALSE(rst);
      EXPECT_EQ(rst.error().Message(), "pg_restore exited with status 1");
    }

    // The quote has to arrive doubled and the backslash as it is, which
    // standard_conforming_strings = on makes a plain character.
    auto sync = SyncPostgresPassword(bg(), *c, dep, "app", "shop", "it's a \\secret");
    if (status == 0) {
      ASSERT_TRUE(sync) << sync.error().Message();
      EXPECT_EQ(fileIn(*c, id, "/tmp/psql_input"),
                "SET standard_conforming_strings = on;\n"
                "ALTER ROLE \"app\" WITH PASSWORD 'it''s a \\secret';\n");
      EXPECT_EQ(fileIn(*c, id, "/tmp/psql_args"), "-X -v ON_ERROR_STOP=1 -U app -d shop\n");
    } else {
      ASSERT_FALSE(sync);
      // The message is fixed text and repeats neither the password nor what psql printed.
      EXPECT_EQ(sync.error().Message(), "PostgreSQL rejected the target credential");
    }
  }
  // "bad-role" fails the identifier rules because of its dash, and the empty password below is
  // refused in the same way; neither error is about the database container, though none was made
  // for "x".
  EXPECT_EQ(DumpPostgres(bg(), *c, "x", "bad-role", "db").error().Message(),
            "invalid PostgreSQL dump identifiers");
  EXPECT_EQ(SyncPostgresPassword(bg(), *c, "x", "app", "db", "").error().Message(),
            "invalid PostgreSQL refresh credential");
}

}  // namespace
}  // namespace vl::agent::docker
