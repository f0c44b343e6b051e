// The Messages API client against a fake endpoint on loopback that speaks the
// service's wire format.
#include "internal/quorlane/ai/anthropic.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/quorlane/ai/fake_messages_api.h"
#include "internal/shared/testsupport/stack.h"

namespace vl::ai {
namespace {

using namespace std::chrono_literals;
using testing::FakeMessagesAPI;
using testing::MessagesReply;

// googletest builds a new fixture for each test, so each one starts with its own endpoint, an
// empty request list and no script. The base URL gets a trailing slash on purpose: the path checks
// then also cover the stripping in the Client constructor. Delays of 1 to 5 ms keep the retry
// tests quick.
class ClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> NewClient(int retries = 2) {
    return std::make_unique<Client>(Client::Settings{.api_key = "sk-test-key",
                                                     .base_url = api_.URL() + "/",
                                                     .max_retries = retries,
                                                     .initial_backoff = 1ms,
                                                     .max_backoff = 5ms});
  }
  FakeMessagesAPI api_;
  Context ctx_ = Context::Background();
};

TEST(NewTest, OnlyWithAKeyAndTheBaseURLFromTheEnvironment) {
  std::map<std::string, std::string> env;
  // Stands in for the process environment, so the test neither reads nor changes real variables.
  // The returned pointer belongs to the map entry; New copies the text into its settings.
  auto getenv = [&](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  EXPECT_EQ(New(getenv), nullptr);
  env["ANTHROPIC_API_KEY"] = "";
  EXPECT_EQ(New(getenv), nullptr);
  env["ANTHROPIC_API_KEY"] = "k";
  auto c = New(getenv);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(Configured(c.get()));
  EXPECT_EQ(c->settings().base_url, "https://api.anthropic.com");
  // No request is made here; only the stored setting is compared, with its trailing slash removed.
  env["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:9/";
  EXPECT_EQ(New(getenv)->settings().base_url, "http://127.0.0.1:9");

  EXPECT_FALSE(Configured(nullptr));
  auto r = AnalyzeLogs(nullptr, Context::Background(), "ctx", "logs");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotConfigured));
  EXPECT_EQ(r.error().Message(),
            "AI features are not configured: set ANTHROPIC_API_KEY on the control plane");
}

// The prompt is compared in full, so a change of wording in BuildPrompt has to be repeated here.
// The three newlines after "hi" are the log's own one plus the two that BuildPrompt adds.
TEST(PromptTest, TextAndTheCutOfLongLogs) {
  EXPECT_EQ(BuildPrompt("image=nginx status=\"Up\" state=running", "[stdout] hi\n"),
            "You are helping an operator troubleshoot a Docker container from a fleet-management "
            "dashboard.\n\nContainer context:\nimage=nginx status=\"Up\" state=running\n\n"
            "Recent combined stdout/stderr (may be truncated to the most recent portion):\n"
            "[stdout] hi\n\n\n"
            "Reply with ONLY a JSON object, no surrounding prose or code fence, of the exact "
            "shape {\"summary\": \"...\", \"rootCause\": \"...\", \"recommendation\": \"...\"}.\n"
            "summary: 2-3 sentences describing what these logs show. rootCause: your best-guess "
            "root cause of any errors/failures visible, or \"No issues found in the available "
            "logs.\" if the logs look healthy. recommendation: one concrete, actionable next step "
            "for the operator.");
  // Exactly 40,000 bytes, marked with 'A' at the front. Finding the newline of the heading
  // directly before 'A' shows that nothing was cut at the limit.
  std::string exact(kMaxLogBytes, 'x');
  exact.front() = 'A';
  EXPECT_NE(BuildPrompt("c", exact).find("\nA" + std::string(kMaxLogBytes - 1, 'x') + "\n\n"),
            std::string::npos);
  // Now 40,001 bytes: the leading 'B' falls off, and the prompt equals that of the uncut text.
  auto cut = BuildPrompt("c", "B" + exact);
  EXPECT_EQ(cut, BuildPrompt("c", exact)) << "one byte more drops the first byte";
}

// The cases cover both results of ParseAnalysis: fields taken from the object, or the whole text
// as the summary. With two objects the slice runs from the first opening to the last closing
// brace, which is not one JSON value, so the text comes back whole.
TEST(ParseAnalysisTest, OnlyTheOutermostObjectIsDecoded) {
  const std::string obj = R"({"summary": "s", "rootCause": "r", "recommendation": "n"})";
  const Analysis full{"s", "r", "n"};
  struct Case {
    const char* name;
    std::string text;
    Analysis want;
  } cases[] = {
      {"bare object", obj, full},
      {"wrapped in prose", "Here you go:\n" + obj + "\nHope that helps.", full},
      {"in a code fence", "```json\n" + obj + "\n```", full},
      {"two objects", obj + "\n" + obj, {obj + "\n" + obj, "", ""}},
      {"no braces", "The logs look fine.", {"The logs look fine.", "", ""}},
      {"braces reversed", "} odd {", {"} odd {", "", ""}},
      {"member of another type", R"({"summary": 5})", {R"({"summary": 5})", "", ""}},
      {"missing and extra members", R"({"summary": "s", "extra": [1]})", {"s", "", ""}},
      {"null member", R"({"summary": null, "rootCause": "r"})", {"", "r", ""}},
      {"empty reply", "", {"", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAnalysis(c.text), c.want) << c.name;
  EXPECT_EQ(ExtractJSON("a {b} c {d} e"), "{b} c {d}");
}

// The object is split over two text blocks, so it parses only if replyText joins them in order
// with nothing between. "Sure." and "done" must be cut away by ExtractJSON, and the thinking block
// that MessagesReply puts first holds an object that must not be picked up.
TEST_F(ClientTest, SendsOneMessagesCallAndReadsTheTextBlocks) {
  api_.Script({{.body = MessagesReply({"Sure. {\"summary\": \"Crash loop\", ",
                                       "\"rootCause\": \"OOM\", \"recommendation\": \"Raise the "
                                       "limit\"} done"})}});
  auto got = NewClient()->AnalyzeLogs(ctx_, "container_id=abc", "[stderr] killed\n");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Analysis{"Crash loop", "OOM", "Raise the limit"}));

  auto seen = api_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].api_key, "sk-test-key");
  EXPECT_EQ(seen[0].version, "2023-06-01");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // Compared as parsed JSON, so member order and spacing in the sent body do not matter.
  nlohmann::json want{
      {"model", "claude-opus-5"},
      {"max_tokens", 1024},
      {"messages",
       {{{"role", "user"},
         {"content",
          {{{"type", "text"}, {"text", BuildPrompt("container_id=abc", "[stderr] killed\n")}}}}}}}};
  EXPECT_EQ(seen[0].body, want);
}

