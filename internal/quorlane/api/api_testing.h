/*
 * Gives each test a running REST server to talk to over real HTTP. SetUp builds from the bottom
 * up: database, store, cipher, token manager, then StartServer, which collects raw pointers to
 * these in Deps, lets AdjustDeps add to them, and serves the router on a thread of its own. Tests
 * then send requests through Do to addr_ and look at the effects through st_, Sql and Logs.
 * Because the router holds plain pointers, the server has to be stopped before anything it uses is
 * replaced or destroyed, which is the order TearDown and UseKeptUsers keep.
 */
#pragma once
// Test fixture: a migrated database of the test's own, the real router with
// the real token authority on it, served on a loopback port.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/quorlane/api/router.h"
#include "internal/quorlane/auth/passwords.h"
#include "internal/quorlane/auth/token.h"
#include "internal/quorlane/auth/user_cache.h"
#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/httpserver/server.h"
#include "internal/quorlane/httpserver/testclient.h"
#include "internal/quorlane/link/link.h"
#include "internal/quorlane/livestate/server_update.h"
#include "internal/quorlane/store/store.h"
#include "internal/schema/testdb.h"
#include "internal/shared/crypto/cipher.h"
#include "internal/shared/pg/pg.h"
#include "internal/shared/text/ids.h"

