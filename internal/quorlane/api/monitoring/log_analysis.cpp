// Log analysis by the language model: a container's recent output, masked,
// sent once per request; the feature's status.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/quorlane/ai/anthropic.h"
#include "internal/quorlane/api/monitoring/monitoring.h"
#include "internal/quorlane/link/link.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/text/quote.h"

namespace vl::api {

namespace {

// Number of lines asked of the agent, counted from the end of the log. It bounds how much text
// goes into the prompt.
constexpr int64_t kAnalysisTail = 500;
constexpr auto kAnalysisFetchLimit = std::chrono::seconds(30);

// Errors go out as {"error": "..."}, unlike the plain-text errors of the alert and insights
// routes.
void jsonError(Response& w, int status, std::string_view message) {
  httpserver::WriteJSON(w, status, nlohmann::json{{"error", message}});
}

// What the model is told about the container: its image, status and state
// when the stored inventory knows it, else only its id.
std::string containerContext(store::Store& st, const Context& ctx, const std::string& server,
                             const std::string& container) {
  // Serves both a failed listing and an unknown container, so an inventory problem costs the model
  // some context but does not stop the analysis.
  std::string fallback = "container_id=" + container;
  auto list = st.ListContainers(ctx, server);
  if (!list) return fallback;
  for (const auto& c : *list) {
    // The status is quoted because it can contain spaces, as in "Up 5 minutes", and would
    // otherwise run into the next field.
    if (c.ContainerID == container)
      return fmt::format("image={} status={} state={}", c.Image, Quote(c.Status), c.State);
  }
  return fallback;
}

}  // namespace

Handler HandleAnalyzeContainerLogs(store::Store& st, log::Logger log, const ai::Client* client,
                                   link::Link& link, SecretSource secrets) {
  // The store, the link and the client are held by reference or pointer and must outlive the
  // handler; the secret source is moved into it.
  return [&st, log, client, &link, secrets = std::move(secrets)](Request& r, Response& w) {
    // Checked first, so that without a client no secrets are read and no agent is asked for logs.
    if (!ai::Configured(client)) {
      jsonError(w, 501, ai::ErrNotConfigured.Message());
      return;
    }
    std::string server(r.PathValue("id"));
    std::string container(r.PathValue("containerId"));
    auto masked = secrets(r.ctx, server);
    // Without the secrets there is nothing to mask with, so the request ends here and no logs are
    // fetched.
    if (!masked) {
      jsonError(w, 500, "failed to prepare log redaction");
      return;
    }
    // The secrets go into the fetch, so the lines are masked before they are joined into the
    // prompt text below.
    auto lines = FetchContainerLogs(link.dispatcher, link.log_stream_relay, server, container,
                                    kAnalysisTail, kAnalysisFetchLimit, 0, 0, *masked);
    if (!lines) {
      WriteAgentCallError(w, lines.error());
      return;
    }
    // A container without output gets a fixed answer and costs no call to the model.
    if (lines->empty()) {
      httpserver::WriteJSON(w, 200, nlohmann::json(ai::NoOutputAnalysis()));
      return;
    }
    std::string text;
    // Keeps the stream of each line visible to the model, as in "[stdout] listening on :80".
    for (const auto& l : *lines) {
      text += '[';
      text += l.Stream;
      text += "] ";
      text += l.Message;
      text += '\n';
    }
    auto analysis =
        ai::AnalyzeLogs(client, r.ctx, containerContext(st, r.ctx, server, container), text);
    if (!analysis) {
      log.Error("AI log analysis failed",
                {{"server_id", server}, {"container_id", container}, {"error", analysis.error()}});
      jsonError(w, 502, "AI analysis failed: " + analysis.error().Message());
      return;
    }
    httpserver::WriteJSON(w, 200, nlohmann::json(*analysis));
  };
}

Handler HandleAIStatus(const ai::Client* client) {
  // The pointer may be null, which is how an unconfigured feature looks; Configured copes with
  // that.
  return [client](Request&, Response& w) {
    httpserver::WriteJSON(w, 200, nlohmann::json{{"configured", ai::Configured(client)}});
  };
}

}  // namespace vl::api