// The fake hands out the two answers in turn, one for each call. Neither is an error: a reply that
// cannot be read as one object still reaches the operator as the summary.
TEST_F(ClientTest, RepliesThatAreNotOneObjectComeBackWhole) {
  const std::string two = R"({"summary": "a"} and {"summary": "b"})";
  api_.Script({{.body = MessagesReply({two})}, {.body = MessagesReply({"All quiet."})}});
  auto c = NewClient();
  auto first = c->AnalyzeLogs(ctx_, "c", "l");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, (Analysis{two, "", ""}));
  auto second = c->AnalyzeLogs(ctx_, "c", "l");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, (Analysis{"All quiet.", "", ""}));
}

TEST_F(ClientTest, FailedCallsAreRetriedWhereTheServiceAllowsAndReported) {
  const std::string overloaded =
      R"({"type":"error","error":{"type":"api_error","message":"Internal server error"}})";
  // The last scripted answer is repeated, so this single entry serves all three attempts. The
  // error returned is that of the final attempt, with status, reason and body quoted.
  api_.Script({{.status = 500, .body = overloaded}});
  auto r = NewClient(2)->AnalyzeLogs(ctx_, "c", "l");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "POST \"" + api_.URL() + "/v1/messages\": 500 Internal Server Error " + overloaded);
  EXPECT_EQ(api_.Requests().size(), 3u) << "the first call and two retries";

  // By its status alone 529 would be retried, and the default of two retries leaves room for it. A
  // count of one request therefore shows that the x-should-retry header overrides the status.
  FakeMessagesAPI no_retry;
  no_retry.Script({{.status = 529, .body = "{}", .headers = {{"x-should-retry", "false"}}}});
  Client c(Client::Settings{.api_key = "k", .base_url = no_retry.URL(), .initial_backoff = 1ms});
  EXPECT_FALSE(c.AnalyzeLogs(ctx_, "c", "l"));
  EXPECT_EQ(no_retry.Requests().size(), 1u);

  // 400 is not a retryable status and no header says otherwise, so the default retries stay
  // unused.
  FakeMessagesAPI bad_request;
  bad_request.Script({{.status = 400, .body = "{\"type\":\"error\"}"}});
  Client b(Client::Settings{.api_key = "k", .base_url = bad_request.URL()});
  auto br = b.AnalyzeLogs(ctx_, "c", "l");
  ASSERT_FALSE(br);
  EXPECT_NE(br.error().Message().find(": 400 Bad Request {\"type\":\"error\"}"), std::string::npos)
      << br.error().Message();
  EXPECT_EQ(bad_request.Requests().size(), 1u);

  // A 500 then a good answer: the retry succeeds.
  api_.Script({{.status = 503, .body = "{}"}, {.body = MessagesReply({"{\"summary\": \"ok\"}"})}});
  // One retry is just enough: the first attempt takes the 503, the second the good answer.
  auto ok = NewClient(1)->AnalyzeLogs(ctx_, "c", "l");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->summary, "ok");

  // Nothing listens: a transport error after the retries.
  Client gone(Client::Settings{
      .api_key = "k", .base_url = "http://127.0.0.1:9", .max_retries = 1, .initial_backoff = 1ms});
  auto g = gone.AnalyzeLogs(ctx_, "c", "l");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(),
            "POST \"http://127.0.0.1:9/v1/messages\": could not reach the service: connection "
            "refused");
}

