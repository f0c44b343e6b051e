#pragma once
// Test fixture: the REST fixture plus the real agent service on the same
// link objects, and scripted agents that connect to it over real sessions.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/quorlane/api/api_testing.h"
#include "internal/quorlane/backup/blobstore.h"
#include "internal/quorlane/grpcserver/scripted_agent.h"
#include "internal/quorlane/grpcserver/server.h"
#include "internal/quorlane/statusrec/recorder.h"
#include "internal/quorlane/vault/vault.h"
#include "internal/shared/crypto/cipher.h"
#include "internal/shared/testsupport/tempdir.h"
#include "internal/shared/text/ids.h"

namespace vl::api::testing {

using grpcserver::testing::ScriptedAgent;

class LinkedAPITest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    recorder_ = std::make_unique<statusrec::Recorder>(
        *st_, link_.deployment_events, link_.build_bus, CaptureLogger(), &link_.rollout_slots);
    grpcserver::Links links{
        .store = st_.get(),
        .dispatcher = &link_.dispatcher,
        .serverEvents = &link_.server_events,
        .inspectWaiter = &link_.inspect_waiter,
        .opWaiter = &link_.op_waiter,
        .imageListWaiter = &link_.image_list_waiter,
        .imageDetailWaiter = &link_.image_detail_waiter,
        .imageOpWaiter = &link_.image_op_waiter,
        .logStreamRelay = &link_.log_stream_relay,
        .eventListWaiter = &link_.event_list_waiter,
        .execStreamRelay = &link_.exec_stream_relay,
        .networkListWaiter = &link_.network_list_waiter,
        .networkOpWaiter = &link_.network_op_waiter,
        .volumeListWaiter = &link_.volume_list_waiter,
        .volumeDetailWaiter = &link_.volume_detail_waiter,
        .volumeOpWaiter = &link_.volume_op_waiter,
        .volumeFileWaiter = &link_.volume_file_waiter,
        .buildBus = &link_.build_bus,
        .recorder = recorder_.get(),
    };
    agent_service_ = std::make_unique<grpcserver::Server>(
        links, CaptureLogger(), grpcserver::Options{.address = "127.0.0.1:0", .workers = 4});
    auto s = agent_service_->Start();
    ASSERT_TRUE(s) << s.error().Message();
  }

  void TearDown() override {
    agents_.clear();
    if (agent_service_) agent_service_->Shutdown(std::chrono::milliseconds(200));
    agent_service_.reset();
    recorder_.reset();
    APITest::TearDown();
  }

  std::string AgentTarget() const { return "127.0.0.1:" + std::to_string(agent_service_->Port()); }

  // A server row and a scripted agent connected for it (registered with the
  // dispatcher before this returns). The fixture owns the agent.
  std::pair<std::string, ScriptedAgent*> ConnectAgent(const std::string& host,
                                                      ScriptedAgent::Responder responder = {}) {
    std::string cred = RandomToken();
    auto id =
        st_->CreateServer(ctx_, host, "linux", "amd64", "1.0.0", Sha256Hex(cred), std::nullopt);
    EXPECT_TRUE(id) << id.error().Message();
    if (!id) return {"", nullptr};
    auto a = ScriptedAgent::Connect(AgentTarget(), *id, cred, std::move(responder));
    EXPECT_TRUE(a) << a.error().Message();
    if (!a) return {*id, nullptr};
    for (int i = 0; i < 1000 && !link_.dispatcher.IsConnected(*id); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(link_.dispatcher.IsConnected(*id)) << "agent session not registered";
    agents_.push_back(std::move(*a));
    return {*id, agents_.back().get()};
  }

  // The vault as the server has it: a fresh key that seals the store's
  // credential columns and the vault's secrets.
  void UseVault() {
    auto cipher = crypto::NewCipher(RandomBytes(32));
    ASSERT_TRUE(cipher) << cipher.error().Message();
    auto shared = std::make_shared<const crypto::Cipher>(std::move(*cipher));
    st_->SetCipher(shared);
    vault_ = std::make_unique<vault::Vault>(*st_, shared);
  }
  // Backup archives (1 MiB at the most) in a folder of the test's own, which
  // goes with the fixture.
  void UseBlobStore() {
    blob_dir_.emplace("backups");
    auto blobs =
        backup::BlobStore::Make(blob_dir_->path(), {.max_bytes = 1 << 20, .reserve_bytes = 0});
    ASSERT_TRUE(blobs) << blobs.error().Message();
    blobs_ = *blobs;
  }

  std::unique_ptr<statusrec::Recorder> recorder_;
  std::unique_ptr<grpcserver::Server> agent_service_;
  std::vector<std::unique_ptr<ScriptedAgent>> agents_;
  std::unique_ptr<vault::Vault> vault_;
  std::optional<testsupport::TempDir> blob_dir_;
  std::shared_ptr<const backup::BlobStore> blobs_;
};

}  // namespace vl::api::testing
