#pragma once
// Push webhooks from Git hosting services: proving the sender knows the
// repository's webhook secret (HMAC signature, token header, basic
// authentication or query parameter, every comparison in constant time) and
// reading which branches or tags a push moved.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/shared/errors/error.h"

namespace vl::gitsource {

// What the webhook route passes on from the HTTP request.
struct WebhookRequest {
  // As received; names are matched without regard to case.
  std::vector<std::pair<std::string, std::string>> headers;
  // The raw query string, without the "?". Holds the secret in one of the
  // accepted forms: never log it.
  std::string query;

  // The first value of header `name`, or empty.
  std::string Header(std::string_view name) const;
};

struct PushedRef {
  std::string Name;    // without "refs/heads/" or "refs/tags/"
  std::string Commit;  // as the payload gives it
  bool operator==(const PushedRef&) const = default;
};

Status VerifyWebhook(const WebhookRequest& req, std::string_view body, std::string_view secret);

// The refs a push moved (deletions left out); no refs for events that are not
// pushes. Fails only when a payload that has to be read is not valid JSON.
Result<std::vector<PushedRef>> ParsePushEvent(const WebhookRequest& req, std::string_view body);

// True when a and b are equal; the time taken depends on their lengths only.
bool constantTimeCheck(std::string_view a, std::string_view b);
std::string shortRef(std::string_view name);

}  // namespace vl::gitsource