// A deep answer, or a deep object in the model's text, is an error or plain
// text on the REST server's handler stack, never a crash.
TEST_F(ClientTest, DeepAnswersAreReadWithoutExhaustingTheStack) {
  // Far beyond the 256 levels at which the parser gives up, as the error below states. Both
  // answers stay well under the default limit of 8 MiB, so it is the depth that is tested and not
  // the size.
  const size_t depth = 100000;
  const std::string deep_body = std::string(depth, '[') + std::string(depth, ']');
  // One outer object around 100,000 nested ones, about 600 kB with its braces balanced.
  // ExtractJSON therefore returns all of it, and the refusal has to come from the parser.
  std::string deep_text = "{\"summary\": ";
  for (size_t i = 0; i < depth; ++i) deep_text += "{\"a\":";
  deep_text += "1" + std::string(depth, '}') + "}";
  api_.Script({{.body = deep_body}, {.body = MessagesReply({deep_text})}});
  auto c = NewClient(0);
  testsupport::RunWithStack(testsupport::DefaultThreadStackBytes(), [&] {
    // Here the response body itself is too deep, so replyText fails and the call returns an error.
    auto body = c->AnalyzeLogs(ctx_, "c", "l");
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().Message(), "POST \"" + api_.URL() +
                                          "/v1/messages\": failed to decode the answer: invalid "
                                          "JSON: nested deeper than 256 levels");
    // Here the body is shallow and the depth sits inside a text string. replyText succeeds,
    // ParseAnalysis cannot parse the object, and the text becomes the summary unchanged.
    auto text = c->AnalyzeLogs(ctx_, "c", "l");
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(text->summary, deep_text);
    EXPECT_EQ(text->rootCause, "");
  });
}

TEST_F(ClientTest, ASlowAnswerEndsWhenTheCallerGoesAway) {
  api_.Script({{.body = MessagesReply({"late"}), .hold = true}});
  auto c = NewClient();
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  // Cancelling only after the fake has recorded the request makes sure that the call is already
  // waiting for its answer; an earlier cancel could end it before anything was sent.
  std::thread canceller([&, cancel = cancel] {
    ASSERT_TRUE(api_.WaitForRequests(1));
    cancel();
  });
  auto r = c->AnalyzeLogs(ctx, "c", "l");
  canceller.join();
  // Frees the handler that still holds the answer. It comes after the call has returned, so the
  // answer cannot have ended the wait.
  api_.Release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
  EXPECT_EQ(api_.Requests().size(), 1u) << "a cancelled call is not retried";

  // A deadline ends a held answer the same way.
  FakeMessagesAPI held;
  // The fake gives up holding after 10 s and would then answer normally, so a failure here comes
  // from the 200 ms deadline.
  held.Script({{.body = MessagesReply({"late"}), .hold = true}});
  Client h(Client::Settings{.api_key = "k", .base_url = held.URL()});
  auto [dctx, dcancel] = Context::WithTimeout(ctx_, 200ms);
  auto d = h.AnalyzeLogs(dctx, "c", "l");
  dcancel();
  ASSERT_FALSE(d);
}

}  // namespace
}  // namespace vl::ai