namespace vl::api::testing {

using httpserver::testing::ClientResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The server thread writes log_ through a logger that captures this fixture, so the thread must
// have ended before the members go. TearDown sees to that through StopServer; a fixture that
// overrides TearDown still has to call this one.
class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_REQUIRE_TEST_DATABASE(admin);
    auto db = schema::TestDatabase::CreateMigrated(admin);
    ASSERT_TRUE(db) << db.error().Message();
    db_.emplace(std::move(*db));
    auto st = store::Store::Open(ctx_, db_->URL());
    ASSERT_TRUE(st) << st.error().Message();
    st_ = std::move(*st);
    // Credential columns are sealed as in the server.
    auto cipher = crypto::NewCipher(RandomBytes(32));
    ASSERT_TRUE(cipher) << cipher.error().Message();
    // The key is drawn anew for each test, so a sealed column can be read back only through a
    // store that was given this same cipher.
    st_->SetCipher(std::make_shared<const crypto::Cipher>(std::move(*cipher)));
    manager_ = std::make_unique<auth::Manager>("test-secret", LiveUserLookup(*st_));
    ASSERT_TRUE(manager_->SetDashboardOrigins({"http://localhost:8090", "http://127.0.0.1:8090"}));
    manager_->SetLocalSessionsAllowed(true);
    // Port 0 lets the system pick a free port, so test processes can run side by side; the port
    // really used ends up in addr_.
    StartServer("127.0.0.1:0", true);
  }

  // The token authority as the server makes it: users' states kept between
  // requests, so the server list may be answered on the I/O thread.
  void UseKeptUsers() {
    // The running router points at the manager that is replaced below, so it has to stop first.
    StopServer();
    kept_users_ = KeptUserLookup(*st_);
    manager_ = std::make_unique<auth::Manager>("test-secret", kept_users_);
    ASSERT_TRUE(manager_->SetDashboardOrigins({"http://localhost:8090", "http://127.0.0.1:8090"}));
    manager_->SetLocalSessionsAllowed(true);
    StartServer("127.0.0.1:0", true);
  }

  // Runs the build order backwards: the server uses the store, and the store is connected to the
  // database that db_ stands for.
  void TearDown() override {
    StopServer();
    st_.reset();
    db_.reset();
  }

  // A logger whose lines land in Logs().
  log::Logger CaptureLogger() {
    // Lines may arrive from the server's thread while a test calls Logs(), hence the lock on both
    // sides.
    return log::Logger([this](std::string_view line) {
      std::lock_guard<std::mutex> g(log_mu_);
      log_ += line;
    });
  }

  // Lets a fixture add the objects its routes need before the router is built.
  virtual void AdjustDeps(Deps&) {}

  // (Re)starts the REST server on `addr` with the given listener flag.
  void StartServer(const std::string& addr, bool loopback_listener) {
    // Makes a restart the same call as a start. The address may change with it, so a test should
    // read addr_ again afterwards.
    StopServer();
    Deps deps{.log = CaptureLogger(),
              .st = st_.get(),
              .manager = manager_.get(),
              .dispatcher = &link_.dispatcher,
              .server_events = &link_.server_events,
              .build_bus = &link_.build_bus,
              .link = &link_,
              .loopback_listener = loopback_listener};
    // Called on every start, so an override must hand over objects that already exist at that
    // moment and outlive this server.
    AdjustDeps(deps);
    server_ = std::make_unique<httpserver::Server>(
        httpserver::ServerOptions{.addr = addr, .runs_inline = RunsInline}, NewRouter(deps));
    auto st = server_->Listen();
    ASSERT_TRUE(st) << st.error().Message();
    // Read after Listen, when a requested port 0 has become a real one.
    addr_ = server_->Addr();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }

  // Does nothing when no server runs, so StartServer and TearDown can call it freely. Shutdown
  // makes Serve return, which lets the join finish; only then is the server object destroyed.
  void StopServer() {
    if (!server_) return;
    server_->Shutdown(std::chrono::milliseconds(500));
    thread_.join();
    server_.reset();
  }

  // A failed exchange is a test failure but not a fatal one: the caller gets a default
  // ClientResponse and carries on. Any non-empty body is labelled JSON, and an empty token sends
  // no Authorization header.
  ClientResponse Do(const std::string& method, const std::string& target,
                    const std::string& token = "", const std::string& body = "",
                    Headers headers = {}) {
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = httpserver::testing::Fetch(addr_, method, target, headers, body);
    EXPECT_TRUE(r) << method << " " << target << ": " << r.error().Message();
    return r.value_or(ClientResponse{});
  }

  static nlohmann::json JSON(const ClientResponse& r) {
    // With exceptions turned off, a body that is not JSON gives a discarded value, which the next
    // line reports together with the body's text.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
  }

  // A user with a real bcrypt hash.
  std::string NewUser(const std::string& email, const std::string& role,
                      const std::string& password = "password1") {
    auto hash = auth::HashPassword(password);
    EXPECT_TRUE(hash);
    auto id = st_->CreateUser(ctx_, email, *hash, role);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }

  // Goes through the real login route, so the user must have been made with the same password;
  // NewUser and Login share a default for that.
  std::string Login(const std::string& email, const std::string& password = "password1") {
    auto r = Do("POST", "/api/auth/login", "",
                nlohmann::json{{"email", email}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return JSON(r).value("token", "");
  }

  std::string NewServer(const std::string& host = "host-a") {
    auto id = st_->CreateServer(ctx_, host, "linux", "amd64", "1.0.0", "digest", std::nullopt);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }

  // On the test's database, or with `admin` on the server's maintenance one.
  pg::Rows Sql(std::string_view q, bool admin = false) {
    auto c = pg::Conn::Connect(ctx_, admin ? *schema::TestDatabaseURL() : db_->URL());
    EXPECT_TRUE(c) << c.error().Message();
    auto r = c->SimpleQuery(ctx_, q);
    EXPECT_TRUE(r) << q << ": " << r.error().Message();
    return r ? std::move(*r) : pg::Rows();
  }

  std::string Logs() {
    std::lock_guard<std::mutex> g(log_mu_);
    return log_;
  }

  Context ctx_ = Context::Background();
  std::optional<schema::TestDatabase> db_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<auth::Manager> manager_;
  std::shared_ptr<auth::UserCache> kept_users_;
  link::Link link_;
  // These two are references into link_, so link_ has to stay declared above them.
  deploy::Dispatcher& dispatcher_ = link_.dispatcher;
  livestate::EventBus& bus_ = link_.server_events;
  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;
  std::string addr_;
  std::mutex log_mu_;
  std::string log_;
};

}  // namespace vl::api::testing
