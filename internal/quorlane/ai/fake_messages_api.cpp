/*
 * Runs an HTTP server on loopback that records each request and replies from a script. The handler
 * runs apart from the test's thread, so mu_ guards the request list, the answers and the release
 * flag, while cv_ signals both new requests and the release. A test calls Script before its
 * requests, then reads Requests, or pairs WaitForRequests with Release for held answers.
 */
#include "internal/quorlane/ai/fake_messages_api.h"

#include "internal/quorlane/httpserver/server.h"

namespace vl::ai::testing {

using namespace std::chrono_literals;

FakeMessagesAPI::FakeMessagesAPI() {
  server_ = std::make_unique<httpserver::Server>(
      httpserver::ServerOptions{.addr = "127.0.0.1:0"},
      [this](httpserver::Request& r, httpserver::Response& w) {
        (void)r.ReadBody(1 << 20);
        Answer a;
        {
          std::unique_lock<std::mutex> l(mu_);
          // Parsing without exceptions turns a malformed body into a discarded value instead of
          // throwing in the handler.
          seen_.push_back({r.method, r.path, std::string(r.headers.Get("x-api-key")),
                           std::string(r.headers.Get("anthropic-version")),
                           std::string(r.headers.Get("Content-Type")),
                           nlohmann::json::parse(r.body, nullptr, false)});
          cv_.notify_all();
          if (!answers_.empty()) {
            // The last answer is kept and repeated; with no script the default Answer is sent.
            a = answers_.front();
            if (answers_.size() > 1) answers_.erase(answers_.begin());
          }
          // Waiting gives up mu_, so Requests and Release still get through.
          if (a.hold) cv_.wait_for(l, 10s, [&] { return released_; });
        }
        w.status = a.status;
        w.headers.Set("Content-Type", "application/json");
        for (const auto& [k, v] : a.headers) w.headers.Set(k, v);
        w.body = a.body;
      });
  (void)server_->Listen();
  thread_ = std::thread([this] { (void)server_->Serve(); });
}

FakeMessagesAPI::~FakeMessagesAPI() {
  // Held handlers are let go first, so that they do not delay the shutdown; Serve has to end
  // before the join.
  Release();
  server_->Shutdown(500ms);
  thread_.join();
}

std::string FakeMessagesAPI::URL() const {
  return "http://" + server_->Addr();
}

void FakeMessagesAPI::Script(std::vector<Answer> answers) {
  std::lock_guard<std::mutex> g(mu_);
  answers_ = std::move(answers);
}

std::vector<FakeMessagesAPI::Seen> FakeMessagesAPI::Requests() {
  std::lock_guard<std::mutex> g(mu_);
  return seen_;
}

bool FakeMessagesAPI::WaitForRequests(size_t n) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, 10s, [&] { return seen_.size() >= n; });
}

void FakeMessagesAPI::Release() {
  std::lock_guard<std::mutex> g(mu_);
  released_ = true;
  cv_.notify_all();
}

std::string MessagesReply(const std::vector<std::string>& texts) {
  nlohmann::json content = nlohmann::json::array();
  // A decoy: callers must skip this block.
  content.push_back({{"type", "thinking"}, {"thinking", "{\"summary\": \"not this\"}"}});
  for (const auto& t : texts) content.push_back({{"type", "text"}, {"text", t}});
  return nlohmann::json{{"id", "msg_1"},       {"type", "message"},
                        {"role", "assistant"}, {"model", "claude-opus-5"},
                        {"content", content},  {"stop_reason", "end_turn"}}
      .dump();
}

std::string PromptOf(const FakeMessagesAPI::Seen& s) {
  try {
    return s.body.at("messages").at(0).at("content").at(0).at("text").get<std::string>();
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace vl::ai::testing
