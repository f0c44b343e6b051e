// The volume file browser: limits before anything is sent, the agent's
// refusals as 422, and the audit trail of writes and clones.
#include <gtest/gtest.h>

#include "internal/quorlane/api/images/image_api_testing.h"

namespace vl::api::testing {
namespace {

using VolumeFilesTest = ImageAPITest;

// Plays the agent's side: it picks its answer from the volume name, operation, target and path of
// the command. The refusals return before set_success, so success keeps its protobuf default of
// false and the handler answers 422 with the message.
void answerFiles(const v1::ControlMessage& m, v1::AgentMessage& out) {
  if (!m.has_volume_file()) return;
  const auto& c = m.volume_file();
  auto* r = out.mutable_volume_file_result();
  // The reply carries the id of the command it answers, which ties it to the request that is
  // waiting.
  r->set_request_id(c.request_id());
  if (c.volume_name() == "busy") {
    r->set_error_message(
        "volume \"busy\" is in use; stop its containers before editing or cloning");
    return;
  }
  // The target matters only for a clone; other operations pass here whatever it holds.
  if (c.operation() == "clone" && c.target_volume() == "taken") {
    r->set_error_message("target volume \"taken\" already exists");
    return;
  }
  r->set_success(true);
  // Any other path lists successfully with no entries. Fields left unset below read as false and
  // 0, which is why conf.d is expected with sizeBytes 0.
  if (c.operation() == "list" && c.path() == "/etc") {
    auto* e = r->add_entries();
    e->set_name("conf.d");
    e->set_is_directory(true);
    auto* f = r->add_entries();
    f->set_name("hosts");
    f->set_size_bytes(12);
    f->set_is_symlink(true);
  }
  // The length of 3 is needed: built from the bare literal, the string would end at the NUL after
  // "a".
  if (c.operation() == "read") r->set_content(c.path() == "/empty" ? "" : std::string("a\0b", 3));
}

// The steps share one agent and one audit table, so the row counts near the end depend on the
// requests made before them.
TEST_F(VolumeFilesTest, ListReadWriteClone) {
  auto [id, agent] = Agent("host-a", answerFiles);
  ASSERT_NE(agent, nullptr);
  std::string v = "/api/servers/" + id + "/volumes/";

  auto list = Do("GET", v + "data/files?path=/etc", viewer_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(JSON(list), nlohmann::json::parse(R"([
    {"name":"conf.d","isDirectory":true,"isSymlink":false,"sizeBytes":0},
    {"name":"hosts","isDirectory":false,"isSymlink":true,"sizeBytes":12}])"));
  // Without a path the agent returns no entries, and the body must be an empty array rather than
  // null.
  EXPECT_EQ(Do("GET", v + "data/files", viewer_).body, "[]\n");

  auto read = Do("GET", v + "data/files/content?path=/f", admin_);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, std::string("a\0b", 3));
  EXPECT_EQ(read.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(read.headers.Get("Cache-Control"), "no-store");
  // Empty content is still a successful read, not a missing file.
  auto empty = Do("GET", v + "data/files/content?path=/empty", admin_);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  // A viewer may list a directory but not read a file's content.
  EXPECT_EQ(Do("GET", v + "data/files/content?path=/f", viewer_).status, 403);

  // Exactly 1 MiB is written; one byte more never reaches the agent.
  std::string mib(1 << 20, 'x');
  auto w = Do("PUT", v + "data/files/content?path=/big", admin_, mib);
  EXPECT_EQ(w.status, 204) << w.body;
  auto sent = agent->Received().back().volume_file();
  EXPECT_EQ(sent.operation(), "write");
  EXPECT_EQ(sent.path(), "/big");
  EXPECT_EQ(sent.content().size(), mib.size());
  // Taken after the accepted write, so an unchanged count proves that the 413 was decided without
  // sending a command.
  size_t before = agent->Received().size();
  auto tooBig = Do("PUT", v + "data/files/content?path=/big", admin_, mib + "y");
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_EQ(tooBig.body, "file must be at most 1 MiB\n");
  EXPECT_EQ(agent->Received().size(), before);
  auto audit =
      Sql("SELECT entity_type, entity_id, summary, details::text FROM audit_events "
          "WHERE action = 'volume.file.write'");
  // One row for two writes: the oversized one left no trace.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Text(0), "volume");
  EXPECT_EQ(audit[0].Text(1), "data");
  EXPECT_EQ(audit[0].Text(2), "wrote volume file");
  EXPECT_EQ(nlohmann::json::parse(audit[0].Text(3)),
            (nlohmann::json{{"serverId", id}, {"path", "/big"}, {"bytes", 1 << 20}}));

  // Clones: the body is read up to 4,096 bytes.
  auto clone = Do("POST", v + "data/clone", admin_, R"({"target":"copy"})");
  EXPECT_EQ(clone.status, 201) << clone.body;
  EXPECT_EQ(JSON(clone), (nlohmann::json{{"name", "copy"}}));
  EXPECT_EQ(agent->Received().back().volume_file().target_volume(), "copy");
  // Valid JSON of 24 + 4,096 + 2 = 4,122 bytes. Cut at 4,096 it ends inside the pad string, so it
  // does not parse although the target came first.
  std::string padded = R"({"target":"copy","pad":")" + std::string(4096, 'p') + "\"}";
  before = agent->Received().size();
  for (const std::string& body : {padded, std::string("{}"), std::string(R"({"target":""})")}) {
    auto r = Do("POST", v + "data/clone", admin_, body);
    EXPECT_EQ(r.status, 400) << body.size();
    EXPECT_EQ(r.body, "target volume name is required\n");
  }
  EXPECT_EQ(agent->Received().size(), before);
  // The first pair is refused because of its source volume, the second because of its target; both
  // messages must come through unchanged.
  for (const auto& [src, target, err] :
       {std::tuple{"busy", "copy2",
                   "volume \"busy\" is in use; stop its containers before editing or cloning"},
        std::tuple{"data", "taken", "target volume \"taken\" already exists"}}) {
    auto r = Do("POST", v + src + "/clone", admin_, nlohmann::json{{"target", target}}.dump());
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(JSON(r), (nlohmann::json{{"error", err}}));
  }
  auto busyWrite = Do("PUT", v + "busy/files/content?path=/f", admin_, "x");
  EXPECT_EQ(busyWrite.status, 422);
  auto clones =
      Sql("SELECT entity_id, details::text FROM audit_events WHERE action = 'volume.clone'");
  // The two refused clones are not audited. The row is filed under the new volume, with the source
  // in its details.
  ASSERT_EQ(clones.size(), 1u);
  EXPECT_EQ(clones[0].Text(0), "copy");
  EXPECT_EQ(nlohmann::json::parse(clones[0].Text(1)),
            (nlohmann::json{{"serverId", id}, {"source", "data"}}));
  // Still one, because the write to the busy volume failed before the audit step.
  EXPECT_EQ(CountAudits("volume.file.write"), 1);
  EXPECT_EQ(Do("POST", v + "data/clone", viewer_, R"({"target":"x"})").status, 403);

  // This server has no agent connected, so the call fails at once instead of waiting for a
  // timeout.
  auto off = Do("GET", "/api/servers/" + NewServer("off") + "/volumes/data/files", viewer_);
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(JSON(off), (nlohmann::json{{"error", "server not connected"}}));
}

}  // namespace
}  // namespace vl::api::testing
