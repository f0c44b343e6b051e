// A container's usage statistics, anomalies, limit recommendations and open
// alerts, from its stored samples.
#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/quorlane/api/monitoring/monitoring.h"
#include "internal/quorlane/insights/insights.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/text/duration.h"

namespace vl::api {

namespace {

// Window used when the request has no "since" or an empty one.
constexpr auto kDefaultSince = std::chrono::hours(6);

// Base-10 signed 64-bit, an optional sign and digits only; "" is 0.
std::optional<int64_t> parseInt64(const std::string& s) {
  // A limit left out of the query arrives as "", so it counts as 0 and not as an error.
  if (s.empty()) return 0;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // A lone sign has to be refused here: the loop below would find no character to object to.
  if (i == s.size()) return std::nullopt;
  // The scan is needed because strtoll skips leading blanks and stops quietly at the first other
  // character; it would read " 10" as 10 and "1.5" as 1.
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number look too large.
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

Handler HandleContainerInsights(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    std::chrono::nanoseconds since = kDefaultSince;
    if (auto s = r.QueryValue("since"); !s.empty()) {
      auto d = ParseDuration(s);
      if (!d || *d <= std::chrono::nanoseconds::zero()) {
        httpserver::Error(w, "invalid since duration", 400);
        return;
      }
      since = *d;
    }
    insights::Limits current;
    // Pairs each parameter with the field it fills, so that the error can name the parameter; the
    // first bad one in this order is reported. Negative values are raised to 0, so nanoCpus=-5 is
    // the same as leaving it out.
    for (auto [name, field] : {std::pair{"nanoCpus", &current.nanoCpus},
                               std::pair{"memoryLimitBytes", &current.memoryLimitBytes},
                               std::pair{"memoryReservationBytes", &current.memoryReservationBytes},
                               std::pair{"pidsLimit", &current.pidsLimit}}) {
      auto v = parseInt64(r.QueryValue(name));
      if (!v) {
        httpserver::Error(w, std::string("invalid ") + name, 400);
        return;
      }
      *field = std::max<int64_t>(*v, 0);
    }

    std::string server(r.PathValue("id"));
    std::string container(r.PathValue("containerId"));
    // Read once, so that the window and DetectAnomalies use the same instant.
    auto now = std::chrono::system_clock::now();
    // A span beyond what the clock can go back is everything kept.
    auto from = since >= now.time_since_epoch()
                    ? std::chrono::system_clock::time_point{}
                    : now - std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
    auto samples = st.ListContainerMetricSamples(r.ctx, server, container, from);
    if (!samples) {
      log.Error("failed to list container metric samples",
                {{"server_id", server}, {"container_id", container}, {"error", samples.error()}});
      InternalError(w);
      return;
    }
    // The alerts are not bound by "since": one opened before the window is still listed while it
    // is open. Both reads finish before the answer is built, so a failure cannot leave it half
    // written.
    auto alerts = st.ListContainerAlerts(
        r.ctx, {.OpenOnly = true, .ServerID = server, .ContainerID = container});
    if (!alerts) {
      log.Error("failed to list container alerts",
                {{"server_id", server}, {"container_id", container}, {"error", alerts.error()}});
      InternalError(w);
      return;
    }

    auto anomalies = insights::DetectAnomalies(*samples, now);
    auto recs = insights::Recommend(*samples, current);
    nlohmann::json out = nlohmann::json::object();
    // "stats" is left out when there is nothing to summarize, while the lists below are present
    // even when empty.
    if (auto stats = insights::Summarize(*samples)) out["stats"] = *stats;
    out["anomalies"] = nlohmann::json::array();
    for (const auto& a : anomalies) out["anomalies"].push_back(a);
    out["recommendations"] = nlohmann::json::array();
    for (const auto& rec : recs) out["recommendations"].push_back(rec);
    out["currentLimits"] = current;
    // Starts from the limits in the request, not from stored ones, so a caller that omits them
    // gets suggestions based on zeros.
    out["suggestedLimits"] = insights::ApplyRecommendations(current, recs);
    out["openAlerts"] = nlohmann::json::array();
    for (const auto& a : *alerts) out["openAlerts"].push_back(a);
    httpserver::WriteJSON(w, 200, out);
  };
}

}  // namespace vl::api
