#pragma once
// Test stand-in for the Messages API on loopback: records each request and
// answers with what the test scripted, in the service's wire format.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vl::httpserver {
class Server;
}

namespace vl::ai::testing {

class FakeMessagesAPI {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Wait (up to 10 s) for Release before answering.
    bool hold = false;
  };
  struct Seen {
    std::string method, path, api_key, version, content_type;
    nlohmann::json body;  // discarded when not JSON
  };

  FakeMessagesAPI();  // listening on 127.0.0.1
  ~FakeMessagesAPI();

  std::string URL() const;
  // The answers in order; the last one repeats.
  void Script(std::vector<Answer> answers);
  std::vector<Seen> Requests();
  bool WaitForRequests(size_t n);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
  std::vector<Seen> seen_;
  bool released_ = false;
  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;
};

// A successful Messages API answer whose text blocks are `texts`, after a
// block of another type that the client must skip.
std::string MessagesReply(const std::vector<std::string>& texts);
// The prompt text of a recorded request.
std::string PromptOf(const FakeMessagesAPI::Seen& s);

}  // namespace vl::ai::testing
