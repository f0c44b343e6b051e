#pragma once
// Log analysis by a language model: one call of the Anthropic Messages API
// with a container's recent (already masked) log output, read back as a short
// structured analysis. The feature exists only when ANTHROPIC_API_KEY is set
// at start-up; without it there is no client and nothing is ever sent.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::ai {

inline const Error ErrNotConfigured =
    Error::Fixed("AI features are not configured: set ANTHROPIC_API_KEY on the control plane");

struct Analysis {
  std::string summary;
  std::string rootCause;
  std::string recommendation;
  bool operator==(const Analysis&) const = default;
};
void to_json(nlohmann::json& j, const Analysis& a);

// What a container without log output gets, without a call.
Analysis NoOutputAnalysis();

using Getenv = std::function<const char*(const char*)>;

// The service client. Its settings come from the environment the way the
// service's own client libraries read them: ANTHROPIC_API_KEY, and
// ANTHROPIC_BASE_URL for another endpoint than the public one.
class Client {
 public:
  struct Settings {
    std::string api_key;
    std::string base_url = "https://api.anthropic.com";
    // Attempts after the first, for connection failures and the statuses the
    // service marks as worth retrying (408, 409, 429, 5xx).
    int max_retries = 2;
    std::chrono::milliseconds initial_backoff{500};
    std::chrono::milliseconds max_backoff{8000};
    // One attempt, connection to last byte.
    std::chrono::milliseconds timeout{std::chrono::minutes(10)};
    size_t max_response_bytes = 8u << 20;
  };

  explicit Client(Settings s);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One Messages API call with the analysis prompt; a cancelled `ctx` ends it
  // at once. A failed call's error is returned; a reply that is not a JSON
  // object comes back whole as the summary.
  Result<Analysis> AnalyzeLogs(const Context& ctx, std::string_view container_context,
                               std::string_view log_text) const;

  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
};

// No client (nullptr) when ANTHROPIC_API_KEY is unset or empty.
std::unique_ptr<Client> New(const Getenv& getenv = [](const char* n) {
  return static_cast<const char*>(std::getenv(n));
});

// Every operation accepts an absent client.
bool Configured(const Client* c);
Result<Analysis> AnalyzeLogs(const Client* c, const Context& ctx,
                             std::string_view container_context, std::string_view log_text);

// The most recent 40,000 bytes of the log text are sent.
inline constexpr size_t kMaxLogBytes = 40000;
std::string BuildPrompt(std::string_view container_context, std::string_view log_text);
// From the first "{" through the last "}", else the whole text.
std::string ExtractJSON(std::string_view text);
// The analysis in a reply's text, or the whole text as the summary.
Analysis ParseAnalysis(std::string_view reply_text);

}  // namespace vl::ai
