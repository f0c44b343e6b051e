// Local access: whether a request comes from this computer, unrelayed, and
// (for browsers) from one of the dashboard origins.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/quorlane/auth/guard.h"
#include "internal/shared/netaddr/loopback.h"
#include "internal/shared/text/quote.h"

namespace vl::auth {

namespace {

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 0x7f.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// One of these with a value is enough to refuse. A proxy running on this computer connects from a
// loopback address, so the peer check alone would take the callers behind it for local ones.
constexpr std::array<std::string_view, 10> kForwardingHeaders = {
    "Forwarded", "X-Forwarded-For",  "X-Forwarded-Host", "X-Forwarded-Proto", "X-Real-Ip",
    "Via",       "Cf-Connecting-Ip", "True-Client-Ip",   "X-Client-Ip",       "Fastly-Client-Ip"};

// A letter, then letters, digits, '+', '-' or '.'. By this rule "localhost:8090" has the scheme
// "localhost", which NormalizeOrigin then refuses as neither http nor https.
bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  return vl::netaddr::IsLoopbackHost(host);
}

Result<std::string> NormalizeOrigin(std::string_view origin) {
  auto parseErr = [&](std::string_view why) { return Failf("parse {}: {}", Quote(origin), why); };
  for (unsigned char c : origin) {
    if (c < 0x20 || c == 0x7f) return parseErr("net/url: invalid control character in URL");
  }
  const Error bare("must be a bare http(s) origin");
  std::string_view rest = origin;
  std::string scheme;
  if (auto colon = rest.find(':');
      colon != std::string_view::npos && validScheme(rest.substr(0, colon))) {
    scheme = lower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  } else if (colon == 0) {
    return parseErr("missing protocol scheme");
  }
  bool has_fragment = false, has_query = false;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    has_fragment = true;
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    has_query = true;
    rest = rest.substr(0, q);
  }
  if ((scheme != "http" && scheme != "https") || !rest.starts_with("//")) return Fail(bare);
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return Fail(bare);
  std::string_view host = authority, port;
  // Colons inside the brackets belong to the address, so the port is looked for only after ']':
  // "[::1]:8090" gives host "::1" and port "8090".
  if (!authority.empty() && authority[0] == '[') {
    auto end = authority.find(']');
    if (end == std::string_view::npos) return parseErr("missing ']' in host");
    host = authority.substr(1, end - 1);
    std::string_view after = authority.substr(end + 1);
    if (!after.empty()) {
      if (after[0] != ':') return parseErr(fmt::format("invalid port {} after host", Quote(after)));
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return parseErr(
        fmt::format("invalid port {} after host", Quote(std::string(":") + std::string(port))));
  if (host.empty() || (!path.empty() && path != "/") || has_query || has_fragment)
    return Fail(bare);
  std::string p = port.empty() ? (scheme == "http" ? "80" : "443") : std::string(port);
  std::string h = lower(host);
  // Brackets keep the port's colon distinct from those in the host.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return scheme + "://" + h + ":" + p;
}

// Builds the new set aside and stores it only once every origin has passed, so a failure leaves
// the old set in force. Origins that normalise to the same text become one entry.
Status Manager::SetDashboardOrigins(const std::vector<std::string>& origins) {
  auto next = std::make_shared<std::set<std::string>>();
  for (const auto& o : origins) {
    auto n = NormalizeOrigin(o);
    if (!n) return Fail(Wrap(n.error(), fmt::format("dashboard origin {}", Quote(o))));
    // The host of the normalised origin, without brackets.
    std::string_view rest = std::string_view(*n).substr(n->find("://") + 3);
    // The last colon is the port's, because NormalizeOrigin has written a port in every case.
    // "[::1]:8090" gives "[::1]", and the next line makes that "::1", since IsLoopbackHost does
    // not accept brackets.
    std::string_view host = rest.substr(0, rest.rfind(':'));
    if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
    if (!IsLoopbackHost(host))
      return Failf("dashboard origin {}: local access only accepts loopback origins", Quote(o));
    next->insert(*n);
  }
  origins_.store(std::move(next));
  return Ok();
}

// Normalises the origin as the stored ones were, so case, a trailing slash or a left-out default
// port make no difference. One that does not normalise, such as "null", is not a dashboard origin.
bool Manager::IsDashboardOrigin(std::string_view origin) const {
  auto n = NormalizeOrigin(origin);
  auto set = origins_.load();
  return n && set->contains(*n);
}

// Returns the reason of the first check that fails, so the order decides which one the caller
// sees. The host is checked as well as the peer because other names can also resolve to a loopback
// address.
std::string LocalRequestRefusal(const Manager& m, const httpserver::Request& r) {
  auto peer = httpserver::SplitHostPort(r.remote_addr);
  if (!peer || !IsLoopbackHost(peer->first)) return "request does not come from this computer";
  std::string_view host_header = r.Host();
  std::string host(host_header);
  // A host without a port does not split and is then compared whole, which is how a plain
  // "localhost" passes.
  if (auto hp = httpserver::SplitHostPort(host_header)) host = hp->first;
  if (!IsLoopbackHost(host)) return "request is not addressed to localhost";
  for (auto name : kForwardingHeaders) {
    if (!r.headers.Get(name).empty()) return "request was relayed by a proxy";
  }
  std::string_view origin = r.headers.Get("Origin");
  // A request without an Origin, such as a native app's, passes without being a dashboard.
  if (!origin.empty()) {
    if (!m.IsDashboardOrigin(origin))
      return fmt::format(
          "browser origin {} is not an allowed dashboard origin (set DASHBOARD_ORIGINS)", origin);
  }
  return "";
}

}  // namespace vl::auth
